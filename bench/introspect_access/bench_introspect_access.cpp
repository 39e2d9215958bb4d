// Filtering the GitHub schema's introspection result by an access document
// that allows every fourth root field of Query and Mutation, and a schema of
// one wide union whose members lead back to it, at a few widths. The peer figure
// is a plain copy of the whole unfiltered result, the least any filter that
// returns a new result could cost.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>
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

// A union of n object types, each of which leads back to the union, with an
// access type entry that allows the way back: every order of the members is
// a path of the walk, so a walk that follows paths takes 2^n steps. The
// filter's steps are the n members, each leading to the n members.
struct FanOut {
  gi::Data data;
  tarvo::access::AccessDocument doc;
};

const FanOut& fanOut(int n) {
  static std::map<int, FanOut*> made;
  FanOut*& f = made[n];
  if (f) return *f;
  f = new FanOut();
  std::string sdl = "type Query { start: U }\nunion U =";
  for (int i = 0; i < n; ++i) sdl += (i ? " | T" : " T") + std::to_string(i);
  sdl += "\n";
  for (int i = 0; i < n; ++i) sdl += "type T" + std::to_string(i) + " { id: ID next: U }\n";
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  if (!tarvo::gql::ParseDocument(sdl, doc, report)) throw std::runtime_error(report.Text());
  f->data = gi::Generate(doc, report);
  tarvo::access::ParseResult r =
      tarvo::access::Parse({{"bench", "query { start: Walk } type Walk { id next: Walk }"}});
  if (r.Error || !r.Document) throw std::runtime_error("access text does not parse");
  f->doc = *r.Document;
  return *f;
}

void BM_FilterUnionFanOut(benchmark::State& state) {
  const FanOut& f = fanOut(static_cast<int>(state.range(0)));
  size_t types = 0;
  for (auto _ : state) {
    auto r = tarvo::introspect::FilterSchemaAccessDoc(&f.data, &f.doc);
    if (!r.ok() || !*r) state.SkipWithError("filter failed");
    types = (*r)->schema.types.size();
    benchmark::DoNotOptimize(types);
  }
  state.counters["types"] = static_cast<double>(types);
}

// The root fields with everything below them, the root fields with two
// levels, and the root fields alone.
BENCHMARK_CAPTURE(BM_FilterIntrospection, github, " { * }")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterIntrospection, github_depth2, " { *(depth: 2) }")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FilterIntrospection, github_fields_only, "")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIntrospection)->Name("BM_CopyIntrospection/github")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterUnionFanOut)
    ->Name("BM_FilterIntrospection/union_fan_out")
    ->Arg(17)
    ->Arg(34)
    ->Arg(68)
    ->Arg(136)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
