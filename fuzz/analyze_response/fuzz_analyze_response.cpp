// Response analysis of arbitrary body bytes against a fixed operation and
// schema: it must never crash or throw, counts never go negative, and a body
// that takes the validating parser counts exactly like the same body with an
// escape added (which takes the byte scanner).
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gql/analyze/analyze.h"
#include "gql/schema/schema_parser/parser.h"
#include "gql/toolkit/parser.h"

namespace {

namespace analyze = tarvo::gql::analyze;

constexpr std::string_view kSchema = R"(
interface Node { id: ID! }
union Result = User | Post
type Query { me: User users: [User!]! search: [Result] node(id: ID): Node n: Int }
type User implements Node { id: ID! name: String tags: [String] friends: [User] }
type Post implements Node { id: ID! title: String author: User }
)";

const std::string kQuery =
    "query Q { me { id name tags friends { id friends { name } } } people: users { id } "
    "search { ... on User { __typename name } ... on Post { title author { id } } } "
    "node(id: 1) { ... on Post { id } } n }";

struct Fixture {
  tarvo::schema::SchemaDocument schema;
  tarvo::gql::ast::Document operation;
  tarvo::controlplane::RateLimitProfile profile;
  Fixture() {
    if (tarvo::schema::Parse(tarvo::schema::Source{"fuzz", std::string(kSchema)}, schema)) {
      std::abort();
    }
    tarvo::gql::Report report;
    if (!tarvo::gql::ParseDocument(kQuery, operation, report)) std::abort();
    profile.CreditsPerType = tarvo::controlplane::RateLimitConfig{{"User", 1 << 30}, {"Post", -3}};
    profile.CreditsPerRootField = tarvo::controlplane::RateLimitConfig{{"users", 7}, {"me", 3}};
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Counts are never negative, and the keys come in strictly ascending byte
// order: look-ups in the tables rely on it.
template <class Counts>
bool wellFormed(const Counts& m) {
  std::string_view prev;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (v < 0) return false;
    if (!first && !(std::string_view(prev) < std::string_view(k))) return false;
    prev = k;
    first = false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto [got, err] = analyze::AnalyzeResponse("Q", f.operation, f.schema, body, &f.profile);
  check(!err);
  check(got.Metric.TypeCountTotal >= 0 && got.ErrorCount >= 0);
  check(wellFormed(got.Metric.TypeCounts) && wellFormed(got.Metric.FieldCounts) &&
        wellFormed(got.Metric.PathCounts));

  // A body without escapes that the validating parser accepts is counted on
  // its fast path; the same body with an escaped member in front goes through
  // the byte scanner. Both must count alike.
  const size_t open = body.find_first_not_of(" \t\r\n");
  if (body.find('\\') == std::string::npos && open != std::string::npos && body[open] == '{') {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    const size_t next = body.find_first_not_of(" \t\r\n", open + 1);
    if (!parser.parse(body).get(root) && next != std::string::npos && body[next] == '"') {
      std::string escaped = body;
      escaped.insert(open + 1, R"("pad":"\"",)");
      auto [slow, slowErr] =
          analyze::AnalyzeResponse("Q", f.operation, f.schema, escaped, &f.profile);
      check(slow == got);
    }
  }
  return 0;
}
