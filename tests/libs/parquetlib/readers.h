// Reads a Parquet file with two independent readers (DuckDB and the Rust
// Arrow reader compiled to WebAssembly) through tests/node/read_parquet.mjs.
// Without node or the modules the check is skipped with a warning, except
// under CI=true, where it fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace tarvo::parquet::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Why the readers cannot run here, or "" when they can.
inline std::string ReadersMissing() {
  if (FindNode().empty()) return "node is not installed";
  const std::string modules = std::string(TARVO_SOURCE_DIR) + "/tests/node/node_modules";
  for (const char* m : {"/@duckdb/node-api", "/parquet-wasm", "/apache-arrow"}) {
    if (!std::filesystem::exists(modules + m)) {
      return "the node modules are not installed (npm ci in tests/node)";
    }
  }
  return "";
}

// Skips the test (fails it under CI=true) when the readers are missing.
#define TARVO_REQUIRE_READERS()                                           \
  do {                                                                    \
    const std::string why_ = ::tarvo::parquet::testing::ReadersMissing(); \
    if (!why_.empty()) {                                                  \
      if (::tarvo::parquet::testing::InCI()) FAIL() << why_;              \
      GTEST_SKIP() << "warning: " << why_;                                \
    }                                                                     \
  } while (0)

// The test program's temporary folder, removed when the program ends.
inline std::filesystem::path TempDir() {
  static const struct Dir {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tarvo-parquet-test-" + std::to_string(::getpid()));
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

// Writes bytes to a file in the temporary folder.
inline std::string WriteTemp(const std::string& name, const std::string& bytes) {
  const auto dir = TempDir();
  std::filesystem::create_directories(dir);
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The readers' report on the file; a failed run gives {"error": ...}. The
// child is bounded by a two-minute timeout.
inline nlohmann::json ReadBack(const std::string& path, bool gunzip = false) {
  const std::string cmd = "timeout 120 " + FindNode() + " " + std::string(TARVO_SOURCE_DIR) +
                          "/tests/node/read_parquet.mjs '" + path + "'" +
                          (gunzip ? " --gunzip" : "") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {{"error", "popen failed"}};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {{"error", "reader exited with " + std::to_string(status) + ": " + out}};
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return {{"error", "reader printed no JSON: " + out.substr(0, 2000)}};
  return j;
}

}  // namespace tarvo::parquet::testing
