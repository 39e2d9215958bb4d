// Cost of a log call site: below the level (the library's usual state in
// production) and enabled with JSON output into a sink that drops the line.
// Peers from the same run: a bare relaxed atomic load (the floor for a level
// check) and building the same line as an nlohmann object and dumping it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "libs/log/log.h"

namespace {

using tarvo::log::Level;

const std::string kTraceId = "4f3a9c2b";

void BM_LogDisabled(benchmark::State& state) {
  tarvo::log::Configure({"warn", "json", true});
  int64_t i = 0;
  for (auto _ : state) {
    tarvo::log::Info()
        .Str("trace_id", kTraceId)
        .Int("n", ++i)
        .Bool("ok", true)
        .Msg("processRequest:start");
  }
  tarvo::log::Configure({});
}
BENCHMARK(BM_LogDisabled);

void BM_BaselineLevelLoad(benchmark::State& state) {
  static std::atomic<int8_t> level{2};
  for (auto _ : state) {
    bool on = level.load(std::memory_order_relaxed) <= 1;
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_BaselineLevelLoad);

void BM_LogEnabledJson(benchmark::State& state) {
  tarvo::log::Configure({"info", "json", true});
  size_t bytes = 0;
  tarvo::log::SetSink([&bytes](Level, std::string_view line) { bytes += line.size(); });
  int64_t i = 0;
  for (auto _ : state) {
    tarvo::log::Info()
        .Str("trace_id", kTraceId)
        .Int("n", ++i)
        .Bool("ok", true)
        .Msg("processRequest:start");
  }
  benchmark::DoNotOptimize(bytes);
  tarvo::log::SetSink({});
  tarvo::log::Configure({});
}
BENCHMARK(BM_LogEnabledJson);

void BM_LogEnabledConsole(benchmark::State& state) {
  tarvo::log::Configure({"info", "console", false});
  size_t bytes = 0;
  tarvo::log::SetSink([&bytes](Level, std::string_view line) { bytes += line.size(); });
  int64_t i = 0;
  for (auto _ : state) {
    tarvo::log::Info()
        .Str("trace_id", kTraceId)
        .Int("n", ++i)
        .Bool("ok", true)
        .Msg("processRequest:start");
  }
  benchmark::DoNotOptimize(bytes);
  tarvo::log::SetSink({});
  tarvo::log::Configure({});
}
BENCHMARK(BM_LogEnabledConsole);

void BM_PeerNlohmannLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    nlohmann::ordered_json j;
    j["level"] = "info";
    j["time"] = "2026-01-01T00:00:00Z";
    j["caller"] = "log_bench.cpp:1";
    j["trace_id"] = kTraceId;
    j["n"] = ++i;
    j["ok"] = true;
    j["_msg"] = "processRequest:start";
    std::string line = j.dump();
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PeerNlohmannLine);

}  // namespace

BENCHMARK_MAIN();
