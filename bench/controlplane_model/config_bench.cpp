// Decoding and encoding of the full example configuration. The peer in the same run is parsing
// the same text into a JSON value alone, the floor any decoder built on it pays.

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "controlplane/model/config.h"

namespace {

const std::string& example() {
  static const std::string text = [] {
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/examples/config/service-config.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

void BM_DecodeConfig(benchmark::State& state) {
  const std::string& text = example();
  for (auto _ : state) {
    auto c = tarvo::controlplane::DecodeConfig(text);
    if (!c) state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeConfig)->Name("BM_DecodeConfig/example");

void BM_ParseJSONPeer(benchmark::State& state) {
  const std::string& text = example();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJSONPeer)->Name("BM_ParseJSONPeer/example");

void BM_EncodeConfig(benchmark::State& state) {
  const auto c = *tarvo::controlplane::DecodeConfig(example());
  for (auto _ : state) {
    auto s = tarvo::controlplane::MarshalJSON(c);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeConfig)->Name("BM_EncodeConfig/example");

}  // namespace

BENCHMARK_MAIN();
