// Filtering the GitHub schema's introspection result by an access document
// that allows every fourth root field of Query and Mutation. The peer figure
// is a plain copy of the whole unfiltered result, the least any filter that
// returns a new result could cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/access/access_parser/parser.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace {

namespace gi = tarvo::gql::introspection;

const gi::Data& github() {
  static const gi::Data data = [] {
    std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/github-schema.graphql",
                     std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture github-schema.graphql");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tarvo::gql::ast::Document doc;
    tarvo::gql::Report report;
    if (!tarvo::gql::ParseDocument(text, doc, report)) throw std::runtime_error(report.Text());
    return gi::Generate(doc, report);
  }();
  return data;
}

// Every fourth field of the root type, each followed by `block`.
std::string quarter(const std::string& root, const std::string& word, const std::string& block) {
  std::string out = word + " {";
  for (const gi::FullType& t : github().schema.types) {
    if (t.name != root || !t.fields) continue;
    for (size_t i = 0; i < t.fields->size(); i += 4) out += " " + (*t.fields)[i].name + block;
  }
  return out + " }\n";
}

tarvo::access::AccessDocument accessDoc(const std::string& block) {
  std::string text = quarter("Query", "query", block) + quarter("Mutation", "mutation", block);
  tarvo::access::ParseResult r = tarvo::access::Parse({{"bench", text}});
  if (r.Error || !r.Document) throw std::runtime_error("access text does not parse");
  return *r.Document;
}

void BM_FilterIntrospection(benchmark::State& state, const char* block) {
  const gi::Data& data = github();
  const tarvo::access::AccessDocument doc = accessDoc(block);
  size_t types = 0;
  for (auto _ : state) {
    auto r = tarvo::introspect::FilterSchemaAccessDoc(&data, &doc);
    if (!r.ok() || !*r) state.SkipWithError("filter failed");
    types = (*r)->schema.types.size();
    benchmark::DoNotOptimize(types);
  }
  state.counters["types"] = static_cast<double>(types);
  state.counters["of"] = static_cast<double>(data.schema.types.size());
}

void BM_CopyIntrospection(benchmark::State& state) {
  const gi::Data& data = github();
  for (auto _ : state) {
    gi::Data copy = data;
    benchmark::DoNotOptimize(copy.schema.types.data());
  }
}

// The root fields with everything below them, the root fields with two
// levels, and the root fields alone.
BENCHMARK_CAPTURE(BM_FilterIntrospection, github, " { * }")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterIntrospection, github_depth2, " { *(depth: 2) }")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterIntrospection, github_fields_only, "")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIntrospection)->Name("BM_CopyIntrospection/github")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
