// Shaping the kitchen-sink query. The peer figure is parsing the same text
// with the GraphQL toolkit's parser (reused parser and document).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/sanitizer/prune_arguments.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace {

// Reads one GraphQL fixture as raw bytes for the two benchmarks below. Each loads its text once
// before its timed loop, so file access stays out of the figures. A file that cannot be opened
// throws, so neither benchmark goes on to time an empty string.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_PruneArguments(benchmark::State& state, const char* file) {
  const std::string text = readFixture(file);
  for (auto _ : state) {
    auto r = tarvo::gql::sanitizer::PruneArguments(text);
    // A result that is not ok marks the run as failed, so no time is reported for text the pruner
    // could not balance.
    if (!r.ok) state.SkipWithError("unbalanced");
    benchmark::DoNotOptimize(r.shape.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseQuery(benchmark::State& state, const char* file) {
  const std::string text = readFixture(file);
  tarvo::gql::Parser parser;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  for (auto _ : state) {
    // The report is shared by all iterations, so it is reset first; otherwise what one parse
    // reported would carry over into the next.
    report.Reset();
    parser.Parse(text, doc, report);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_PruneArguments, kitchen_sink, "kitchen-sink-query.graphql")
    ->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_ParseQuery, kitchen_sink, "kitchen-sink-query.graphql")
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
