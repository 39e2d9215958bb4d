/*
 * Runs a control plane in the foreground or, when the first argument is "token", makes one service
 * token and prints it. Both paths gather their flags into a map through readFlags, check them and
 * pass the values on to the devplane library. The server path blocks the stop signals, starts the
 * plane, prints its ready line, sleeps until a signal arrives and then stops the plane. Bad
 * arguments are reported against the command from self(), and later failures go to standard error
 * with exit code 1.
 */
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>

#include "command.h"
#include "controlplane/devplane/crypto.h"
#include "controlplane/devplane/devplane.h"

namespace tarvo::cli {
namespace {

constexpr std::string_view kUsage =
    "tarvo devplane --listen HOST:PORT --policy POLICY.json --data DIR [--secret SECRET] "
    "[--schema SCHEMA.graphql]\n"
    "       tarvo devplane token (--data DIR | --secret SECRET) --service-id N --org-id N "
    "--name ORG/SERVICE [--encryption-key BASE64]";

const Command& self();

// Reads "--name value" pairs; false (after a usage message) on anything else.
bool readFlags(const Args& args, size_t from, std::initializer_list<std::string_view> known,
               std::map<std::string, std::string>& out) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool ok = false;
    for (auto k : known) ok = ok || a == k;
    if (!ok) {
      UsageError(self(), "unknown argument " + a);
      return false;
    }
    if (i + 1 >= args.size()) {
      UsageError(self(), a + " needs a value");
      return false;
    }
    // The next argument is taken as the value whatever it looks like, and the increment keeps the
    // loop from reading it as a flag. A repeated flag keeps its last value.
    out[a] = args[++i];
  }
  return true;
}

bool readInt(const std::map<std::string, std::string>& flags, const std::string& name,
             int64_t& out) {
  auto it = flags.find(name);
  if (it == flags.end()) return false;
  try {
    size_t used = 0;
    out = std::stoll(it->second, &used);
    // stoll stops at the first character that is not a digit, so "12x" gives used 2 against size 3
    // and is refused. Text with no number, or one too large, throws and ends in the catch below.
    return used == it->second.size();
  } catch (const std::exception&) {
    return false;
  }
}

int runToken(const Args& args) {
  std::map<std::string, std::string> flags;
  if (!readFlags(args, 1,
                 {"--data", "--secret", "--service-id", "--org-id", "--name", "--encryption-key"},
                 flags)) {
    return 2;
  }
  devplane::TokenRequest req;
  if (!readInt(flags, "--service-id", req.serviceId) || !readInt(flags, "--org-id", req.orgId) ||
      !flags.contains("--name")) {
    return UsageError(self(), "token needs --service-id N, --org-id N and --name ORG/SERVICE");
  }
  // Equality catches both wrong cases, neither flag given and both given, so exactly one gets past
  // here.
  if (flags.contains("--data") == flags.contains("--secret")) {
    return UsageError(self(), "token needs one of --data DIR and --secret SECRET");
  }
  req.name = flags["--name"];
  // Indexing the map yields an empty string for a flag that was not given, so the key stays
  // optional.
  req.encryptionKey = flags["--encryption-key"];
  req.issuedAt = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string secret = flags["--secret"];
  // With --data there is no --secret entry, so the lookup above gives an empty string and the
  // secret comes from the data directory.
  if (secret.empty()) {
    auto loaded = devplane::LoadOrCreateSecret(flags["--data"]);
    if (!loaded) {
      std::cerr << "tarvo devplane: " << loaded.error().Text() << "\n";
      return 1;
    }
    secret = std::move(*loaded);
  }
  auto token = devplane::MakeServiceToken(secret, req);
  if (!token) {
    std::cerr << "tarvo devplane: " << token.error().Text() << "\n";
    return 1;
  }
  std::cout << *token << "\n";
  return 0;
}

int runDevplane(const Args& args) {
  if (!args.empty() && args[0] == "token") return runToken(args);
  std::map<std::string, std::string> flags;
  if (!readFlags(args, 0, {"--listen", "--policy", "--data", "--secret", "--schema"}, flags)) {
    return 2;
  }
  if (!flags.contains("--listen") || !flags.contains("--policy") || !flags.contains("--data")) {
    return UsageError(self(), "--listen, --policy and --data are required");
  }
  devplane::Options options;
  const std::string& listen = flags["--listen"];
  // The last colon splits host from port, so IPv6 colons stay in the host: "[::1]:8080" splits at
  // index 5, and the brackets are then stripped to leave "::1".
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return UsageError(self(), "--listen takes HOST:PORT");
  options.host = listen.substr(0, colon);
  if (options.host.size() >= 2 && options.host.front() == '[' && options.host.back() == ']') {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  try {
    size_t used = 0;
    const std::string portText = listen.substr(colon + 1);
    const int port = std::stoi(portText, &used);
    // The range is checked before the cast to uint16_t, which would turn 65536 into 0. Trailing
    // text as in "80x" throws too, so each bad port ends in the one message below.
    if (used != portText.size() || port < 0 || port > 65535) throw std::out_of_range("port");
    options.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    return UsageError(self(), "--listen takes HOST:PORT with a port from 0 to 65535");
  }
  // ":8080" has an empty host and so listens on loopback only.
  if (options.host.empty()) options.host = "127.0.0.1";
  options.policyPath = flags["--policy"];
  options.dataDir = flags["--data"];
  options.secret = flags["--secret"];
  options.schemaPath = flags["--schema"];

  // SIGINT and SIGTERM are taken by sigwait below; every thread the devplane
  // starts inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto plane = devplane::Devplane::Start(options);
  if (!plane) {
    std::cerr << "tarvo devplane: " << plane.error().Text() << "\n";
    return 1;
  }
  // endl flushes, so a program reading the line through a pipe gets it before this thread blocks
  // in sigwait.
  std::cout << (*plane)->ReadyLine() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  (*plane)->Stop();
  return 0;
}

// The command is built on the first call, and the declaration near the top lets the functions
// above use it although it refers to runDevplane itself.
const Command& self() {
  static const Command command{"devplane",
                               "run a control plane on this machine (agent and storage services, "
                               "signed URLs, uploads to a folder); `token` makes a service token",
                               kUsage, runDevplane};
  return command;
}

}  // namespace

TARVO_COMMAND(self());

}  // namespace tarvo::cli
