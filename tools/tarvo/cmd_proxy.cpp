// tarvo proxy: the agent in front of any GraphQL server.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "command.h"
#include "hosts/proxy/proxy.h"

namespace tarvo::cli {
namespace {

int runProxy(const Args& args);

const std::string& usage() {
  static const std::string text =
      "tarvo proxy [--listen HOST:PORT] [--egress URL] "
      "[--schema FILE] [--token TOKEN] [FLAG VALUE...]\n\n" +
      proxy::Help();
  return text;
}

const Command kProxy{
    "proxy",
    "a reverse proxy that puts the agent in front of a GraphQL server",
    usage(),
    runProxy,
};

int runProxy(const Args& args) {
  proxy::Options options;
  if (auto st = proxy::FromEnvironment(options); !st) {
    return UsageError(kProxy, st.error().Text());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    std::string value = "1";
    if (flag != "--debug") {
      if (i + 1 == args.size()) return UsageError(kProxy, flag + " needs a value");
      value = args[++i];
    }
    if (auto st = proxy::ApplyFlag(options, flag, value); !st) {
      return UsageError(kProxy, st.error().Text());
    }
  }
  if (options.EgressURL.empty()) return UsageError(kProxy, "no egress URL (TARVO_EGRESS_URL)");

  // SIGINT and SIGTERM are taken by sigwait; every thread started from here on
  // (the agent's included) inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto schema = proxy::LoadSchema(options);
  if (!schema) {
    std::cerr << "tarvo proxy: " << schema.error().Text() << "\n";
    return 1;
  }
  // Standard output carries the ready line and nothing else: whatever the
  // agent prints goes to standard error.
  std::cout.flush();
  const int readyFd = ::dup(STDOUT_FILENO);
  if (readyFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "tarvo proxy: cannot set up standard output\n";
    return 1;
  }
  auto served = proxy::Serve(
      options, *schema,
      [readyFd](const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
          const ssize_t n = ::write(readyFd, text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        ::close(readyFd);
      },
      [&signals] {
        int received = 0;
        sigwait(&signals, &received);
      });
  if (!served) {
    std::cerr << "tarvo proxy: " << served.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

TARVO_COMMAND(kProxy);

}  // namespace tarvo::cli
