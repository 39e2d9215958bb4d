// The access check of one request: filter a typical shop query (22 fields,
// arguments, one variable) by the merged documents of two roles. The filter
// edits the document in place, so every iteration first restores the parsed
// document from a snapshot of its tables; BM_Restore/shop measures that
// restore alone, so the filter's own time is the difference. BM_Parse/shop
// (parse and normalise the same query) is the peer figure for scale.
// BM_Filter/deep_variables filters an input variable nested thousands of
// lists deep, at a few depths.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/access/access_filter/filter.h"
#include "gql/access/access_parser/parser.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "gql/toolkit/walker/normalizer.h"
#include "libs/log/log.h"

namespace {

namespace ast = tarvo::gql::ast;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kRoleA = R"(
query {
  user(id: ID) {
    id name
    address { city country }
    friends { id name }
    orders(first: Int, status: OrderStatus) { totalCount pageInfo { * } }
  }
}
)";
constexpr const char* kRoleB = R"(
query {
  user { email }
  products(first: Int, filter: ProductFilter) { id title price stock }
}
input ProductFilter { titleContains }
)";

// The tables the filter edits, copied back before each run.
struct Snapshot {
  std::vector<ast::Node> rootNodes;
  std::vector<ast::OperationDefinition> operations;
  std::vector<ast::SelectionSet> selectionSets;
  std::vector<ast::Field> fields;
  std::vector<ast::Value> values;
  std::vector<ast::Ref> refs;

  void Take(const ast::Document& d) {
    rootNodes = d.rootNodes;
    operations = d.operations;
    selectionSets = d.selectionSets;
    fields = d.fields;
    values = d.values;
    refs = d.refs;
  }
  // Plain element copies into vectors of the same size: no allocation.
  void Restore(ast::Document& d) const {
    std::copy(rootNodes.begin(), rootNodes.end(), d.rootNodes.begin());
    d.rootNodes.resize(rootNodes.size());
    std::copy(operations.begin(), operations.end(), d.operations.begin());
    std::copy(selectionSets.begin(), selectionSets.end(), d.selectionSets.begin());
    std::copy(fields.begin(), fields.end(), d.fields.begin());
    std::copy(values.begin(), values.end(), d.values.begin());
    std::copy(refs.begin(), refs.end(), d.refs.begin());
  }
};

struct Shop {
  std::string schemaSource =
      readFile(std::string(TARVO_FIXTURES_DIR) + "/graphql/shop-schema.graphql");
  std::string query =
      readFile(std::string(TARVO_SOURCE_DIR) + "/bench/access_filter/shop-query.graphql");
  ast::Document schema;
  tarvo::access::AccessDocument access;
  Shop() {
    tarvo::gql::Report report;
    if (!tarvo::gql::ParseDocument(schemaSource, schema, report)) {
      throw std::runtime_error(report.Text());
    }
    auto parsed = tarvo::access::Parse({{"a", kRoleA}, {"b", kRoleB}});
    if (parsed.Error) throw std::runtime_error(parsed.Error->Text());
    access = *parsed.Document;
  }
};

const Shop& shop() {
  static const Shop* s = new Shop();
  return *s;
}

void parseShop(const Shop& s, tarvo::gql::Parser& parser, tarvo::gql::Normalizer& normalizer,
               ast::Document& doc) {
  tarvo::gql::Report report;
  parser.Parse(s.query, doc, report);
  normalizer.Normalize(doc, s.schema, report);
  if (report.HasErrors()) throw std::runtime_error(report.Text());
}

// A production agent logs at error level on this path; the warning for
// arguments without an input entry would otherwise dominate the figure.
void quiet() { tarvo::log::SetLevel(tarvo::log::Level::Error); }

void BM_Filter(benchmark::State& state, const char*) {
  quiet();
  const Shop& s = shop();
  tarvo::gql::Parser parser;
  tarvo::gql::Normalizer normalizer;
  ast::Document doc;
  parseShop(s, parser, normalizer, doc);
  Snapshot snap;
  snap.Take(doc);
  const nlohmann::json vars0 = nlohmann::json::parse(R"({"id":"u1"})");
  nlohmann::json vars = vars0;
  tarvo::access::OperationFilter filter;
  size_t removed = 0;
  for (auto _ : state) {
    snap.Restore(doc);
    auto r = filter.Filter(s.access, doc, vars);
    removed = r.Removed.empty() ? 0 : r.Removed.begin()->second.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["removed_paths"] = static_cast<double>(removed);
}

void BM_Restore(benchmark::State& state, const char*) {
  const Shop& s = shop();
  tarvo::gql::Parser parser;
  tarvo::gql::Normalizer normalizer;
  ast::Document doc;
  parseShop(s, parser, normalizer, doc);
  Snapshot snap;
  snap.Take(doc);
  for (auto _ : state) {
    snap.Restore(doc);
    benchmark::DoNotOptimize(doc.refs.data());
  }
}

void BM_Parse(benchmark::State& state, const char*) {
  const Shop& s = shop();
  tarvo::gql::Parser parser;
  tarvo::gql::Normalizer normalizer;
  ast::Document doc;
  for (auto _ : state) {
    parseShop(s, parser, normalizer, doc);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
}

void BM_Merge(benchmark::State& state, const char*) {
  auto a = tarvo::access::Parse({{"a", kRoleA}});
  auto b = tarvo::access::Parse({{"b", kRoleB}});
  for (auto _ : state) {
    auto m = tarvo::access::MergeAccessDocuments({&*a.Document, &*b.Document});
    benchmark::DoNotOptimize(m);
  }
}

// An input variable nested `depth` lists deep, with one member at the
// bottom that the role may not send: the walk goes down every level and the
// removal is reported with the whole path. Time per level should stay flat
// from N to 4N. The variables are decoded afresh before each run (not
// timed), since the filter deletes the member.
void BM_FilterDeepVariables(benchmark::State& state) {
  quiet();
  const int depth = static_cast<int>(state.range(0));
  auto access = tarvo::access::Parse(
      {{"r", "mutation { createUser(input: NewUser) { id } } input NewUser { name }"}});
  if (access.Error) throw std::runtime_error(access.Error->Text());
  const std::string query = "mutation($in: NewUser!) { createUser(input: $in) { id } }";
  ast::Document doc;
  tarvo::gql::Report report;
  if (!tarvo::gql::ParseDocument(query, doc, report)) throw std::runtime_error(report.Text());
  Snapshot snap;
  snap.Take(doc);
  const std::string text = R"({"in":)" + std::string(depth, '[') +
                           R"({"name":"a","role":"ADMIN"})" + std::string(depth, ']') + "}";
  tarvo::access::OperationFilter filter;
  size_t textSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json vars = nlohmann::json::parse(text);
    snap.Restore(doc);
    state.ResumeTiming();
    auto r = filter.Filter(*access.Document, doc, vars);
    textSize = r.Rejected.empty() ? 0 : r.Rejected.front().size();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    vars = nullptr;  // freeing a deep value is not the filter's cost
    state.ResumeTiming();
  }
  state.counters["text_bytes"] = static_cast<double>(textSize);
  state.SetItemsProcessed(state.iterations() * depth);
}

BENCHMARK_CAPTURE(BM_Filter, shop, "");
BENCHMARK(BM_FilterDeepVariables)
    ->Name("BM_Filter/deep_variables")
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Restore, shop, "");
BENCHMARK_CAPTURE(BM_Parse, shop, "");
BENCHMARK_CAPTURE(BM_Merge, shop, "");

}  // namespace

BENCHMARK_MAIN();
