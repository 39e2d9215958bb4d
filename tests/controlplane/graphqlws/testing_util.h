// Recorders for the subscription client tests: the protocol trace and the
// handler calls, each with bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controlplane/graphqlws/client.h"

namespace tarvo::controlplane::graphqlws::testing {

inline constexpr std::chrono::seconds kWait{10};

class TraceRecorder {
 public:
  LogFunc Func() {
    return [this](std::string_view message, std::string_view source) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(std::string(message), std::string(source));
      }
      cv_.notify_all();
    };
  }
  // Waits for a line from source containing needle; its index, or -1.
  int WaitFor(std::string_view needle, std::string_view source,
              std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, wait, [&] {
      found = find(needle, source);
      return found >= 0;
    });
    return found;
  }
  int Find(std::string_view needle, std::string_view source) {
    std::lock_guard lock(mu_);
    return find(needle, source);
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [m, s] : lines_) out += s + ": " + m + "\n";
    return out;
  }

 private:
  int find(std::string_view needle, std::string_view source) {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].second == source && lines_[i].first.find(needle) != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

struct HandlerCall {
  std::optional<std::string> data;
  std::optional<std::string> error;
};

class HandlerRecorder {
 public:
  // A handler that records each call and returns what `answer` gives for it.
  Handler Func(std::function<Status(const HandlerCall&)> answer = nullptr) {
    return [this, answer](std::optional<std::string> data, std::optional<tarvo::Error> err) {
      HandlerCall call{std::move(data),
                       err ? std::optional<std::string>(err->Text()) : std::nullopt};
      Status st = answer ? answer(call) : Status();
      {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
      }
      cv_.notify_all();
      return st;
    };
  }
  // Waits until n calls have been made; all of them.
  std::vector<HandlerCall> WaitCalls(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HandlerCall> calls_;
};

// Runs client->Run() on its own thread and keeps its result.
class Runner {
 public:
  explicit Runner(std::shared_ptr<SubscriptionClient> client)
      : thread_([this, client] {
          Status st = client->Run();
          {
            std::lock_guard lock(mu_);
            result_ = st;
          }
          cv_.notify_all();
        }) {}
  ~Runner() { thread_.join(); }
  // Run's result, or nothing if it has not returned within the wait.
  std::optional<Status> Wait(std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
  std::thread thread_;
};

}  // namespace tarvo::controlplane::graphqlws::testing
