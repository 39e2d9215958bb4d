// Analysis latency on the shop schema: a typical 20-field query and a response
// of about 10 kB to it, and a query of many aliases at a few sizes. Peer figures from the same run:
// the toolkit parsing the same query, and simdjson parsing (DOM) and our JSON walker scanning the
// same response bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gql/analyze/analyze.h"
#include "gql/schema/schema_builder/builder.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "libs/jsonw/walk.h"

namespace {

namespace analyze = tarvo::gql::analyze;

// Opened in binary mode so that the bytes, and the sizes derived from them, are the same on every
// platform. A missing fixture throws, because an empty schema would otherwise go on to the
// builder.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 20 field selections, four levels of lists and objects.
const std::string kQuery =
    "query Shop { me { id name address { city } orders(first: 5) { totalCount pageInfo { "
    "hasNextPage endCursor } edges { cursor node { id status items { quantity product { title "
    "price } } } } } } }";

// An answer to kQuery of about `size` bytes.
std::string response(size_t size) {
  // Leaves four objects (root, data, me, orders) and the edges array open; the loop below fills
  // the array and the tail after it closes all five.
  std::string out =
      R"({"data":{"me":{"id":"VXNlcjox","name":"Ann Example","address":{"city":"Springfield"},)"
      R"("orders":{"totalCount":42,"pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29yOjQy"},)"
      R"("edges":[)";
  // Whole edges are added until the text is within 8 bytes of the target, so the last one usually
  // carries it past: for 10240 the loop stops at the first length of 10232 or more. `size` must be
  // at least 8, since the subtraction is unsigned and would wrap to a huge bound.
  for (int i = 0; out.size() < size - 8; ++i) {
    const std::string n = std::to_string(i);
    if (i) out += ',';
    out += R"({"cursor":"Y3Vyc29yO)" + n + R"(","node":{"id":"T3JkZXI6)" + n +
           R"(","status":"SHIPPED","items":[)";
    // Three items per order, with quantities 1, 2, 3 and prices 10.5, 11.5, 12.5. The comma goes
    // before every element but the first, which keeps the array valid JSON.
    for (int j = 0; j < 3; ++j) {
      if (j) out += ',';
      out += R"({"quantity":)" + std::to_string(j + 1) + R"(,"product":{"title":"Product )" + n +
             "-" + std::to_string(j) + R"(","price":)" + std::to_string(10 + j) + ".5}}";
    }
    // Closes the items array, the node and the edge, in that order.
    out += "]}}";
  }
  // Closes edges, orders, me, data and the root; it must match what the opening text left open.
  out += "]}}}}";
  return out;
}

// The inputs shared by the benchmarks below: one schema, kQuery parsed against no schema, and one
// answer to it. They are handed out as const, so that every benchmark measures the same data
// whatever the run order.
struct Fixture {
  tarvo::schema::Schema schema;
  tarvo::gql::ast::Document operation;
  std::string body;

  // Built on the first call and kept for the life of the process. The pointer is never deleted, so
  // no destructor runs at exit. Benchmarks call this before their timed loop, which keeps schema
  // building and parsing out of the figures.
  static const Fixture& Get() {
    static const Fixture* f = [] {
      auto* fx = new Fixture();
      auto built = tarvo::schema::BuildSchemaFromString(readFixture("shop-schema.graphql"));
      if (!built) throw std::runtime_error(built.error().Text());
      fx->schema = std::move(*built);
      tarvo::gql::Report report;
      if (!tarvo::gql::ParseDocument(kQuery, fx->operation, report)) {
        throw std::runtime_error(report.Text());
      }
      fx->body = response(10 * 1024);
      return fx;
    }();
    return *f;
  }
};

void BM_AnalyzeRequest(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  tarvo::gql::Report report;
  for (auto _ : state) {
    report.Reset();
    analyze::RequestVisitorOutput out =
        analyze::AnalyzeRequest("Shop", f.operation, f.schema.Doc, &report);
    benchmark::DoNotOptimize(out.Height);
  }
  // The report is reset in each iteration, so this sees the errors of the last run only.
  if (report.HasErrors()) state.SkipWithError(report.Text().c_str());
  // One more run after the timer has stopped, just to read the height for the counter.
  const auto out = analyze::AnalyzeRequest("Shop", f.operation, f.schema.Doc, nullptr);
  state.counters["height"] = out.Height;
}

// The floor for request analysis: only filling tables equal to its output
// (keys copied from a finished result, in key order), whatever the walk costs.
void BM_OutputMapsOnly(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  const auto want = analyze::AnalyzeRequest("Shop", f.operation, f.schema.Doc, nullptr);
  // The views own no key bytes, so `want` has to outlive both vectors.
  std::vector<std::pair<std::string_view, int32_t>> paths(want.PathCounts.begin(),
                                                          want.PathCounts.end());
  std::vector<std::pair<std::string_view, int32_t>> types(want.TypeCounts.begin(),
                                                          want.TypeCounts.end());
  // Summed before the loop, so that the timed part can reserve entries and key bytes up front
  // without counting them.
  size_t pathBytes = 0, typeBytes = 0;
  for (const auto& [k, v] : paths) pathBytes += k.size();
  for (const auto& [k, v] : types) typeBytes += k.size();
  for (auto _ : state) {
    // A new output per iteration: allocating and freeing its tables is part of the measured floor.
    analyze::RequestVisitorOutput out;
    out.PathCounts.Reserve(paths.size(), pathBytes);
    for (const auto& [k, v] : paths) out.PathCounts.AppendSorted(k, v);
    out.TypeCounts.Reserve(types.size(), typeBytes);
    for (const auto& [k, v] : types) out.TypeCounts.AppendSorted(k, v);
    benchmark::DoNotOptimize(out.PathCounts.size());
  }
}

void BM_ParseQuery(benchmark::State& state) {
  tarvo::gql::Parser parser;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  for (auto _ : state) {
    report.Reset();
    parser.Parse(kQuery, doc, report);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
}

void BM_AnalyzeResponse(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  // Passing a profile brings the credit settings into the measured call; the alias benchmark
  // passes null instead.
  tarvo::controlplane::RateLimitProfile profile;
  profile.CreditsPerType = tarvo::controlplane::RateLimitConfig{{"Order", 3}, {"Product", 2}};
  profile.CreditsPerRootField = tarvo::controlplane::RateLimitConfig{{"me", 2}};
  int32_t total = 0;
  for (auto _ : state) {
    auto [out, err] = analyze::AnalyzeResponse("Shop", f.operation, f.schema.Doc, f.body, &profile);
    total = out.Metric.TypeCountTotal;
    benchmark::DoNotOptimize(total);
  }
  state.counters["credits"] = total;
  state.counters["bytes"] = static_cast<double>(f.body.size());
  // Bytes per second over the same body as the two peers below, so the three rates compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

void BM_SimdjsonParse(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  // simdjson reads in blocks that may run past the end of the text, hence the padded copy. It is
  // made once, outside the timing, and the parser is reused so that its buffers are too.
  simdjson::padded_string doc(f.body);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto r = parser.parse(doc);
    if (r.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r.value_unsafe());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

void BM_JsonwWalk(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  size_t calls = 0;
  for (auto _ : state) {
    tarvo::jsonw::Walk(f.body, [&](std::string_view v, std::span<const std::string_view> keys) {
      // Adds up the lengths of the key lists, not the number of callbacks: a callback with three
      // keys adds 3.
      calls += keys.size();
      benchmark::DoNotOptimize(v.data());
    });
  }
  benchmark::DoNotOptimize(calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

// A query selecting one field under N distinct aliases, and its answer: the
// response keys of one selection set grow with N, so look-ups by key must
// not scan their siblings. Time per alias should stay flat from N to 4N
// (the answers stay under the size up to which the validating parser reads
// them).
struct Aliases {
  tarvo::gql::ast::Document operation;
  std::string query;
  std::string body;
};

// Returns the case for n, built on first use and cached, so repeated runs of one size share it.
// The map has no lock, so calls must not overlap.
const Aliases& aliases(int n) {
  static std::map<int, Aliases*> made;
  Aliases*& a = made[n];
  if (a) return *a;
  a = new Aliases();
  a->query = "query Many { ";
  a->body = R"({"data":{)";
  // For n = 2 the query reads `query Many { a0: __typename a1: __typename }` and the body
  // `{"data":{"a0":"Query","a1":"Query"}}`.
  for (int i = 0; i < n; ++i) {
    const std::string key = "a" + std::to_string(i);
    a->query += key + ": __typename ";
    if (i) a->body += ',';
    a->body += '"' + key + R"(":"Query")";
  }
  a->query += "}";
  a->body += "}}";
  tarvo::gql::Report report;
  if (!tarvo::gql::ParseDocument(a->query, a->operation, report)) {
    throw std::runtime_error(report.Text());
  }
  return *a;
}

void BM_AnalyzeResponseAliases(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  const int n = static_cast<int>(state.range(0));
  const Aliases& a = aliases(n);
  int32_t count = 0;
  for (auto _ : state) {
    auto [out, err] = analyze::AnalyzeResponse("Many", a.operation, f.schema.Doc, a.body, nullptr);
    // The path uses the field's name, not the alias, so all n answers add up under this one key.
    count = out.Metric.PathCounts.count("query.__typename");
    benchmark::DoNotOptimize(count);
  }
  // Guards the figure: with 10000 aliases the count must be 10000, or some answers were not
  // matched to their field.
  if (count != n) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["bytes"] = static_cast<double>(a.body.size());
}

// The same request measured: aliases of one field share its path.
void BM_AnalyzeRequestAliases(benchmark::State& state) {
  const Fixture& f = Fixture::Get();
  const int n = static_cast<int>(state.range(0));
  const Aliases& a = aliases(n);
  for (auto _ : state) {
    analyze::RequestVisitorOutput out =
        analyze::AnalyzeRequest("Many", a.operation, f.schema.Doc, nullptr);
    benchmark::DoNotOptimize(out.AliasesCount);
  }
  // Counting aliases as items makes the reported rate per alias, comparable across sizes.
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_AnalyzeRequest)->Name("BM_AnalyzeRequest/shop");
BENCHMARK(BM_OutputMapsOnly)->Name("BM_OutputMapsOnly/shop");
BENCHMARK(BM_ParseQuery)->Name("BM_ParseQuery/shop");
BENCHMARK(BM_AnalyzeResponse)->Name("BM_AnalyzeResponse/shop")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParse)->Name("BM_SimdjsonParse/shop")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonwWalk)->Name("BM_JsonwWalk/shop")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalyzeResponseAliases)
    ->Name("BM_AnalyzeResponse/aliases")
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeRequestAliases)
    ->Name("BM_AnalyzeRequest/aliases")
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
