// Log capture for the service manager tests.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gql/access/access_parser/parser.h"
#include "libs/log/log.h"

namespace tarvo::sidecar::service::test_support {

// Captures log lines at debug level and keeps the access parser's fault echo
// out of the test output.
class LogCapture {
 public:
  LogCapture() : level_(log::GetLevel()) {
    log::SetLevel(log::Level::Debug);
    log::SetSink([this](log::Level level, std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back({level, std::string(line)});
    });
    access::SetFaultOutput(&faults_);
  }
  ~LogCapture() {
    log::SetSink({});
    log::SetLevel(level_);
    access::SetFaultOutput(nullptr);
  }
  // Lines at `level` that contain `text`.
  int Count(log::Level level, std::string_view text) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [l, line] : lines_) {
      if (l == level && line.find(text) != std::string::npos) n++;
    }
    return n;
  }
  std::string All() {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& [l, line] : lines_) out += line;
    return out;
  }

 private:
  log::Level level_;
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
  std::ostringstream faults_;
};

}  // namespace tarvo::sidecar::service::test_support
