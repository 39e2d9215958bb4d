// Parser throughput on a large schema and latency on the kitchen-sink query,
// with a reused parser and document as the agent uses them. The peer figure
// (graphql-js parse of the same files) comes from bench/compare_parse.mjs.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void parseLoop(benchmark::State& state, const std::string& file) {
  const std::string source = readFixture(file);
  tarvo::gql::Parser parser;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  for (auto _ : state) {
    report.Reset();
    parser.Parse(source, doc, report);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
  if (report.HasErrors()) state.SkipWithError(report.Text().c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(source.size()));
}

void BM_ParseSchema(benchmark::State& state, const char* file) { parseLoop(state, file); }
void BM_ParseQuery(benchmark::State& state, const char* file) { parseLoop(state, file); }

BENCHMARK_CAPTURE(BM_ParseSchema, github, "github-schema.graphql")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseQuery, kitchen_sink, "kitchen-sink-query.graphql")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
