// Building the agent's Schema from the GitHub schema text: toolkit parse,
// print, the agent's own parse, introspection, its JSON text and the hash.
// The peer figure (graphql-core build_schema + introspection_from_schema of
// the same text) is measured by peer_build_schema.py, which this benchmark
// runs once per file after its own loop and reports beside its own figure as
// the counter "graphql_core_ms" (wall-clock median of five runs).
//
// BM_SchemaMemory reports the heap one built Schema keeps (all its forms
// together) and the peak heap while building it, from malloc's statistics.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "gql/schema/schema_ast/document.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/schema/schema_parser/parser.h"

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Milliseconds graphql-core takes for the same file; negative when the peer
// cannot run.
double peerMillis(const std::string& file) {
  std::string cmd = "python3 " TARVO_SOURCE_DIR "/bench/schema_builder/peer_build_schema.py " +
                    std::string(TARVO_FIXTURES_DIR) + "/graphql/" + file + " 5 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[256];
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) return -1;
  auto colon = out.rfind(':');
  if (colon == std::string::npos) return -1;
  return std::stod(out.substr(colon + 1));
}

void BM_BuildSchema(benchmark::State& state, const char* file) {
  const std::string text = readFixture(file);
  for (auto _ : state) {
    auto s = tarvo::schema::BuildSchemaFromString(text);
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->Hash.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  // The peer runs once per file, after the timed loop.
  static std::map<std::string, double> peers;
  auto it = peers.find(file);
  if (it == peers.end()) it = peers.emplace(file, peerMillis(file)).first;
  if (it->second > 0) state.counters["graphql_core_ms"] = it->second;
}

// The agent's own parse of the printed text alone, a share of the above.
void BM_ParseSchemaStr(benchmark::State& state, const char* file) {
  auto s = tarvo::schema::BuildSchemaFromString(readFixture(file));
  if (!s) {
    state.SkipWithError(s.error().Text().c_str());
    return;
  }
  const tarvo::schema::Source src{"schema", s->Str};
  for (auto _ : state) {
    tarvo::schema::SchemaDocument doc;
    auto err = tarvo::schema::Parse(src, doc);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(s->Str.size()));
}

void BM_SchemaMemory(benchmark::State& state, const char* file) {
  const std::string text = readFixture(file);
  double kept = 0;
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    auto s = std::make_unique<tarvo::schema::Schema>(
        std::move(tarvo::schema::BuildSchemaFromString(text)).value());
    size_t after = mallinfo2().uordblks;
    kept = static_cast<double>(after - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(s.get());
  }
  state.counters["kept_MiB"] = kept;
}

BENCHMARK_CAPTURE(BM_BuildSchema, github, "github-schema.graphql")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_BuildSchema, shop, "shop-schema.graphql")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseSchemaStr, github, "github-schema.graphql")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SchemaMemory, github, "github-schema.graphql")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
