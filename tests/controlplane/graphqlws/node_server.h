// Runs the node script sidecar_update_server.cjs as a child process: commands
// go to its stdin, its event lines are read with bounded waits, and the child
// is killed when the object goes away, whatever the test's outcome.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace tarvo::controlplane::graphqlws::testing {

// Only the exact value true counts; an unset variable or any other text means no.
inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// The node program on PATH, or "" when there is none.
inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/node";
    // Empty PATH entries are skipped, and the first executable match wins, as in a shell.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Owns the child process, the parent's ends of two pipes and a reader thread. The thread splits
// the child's output into lines_, from which Next takes them in order; mu_ guards lines_ and
// ended_.
class NodeServer {
 public:
  // Starts the script; returns null with the reason in `why` when node or the
  // modules are missing or it did not start.
  static std::unique_ptr<NodeServer> Start(const std::string& script,
                                           const std::string& nodeModules, std::string& why) {
    const std::string node = FindNode();
    if (node.empty()) {
      why = "node is not installed";
      return nullptr;
    }
    if (!std::filesystem::exists(nodeModules + "/subscriptions-transport-ws")) {
      why = "the node modules are not installed (npm ci in tests/node)";
      return nullptr;
    }
    // The constructor is private, which rules out make_unique. From here on an early return runs
    // the destructor, which releases whatever has been set so far.
    auto s = std::unique_ptr<NodeServer>(new NodeServer());
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      why = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads commands on its stdin and writes events to its stdout; its stderr stays that
    // of the test.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // argv needs writable char pointers, hence the copies.
    std::string a0 = node, a1 = script, a2 = nodeModules;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const int rc = posix_spawn(&s->pid_, node.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    s->in_ = in[1];
    s->out_ = out[0];
    if (rc != 0) {
      // After a failed spawn the pid has no defined value; zero keeps the destructor from killing
      // or waiting for it.
      s->pid_ = 0;
      why = "posix_spawn failed";
      return nullptr;
    }
    // The raw pointer stays valid when the unique_ptr is returned, and the destructor joins the
    // thread before the object goes.
    s->reader_ = std::thread([p = s.get()] { p->readLines(); });
    // The first line has to be an object with the port. Text that is not JSON has no such member
    // and fails in the same way.
    auto first = s->Next(std::chrono::seconds(30));
    if (!first || !first->contains("port")) {
      why = "the script did not print its port";
      return nullptr;
    }
    s->port_ = (*first)["port"].get<int>();
    return s;
  }

  ~NodeServer() {
    if (in_ >= 0) ::close(in_);
    // The order matters. Killing the child closes its end of the pipe, so the reader's blocked
    // read returns and the join can finish. out_ is closed only after that, when no thread reads
    // from it any more.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/graphql";
  }

  void Command(const nlohmann::json& cmd) {
    // One command per line: dump() without indentation escapes newlines inside strings, so the
    // only raw one is the one added here.
    const std::string line = cmd.dump() + "\n";
    (void)!::write(in_, line.data(), line.size());
  }

  // The next event line, or nothing once the wait passes.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Also wakes when the output has ended, so a dead child does not cost the full wait. Lines
    // that came before the end are still handed out.
    cv_.wait_for(lock, wait, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return nlohmann::json::parse(line, nullptr, false);
  }
  // The next event whose "event" is name, skipping others.
  std::optional<nlohmann::json> NextEvent(std::string_view name) {
    // The wait starts afresh for each line, so skipped events extend the total time. They are
    // dropped for good: ask for events in the order they occur.
    for (;;) {
      auto e = Next();
      if (!e) return std::nullopt;
      // value() throws on anything but an object, so the type is checked first.
      if (e->is_object() && e->value("event", "") == name) return e;
    }
  }

 private:
  NodeServer() = default;

  void readLines() {
    // Keeps an unfinished line between reads. When a chunk ends in the middle of a line, the
    // complete lines go to the queue and the rest waits for the next chunk.
    std::string buf;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
        }
        cv_.notify_all();
        buf.erase(0, nl + 1);
      }
    }
    {
      // Set under the lock, so that a thread in Next cannot miss it between checking the condition
      // and going to sleep.
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace tarvo::controlplane::graphqlws::testing
