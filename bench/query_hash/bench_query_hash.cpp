// The allow-list hash of a typical shop query (22 fields, arguments, one
// variable): parse, map to an access document, print it compactly, MD5.
// BM_Parse/shop parses the same text alone, the peer figure for scale.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "gql/query/query_hash/query_hash.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace {

// Supplies the shop query text. BM_QueryHash and BM_Parse share the one copy that query() keeps,
// while BM_MD5 digests its own short literal, so the cost of the digest can be set against that of
// the whole hash. A file that cannot be opened throws instead of yielding an empty text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first call reads the file and later calls return the same string. It is never deleted, so
// the reference holds until the process ends.
const std::string& query() {
  static const std::string* q = new std::string(
      readFile(std::string(TARVO_SOURCE_DIR) + "/bench/query_hash/shop-query.graphql"));
  return *q;
}

void BM_QueryHash(benchmark::State& state, const char*) {
  const std::string& q = query();
  std::string hash;
  for (auto _ : state) {
    auto h = tarvo::query::HashQueryString(q);
    // Moved into a string outside the loop, so the last result survives for the length check
    // below.
    hash = std::move(h.Hash);
    benchmark::DoNotOptimize(hash.data());
  }
  // An MD5 digest has 16 bytes, which makes 32 hex digits; any other length fails the run.
  if (hash.size() != 32) state.SkipWithError("no hash");
}

void BM_Parse(benchmark::State& state, const char*) {
  const std::string& q = query();
  tarvo::gql::Parser parser;
  tarvo::gql::ast::Document doc;
  tarvo::gql::Report report;
  for (auto _ : state) {
    report.Reset();
    parser.Parse(q, doc, report);
    benchmark::DoNotOptimize(doc.rootNodes.data());
  }
}

void BM_MD5(benchmark::State& state, const char*) {
  const std::string text =
      "query { products { id price stock tags title } user { address { city country street } "
      "email friends { id name } id name orders { pageInfo { endCursor hasNextPage } "
      "totalCount } } }";
  for (auto _ : state) {
    auto h = tarvo::query::MD5Hex(text);
    benchmark::DoNotOptimize(h.data());
  }
}

BENCHMARK_CAPTURE(BM_QueryHash, shop, "");
BENCHMARK_CAPTURE(BM_Parse, shop, "");
BENCHMARK_CAPTURE(BM_MD5, shop, "");

}  // namespace

BENCHMARK_MAIN();
