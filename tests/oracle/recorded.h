// Answers of the independent reference implementations (graphql-core through the Python scripts
// in this folder, graphql-js through the Node ones) that tests compare with.
//
// The answers are recorded in the repository under tests/oracle/recorded/, so that a test run
// needs neither Python's nor Node's GraphQL library and starts no reference at all. `make oracle`
// asks the references again, rewrites every recording and shows what changed.
//
// A question is a reference script, its arguments and its input files. The input files are
// written to a scratch folder and named relative to it, so the answer never holds a path of the
// machine. A recording keeps a digest of the question (the script's bytes and every input's name
// and bytes included) beside the answer: when a test asks something else, because its input
// or the script changed, it fails and says to re-record; a stale answer is never replayed.
//
// TARVO_ORACLE chooses where answers come from:
//   unset, "replay"  the recordings only;
//   "record"         the reference, and the answer is written as the recording;
//   "live"           the reference, nothing written. Where the reference is missing this fails
//                    when CI=true, and elsewhere falls back to the recording with a warning.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvo::testoracle {

struct Input {
  std::string name;  // relative to the scratch folder; may hold "/"
  std::string text;
};

struct Question {
  std::string program;            // "python3" or "node"
  std::string script;             // relative to the source tree
  std::vector<std::string> args;  // input files by their names
  std::vector<Input> inputs;
};

struct Answer {
  int status = -1;  // the reference's exit code
  std::string out;
  std::string err;
};

enum class Mode { Replay, Record, Live };

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline Mode CurrentMode() {
  const char* m = std::getenv("TARVO_ORACLE");
  std::string_view v = m == nullptr ? "" : m;
  if (v == "record") return Mode::Record;
  if (v == "live") return Mode::Live;
  return Mode::Replay;
}

namespace detail {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// FNV-1a over every part, each followed by its length so that parts cannot run together.
class Digest {
 public:
  void Add(std::string_view part) {
    for (unsigned char c : part) mix(c);
    for (uint64_t n = part.size(), i = 0; i < 8; ++i, n >>= 8) mix(static_cast<unsigned char>(n));
  }
  std::string Hex() const {
    static const char* const kDigits = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[15 - i] = kDigits[(h_ >> (4 * i)) & 0xF];
    return out;
  }

 private:
  void mix(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001b3ULL;
  }
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

inline std::string commandLine(const Question& q) {
  std::string cmd = q.program + " " + q.script;
  for (const std::string& a : q.args) cmd += " " + a;
  return cmd;
}

inline std::string questionDigest(const Question& q, bool& scriptFound) {
  Digest d;
  d.Add(q.program);
  d.Add(q.script);
  d.Add(readFile(fs::path(TARVO_SOURCE_DIR) / q.script, scriptFound));
  for (const std::string& a : q.args) d.Add(a);
  for (const Input& in : q.inputs) {
    d.Add(in.name);
    d.Add(in.text);
  }
  return d.Hex();
}

inline fs::path recordingDir() { return fs::path(TARVO_SOURCE_DIR) / "tests/oracle/recorded"; }

// Runs the reference in a scratch folder holding the inputs. Exit codes 3 (the script's GraphQL
// library is missing) and 127 (no interpreter) mean the reference is not installed.
inline ::testing::AssertionResult run(const Question& q, Answer& answer) {
  static std::atomic<int> counter{0};
  // Texts are built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal
  // prepended to a temporary string.
  std::string folder = "tarvo-oracle-";
  folder.append(std::to_string(getpid())).append("-").append(std::to_string(++counter));
  const fs::path scratch = fs::temp_directory_path() / folder;
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  for (const Input& in : q.inputs) {
    const fs::path p = scratch / in.name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << in.text;
  }
  std::string cmd = "cd ";
  cmd.append(shellQuote(scratch.string())).append(" && ").append(q.program).append(" ");
  cmd.append(shellQuote((fs::path(TARVO_SOURCE_DIR) / q.script).string()));
  for (const std::string& a : q.args) cmd.append(" ").append(shellQuote(a));
  cmd.append(" 2>").append(shellQuote((scratch / ".stderr").string()));
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    fs::remove_all(scratch, ec);
    return ::testing::AssertionFailure() << "cannot start " << commandLine(q);
  }
  answer = Answer{};
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) answer.out.append(buf, n);
  const int status = pclose(p);
  answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  bool ok = false;
  answer.err = readFile(scratch / ".stderr", ok);
  fs::remove_all(scratch, ec);
  if (answer.status == 3 || answer.status == 127) {
    return ::testing::AssertionFailure()
           << "the reference is not installed (" << commandLine(q) << " exited " << answer.status
           << ": " << answer.err << "); scripts/install-deps.sh --oracle installs it";
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult replay(const std::string& recording, const Question& q,
                                         const std::string& digest, Answer& answer) {
  const fs::path meta = recordingDir() / (recording + ".json");
  const std::string again =
      "; run `make oracle` to ask the reference and record its answer (it needs python3 with "
      "graphql-core and node with graphql 16: scripts/install-deps.sh --oracle)";
  bool ok = false;
  const std::string text = readFile(meta, ok);
  if (!ok) {
    return ::testing::AssertionFailure() << "no recorded answer tests/oracle/recorded/" << recording
                                         << ".json for " << commandLine(q) << again;
  }
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("question") || !j.contains("status") || !j.contains("err")) {
    return ::testing::AssertionFailure()
           << "tests/oracle/recorded/" << recording << ".json is not a recording" << again;
  }
  if (j["question"] != digest) {
    return ::testing::AssertionFailure()
           << "tests/oracle/recorded/" << recording
           << ".json answers another question (an input or the reference script changed since "
              "it was recorded)"
           << again;
  }
  answer.status = j["status"].get<int>();
  answer.err = j["err"].get<std::string>();
  answer.out = readFile(recordingDir() / (recording + ".out"), ok);
  if (!ok) {
    return ::testing::AssertionFailure()
           << "tests/oracle/recorded/" << recording << ".out is missing" << again;
  }
  return ::testing::AssertionSuccess();
}

inline void write(const std::string& recording, const Question& q, const std::string& digest,
                  const Answer& answer) {
  const fs::path meta = recordingDir() / (recording + ".json");
  fs::create_directories(meta.parent_path());
  nlohmann::json j = {{"command", commandLine(q)},
                      {"question", digest},
                      {"status", answer.status},
                      {"err", answer.err}};
  // Written aside and renamed, so that two test processes recording the same answer never
  // leave a torn file.
  const std::string suffix = std::string(".tmp").append(std::to_string(getpid()));
  const fs::path out = recordingDir() / (recording + ".out");
  std::ofstream(out.string() + suffix, std::ios::binary) << answer.out;
  std::ofstream(meta.string() + suffix, std::ios::binary)
      << j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  fs::rename(out.string() + suffix, out);
  fs::rename(meta.string() + suffix, meta);
}

}  // namespace detail

// The reference's answer to the question, from tests/oracle/recorded/<recording>.{json,out} or
// from the reference itself (see TARVO_ORACLE above). A failure says what to do about it.
inline ::testing::AssertionResult Ask(const std::string& recording, const Question& q,
                                      Answer& answer) {
  bool scriptFound = false;
  const std::string digest = detail::questionDigest(q, scriptFound);
  if (!scriptFound) {
    return ::testing::AssertionFailure() << "the reference script " << q.script << " is missing";
  }
  const Mode mode = CurrentMode();
  if (mode == Mode::Replay) return detail::replay(recording, q, digest, answer);
  ::testing::AssertionResult ran = detail::run(q, answer);
  if (!ran) {
    if (mode == Mode::Record || InCI()) return ran;
    std::cerr << "[ WARNING  ] " << ran.message() << "; using the recorded answer\n";
    return detail::replay(recording, q, digest, answer);
  }
  if (mode == Mode::Record) detail::write(recording, q, digest, answer);
  return ::testing::AssertionSuccess();
}

}  // namespace tarvo::testoracle
