// The request path's share of the toolkit: parse a typical shop query, inline
// its fragment against the shop schema and print the compact form, with the
// reused parser, normaliser, printer and document the agent pools. Parsing
// and printing alone run as baselines in the same binary; peer.mjs measures
// graphql-js parse + print of the same query.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throwing here stops the run at a missing fixture; an unopened stream would otherwise read as
  // an empty string and the benchmarks would time an empty document.
  if (!in) throw std::runtime_error("missing " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The default member initialisers read both files before the constructor body runs, so
// schemaSource is already filled when the body parses it into schema. The query stays as text
// because parsing it is part of what is timed.
struct Shop {
  std::string schemaSource =
      readFile(std::string(TARVO_FIXTURES_DIR) + "/graphql/shop-schema.graphql");
  std::string query =
      readFile(std::string(TARVO_SOURCE_DIR) + "/bench/gql_normalize/shop-query.graphql");
  tarvo::gql::ast::Document schema;
  Shop() {
    tarvo::gql::Report report;
    if (!tarvo::gql::ParseDocument(schemaSource, schema, report)) {
      throw std::runtime_error(report.Text());
    }
  }
};

const Shop& shop() {
  // Built on the first call and deliberately never deleted. Each benchmark calls shop() ahead of
  // its loop, which keeps file reading and schema parsing out of the timings.
  static const Shop* s = new Shop();
  return *s;
}

void BM_NormalizePrint(benchmark::State& state) {
  const Shop& s = shop();
  tarvo::gql::Parser parser;
  tarvo::gql::Normalizer normalizer;
  tarvo::gql::astprinter::Printer printer;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  std::string out;
  for (auto _ : state) {
    // Errors are cleared on every pass, so the check after the loop reflects the last pass alone;
    // the input never changes between passes.
    report.Reset();
    out.clear();
    parser.Parse(s.query, doc, report);
    // Normalize rewrites doc in place, which is why each pass parses the query afresh instead of
    // normalising an already inlined document.
    normalizer.Normalize(doc, s.schema, report);
    tarvo::gql::astprinter::StringSink sink(out);
    benchmark::DoNotOptimize(printer.Print(doc, sink));
    benchmark::DoNotOptimize(out.data());
  }
  if (report.HasErrors()) state.SkipWithError(report.Text().c_str());
  state.counters["printed_bytes"] = static_cast<double>(out.size());
}

void BM_Parse(benchmark::State& state) {
  const Shop& s = shop();
  tarvo::gql::Parser parser;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  for (auto _ : state) {
    report.Reset();
    parser.Parse(s.query, doc, report);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
}

// Parsing and normalising happen once before the loop, so only printing is timed, on the same
// normalised document that BM_NormalizePrint prints.
void BM_Print(benchmark::State& state) {
  const Shop& s = shop();
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  tarvo::gql::ParseDocument(s.query, doc, report);
  tarvo::gql::Normalizer().Normalize(doc, s.schema, report);
  tarvo::gql::astprinter::Printer printer;
  std::string out;
  for (auto _ : state) {
    out.clear();
    tarvo::gql::astprinter::StringSink sink(out);
    benchmark::DoNotOptimize(printer.Print(doc, sink));
    benchmark::DoNotOptimize(out.data());
  }
}

// Subtracting the parse and print times from this one gives a rough cost for normalisation.
BENCHMARK(BM_NormalizePrint)->Name("BM_NormalizePrint/shop")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse)->Name("BM_Parse/shop")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Print)->Name("BM_Print/shop")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
