/*
 * Tests the two measurements taken of a GraphQL operation: AnalyzeRequest walks the query against
 * a schema, and AnalyzeResponse counts what a JSON body returns for it. Queries go through parse
 * and are measured against the one schema from schemaDoc, mostly in tables of cases whose expected
 * counts are written out in full. Response cases usually go through the analyzeResponse helper,
 * which repeats each call with and without a kept key tree and demands equal results. Further
 * tests cover the key comparisons and CountMap that the result tables rest on, credit weights,
 * saturation, tracing times and trace logging.
 */
#include "gql/analyze/analyze.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "gql/analyze/internal.h"
#include "gql/schema/schema_parser/parser.h"
#include "gql/toolkit/parser.h"
#include "libs/json/json.h"
#include "libs/jsonw/errors.h"
#include "libs/jsonw/lookup.h"
#include "libs/log/log.h"

namespace tarvo::gql::analyze {
namespace {

// The expected tables below are tied to these types. Node and Result both lead to User and Post,
// which lets the cases tell the declared type of a field from the type named in a fragment.
constexpr std::string_view kSchema = R"(
schema { query: Query mutation: Mutation subscription: Subscription }
interface Node { id: ID! }
union Result = User | Post
type Query {
  a: A
  n: Int
  me: User
  users: [User!]!
  node(id: ID): Node
  search: [Result]
}
type A { b: B x: Int }
type B { c: Int }
type User implements Node { id: ID! name: String tags: [String] friends: [User] }
type Post implements Node { id: ID! title: String }
type Mutation { m1: Int m2: Int m3: Int }
type Subscription { s: Int }
)";

// Parsed on the first call and never freed, so the reference stays valid for every test in the
// program.
const schema::SchemaDocument& schemaDoc() {
  static const schema::SchemaDocument* doc = [] {
    auto* d = new schema::SchemaDocument();
    auto err = schema::Parse(schema::Source{"test", std::string(kSchema)}, *d);
    // EXPECT is used because ASSERT needs a function returning void, and this lambda returns the
    // document. The text of err is read only when the check fails.
    EXPECT_FALSE(err) << err->Text();
    return d;
  }();
  return *doc;
}

// The document's names are views into its source, so sources live as long as
// the test program.
ast::Document parse(const std::string& query) {
  // A deque leaves its elements in place when it grows at the end. In a vector, short strings
  // would move with their inline characters, and the views held by earlier documents would dangle.
  static std::deque<std::string> sources;
  const std::string& source = sources.emplace_back(query);
  ast::Document doc;
  Report report;
  // A syntax error marks the test as failed but the document is still returned, so the caller runs
  // on and may report further failures.
  EXPECT_TRUE(ParseDocument(source, doc, report)) << report.Text();
  return doc;
}

using Counts = TextMap<int32_t>;

// ---- request ----

struct RequestCase {
  const char* name;
  std::string query;
  // Needed only when the query holds several operations; with a single one the name is ignored, as
  // the case with "Z" shows.
  std::string operationName;
  RequestVisitorOutput want;
  // The internal errors of the report, compared as a whole list: their order and number count, and
  // empty means that none may be reported.
  std::vector<std::string> errors;
};

// The arguments are positional and several neighbours are plain integers, so swapping two still
// compiles. For "{ x: n y: n }" the numbers are 0 directives, depth 1, height 2, then 2 root
// queries, 0 root mutations and 2 aliases.
RequestVisitorOutput out(std::string name, std::string type, int32_t directives, int32_t depth,
                         int32_t height, CountMap types, CountMap paths, int32_t rootQ,
                         int32_t rootM, int32_t aliases) {
  return RequestVisitorOutput{std::move(name),  std::move(type),  directives, depth, height,
                              std::move(types), std::move(paths), rootQ,      rootM, aliases};
}

// Depth is the deepest field level and height the number of fields found in the schema. The query
// "{ a { nope1 x nope2 } n }" has depth 2 and height 2, for a and x: unknown fields still get a
// path entry but no height, and the walk ends before n. Types are counted by the declared type of
// fields that return objects, interfaces or unions.
TEST(AnalyzeRequest, Counts) {
  // An inline fragment adds one to the path of the field that holds it. In the interface case
  // query.node is 3, one for the field and one for each of its two fragments, while the depth
  // stays 3 through friends and name.
  const RequestCase cases[] = {
      {"nested fields",
       "{ a { b { c } } }",
       "",
       out("", "Query", 0, 3, 3, {{"A", 1}, {"B", 1}},
           {{"query", 1}, {"query.a", 1}, {"query.a.b", 1}, {"query.a.b.c", 1}}, 1, 0, 0),
       {}},
      {"paths come out in key order whatever the selection order",
       "{ n me { tags id friends { name } } a { x b { c } } }",
       "",
       out("", "Query", 0, 3, 10, {{"A", 1}, {"B", 1}, {"User", 2}},
           {{"query", 1},
            {"query.a", 1},
            {"query.a.b", 1},
            {"query.a.b.c", 1},
            {"query.a.x", 1},
            {"query.me", 1},
            {"query.me.friends", 1},
            {"query.me.friends.name", 1},
            {"query.me.id", 1},
            {"query.me.tags", 1},
            {"query.n", 1}},
           3, 0, 0),
       {}},
      {"aliases add up under the field's name",
       "{ x: n y: n }",
       "",
       out("", "Query", 0, 1, 2, {}, {{"query", 1}, {"query.n", 2}}, 2, 0, 2),
       {}},
      {"directives on fields only",
       "query Q @op { n @include(if: true) @skip(if: false) node(id: 1) { ... on User @x { id } } "
       "}",
       "",
       out("Q", "Query", 2, 2, 3, {{"Node", 1}},
           {{"query", 1}, {"query.n", 1}, {"query.node", 2}, {"query.node.id", 1}}, 2, 0, 0),
       {}},
      {"second of two operations by name",
       "query A { n } query B { a { x } }",
       "B",
       out("B", "Query", 0, 2, 2, {{"A", 1}}, {{"query", 1}, {"query.a", 1}, {"query.a.x", 1}}, 1,
           0, 0),
       {}},
      {"a single operation ignores the name",
       "query A { n }",
       "Z",
       out("A", "Query", 0, 1, 1, {}, {{"query", 1}, {"query.n", 1}}, 1, 0, 0),
       {}},
      {"mutation root fields",
       "mutation { m1 m2 m3 }",
       "",
       out("", "Mutation", 0, 1, 3, {},
           {{"mutation", 1}, {"mutation.m1", 1}, {"mutation.m2", 1}, {"mutation.m3", 1}}, 0, 3, 0),
       {}},
      {"subscription counts no root field",
       "subscription S { s }",
       "",
       out("S", "Subscription", 0, 1, 1, {}, {{"subscription", 1}, {"subscription.s", 1}}, 0, 0, 0),
       {}},
      {"__typename is a field",
       "{ me { __typename name } }",
       "",
       out("", "Query", 0, 2, 3, {{"User", 1}},
           {{"query", 1}, {"query.me", 1}, {"query.me.__typename", 1}, {"query.me.name", 1}}, 1, 0,
           0),
       {}},
      // Type conditions are no extra nesting: the fragments' fields count at
      // the level of the selection set holding them, and later siblings at
      // their own level again.
      {"fragments on an interface",
       "{ node(id: 1) { ... on User { friends { name } } ... on Post { title } } me { name } }",
       "",
       out("", "Query", 0, 3, 6, {{"Node", 1}, {"User", 2}},
           {{"query", 1},
            {"query.node", 3},
            {"query.node.friends", 1},
            {"query.node.friends.name", 1},
            {"query.node.title", 1},
            {"query.me", 1},
            {"query.me.name", 1}},
           2, 0, 0),
       {}},
      {"unknown root field",
       "{ unknown }",
       "",
       out("", "Query", 0, 1, 0, {}, {{"query", 1}, {"query.unknown", 1}}, 0, 0, 0),
       {"field 'unknown' is not found in schema on type 'Query'"}},
      {"siblings in a nested set still visited, later root fields not",
       "{ a { nope1 x nope2 } n }",
       "",
       out("", "Query", 0, 2, 2, {{"A", 1}},
           {{"query", 1},
            {"query.a", 1},
            {"query.a.nope1", 1},
            {"query.a.x", 1},
            {"query.a.nope2", 1}},
           1, 0, 0),
       {"field 'nope1' is not found in schema on type 'A'",
        "field 'nope2' is not found in schema on type 'A'"}},
      // A root field whose subtree fails still counts as a root field; the
      // walk ends after it.
      {"an unknown root field ends the walk",
       "{ unknown n }",
       "",
       out("", "Query", 0, 1, 0, {}, {{"query", 1}, {"query.unknown", 1}}, 0, 0, 0),
       {"field 'unknown' is not found in schema on type 'Query'"}},
      // Fields of an interface, and __typename on interfaces and unions, are
      // measured like any other: a valid query must not fail analysis.
      {"field directly on an interface",
       "{ node(id: 1) { id __typename } }",
       "",
       out("", "Query", 0, 2, 3, {{"Node", 1}},
           {{"query", 1}, {"query.node", 1}, {"query.node.id", 1}, {"query.node.__typename", 1}}, 1,
           0, 0),
       {}},
      {"__typename directly on a union",
       "{ search { __typename } }",
       "",
       out("", "Query", 0, 2, 2, {{"Result", 1}},
           {{"query", 1}, {"query.search", 1}, {"query.search.__typename", 1}}, 1, 0, 0),
       {}},
      {"field an interface does not declare",
       "{ node(id: 1) { nope } }",
       "",
       out("", "Query", 0, 2, 1, {{"Node", 1}},
           {{"query", 1}, {"query.node", 1}, {"query.node.nope", 1}}, 1, 0, 0),
       {"field 'nope' is not found in schema on type 'Node'"}},
      {"__type is not in the schema document",
       "{ __type(name: \"User\") { name } }",
       "",
       out("", "Query", 0, 1, 0, {}, {{"query", 1}, {"query.__type", 1}}, 0, 0, 0),
       {"field '__type' is not found in schema on type 'Query'"}},
      {"several operations, none named: nothing is walked",
       "query A { n } query B { a { x } }",
       "C",
       out("", "", 0, 0, 0, {}, {}, 0, 0, 0),
       {"operation 'C' is not found in document"}},
      {"several operations, no name: nothing is walked",
       "query A { n } query B { a { x } }",
       "",
       out("", "", 0, 0, 0, {}, {}, 0, 0, 0),
       {"document holds several operations and no operation name selects one"}},
      {"spread left in place",
       "{ me { ...F } } fragment F on User { id }",
       "",
       out("", "Query", 0, 2, 1, {{"User", 1}}, {{"query", 1}, {"query.me", 1}}, 1, 0, 0),
       {"fragment spread 'F' is not inlined"}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op = parse(c.query);
    Report report;
    RequestVisitorOutput got = AnalyzeRequest(c.operationName, op, schemaDoc(), &report);
    // Errors and counts are checked together because a failing query still yields the numbers
    // gathered up to the failure.
    EXPECT_EQ(report.internalErrors, c.errors);
    // Problems with the query or the operation name are reported as internal errors, so this list
    // stays empty in every case.
    EXPECT_TRUE(report.externalErrors.empty());
    EXPECT_EQ(got.OperationName, c.want.OperationName);
    EXPECT_EQ(got.OperationType, c.want.OperationType);
    EXPECT_EQ(got.DirectiveCount, c.want.DirectiveCount);
    EXPECT_EQ(got.Depth, c.want.Depth);
    EXPECT_EQ(got.Height, c.want.Height);
    EXPECT_EQ(got.TypeCounts, c.want.TypeCounts);
    EXPECT_EQ(got.PathCounts, c.want.PathCounts);
    EXPECT_EQ(got.RootLevelQueries, c.want.RootLevelQueries);
    EXPECT_EQ(got.RootLevelMutations, c.want.RootLevelMutations);
    EXPECT_EQ(got.AliasesCount, c.want.AliasesCount);
  }
}

// The result table: look-up needs the key order, and copies must own their
// keys.
// The word-at-a-time key comparisons must agree with the byte comparisons of
// std::string_view on every length around the word size, on keys that share
// prefixes, and on bytes with the high bit set or zero.
TEST(KeyComparison, AgreesWithStringView) {
  // The last two keys are built with an explicit length, since a constructor taking only the
  // literal would stop at the zero byte and turn both into "ab".
  std::vector<std::string> keys = {"",
                                   "a",
                                   "ab",
                                   "query",
                                   "query.me",
                                   "query.me.",
                                   "query.me.id",
                                   "query.me.idx",
                                   "Customer:id",
                                   "Customer:idz",
                                   std::string("ab\0", 3),
                                   std::string("ab\0c", 4)};
  // The seed is fixed and the unsigned arithmetic wraps in a defined way, so each run tests the
  // same keys and a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const char alphabet[] = {'a', 'b', '.', '\0', '\xff', 'z'};
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 19, which covers keys shorter than one eight-byte word, keys of
    // exactly one or two words, and keys with a few bytes left over.
    std::string k(next() % 20, 'a');
    // The shift takes higher bits because the low bits of such a generator repeat quickly. The
    // alphabet is an array of six characters without a terminator, so sizeof gives the right
    // modulus.
    for (char& c : k) c = alphabet[(next() >> 16) % sizeof alphabet];
    keys.push_back(k);
    // A near twin: the same key with one byte changed or one byte added.
    std::string twin = k;
    // The empty key must take the other branch, because there is no byte to change and the
    // remainder by its size would divide by zero.
    if (!twin.empty() && next() % 2) {
      // Flipping the lowest bit always gives a different byte, for example '.' becomes '/', so the
      // twin has the same length but is never equal.
      twin[(next() >> 8) % twin.size()] ^= 1;
    } else {
      twin += 'a';
    }
    keys.push_back(twin);
  }
  // Only the sign of a three-way comparison has a meaning, so both results are reduced to -1, 0 or
  // 1 before they are compared; -7 becomes 0 - 1 = -1.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // Every key meets every key, itself included and in both orders. That is 12 fixed and 600
  // generated keys, or 612 * 612 pairs.
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const std::string_view x(a), y(b);
      ASSERT_EQ(internal::sameKey(x, y), x == y) << a << " / " << b;
      // string_view orders bytes as unsigned, so '\xff' sorts after 'z' and a zero byte before
      // both. A comparison on signed characters would fail here.
      ASSERT_EQ(sign(internal::compareKeys(x, y)), sign(x.compare(y))) << a << " / " << b;
      ASSERT_EQ(schema::NameLess::less(x, y), x < y) << a << " / " << b;
    }
  }
}

TEST(CountMap, OrderLookupAndOwnership) {
  // The entries are given out of order on purpose of the check below: iteration must yield them
  // sorted by key, with a prefix before its longer forms.
  CountMap m{{"query.b", 1}, {"query", 1}, {"query.a", 2}};
  // Adding to a key that exists sums the counts, here 2 + 3 = 5, instead of making a second entry.
  m.Add("query.a", 3);
  m.Add("query.ab", 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "query.a", "query.ab", "query.b"}));
  ASSERT_NE(m.find("query.a"), m.end());
  EXPECT_EQ(m.find("query.a")->second, 5);
  EXPECT_EQ(m.find("query.c"), m.end());
  // The count was 1, so the sum would pass the 32-bit range; it stays at the maximum instead of
  // wrapping to a negative number.
  m.Add("query", INT32_MAX);
  EXPECT_EQ(m.count("query"), INT32_MAX);

  // Declared outside the block so that it outlives the key string and the table it is copied from.
  CountMap copy;
  {
    std::string key = "query.user.name";
    CountMap built;
    built.Reserve(1, 4);  // too small: the keys move to a larger buffer
    // AppendSorted takes keys in ascending order, and "query" sorts before "query.user.name". Keys
    // in any order go through Add.
    built.AppendSorted("query", 1);
    built.AppendSorted(key, 2);
    // Overwrites the characters in place at the same length. A table holding only a view of key
    // would now show '#' signs in the comparisons below.
    key.assign(key.size(), '#');
    copy = built;
    CountMap moved(std::move(built));
    EXPECT_TRUE(built.empty());
    built.Add("x", 1);  // a moved-from table is usable again
    EXPECT_EQ(built.count("x"), 1);
    EXPECT_EQ(moved, copy);
  }
  // By now built, moved and key are destroyed, so equality here shows that the copy has its own
  // characters.
  EXPECT_EQ(copy, (CountMap{{"query", 1}, {"query.user.name", 2}}));
  EXPECT_NE(copy, (CountMap{{"query", 1}}));
}

// The report is optional. Without one the unknown field goes unrecorded, but the walk must still
// end normally and return its numbers.
TEST(AnalyzeRequest, WithoutReportStillMeasures) {
  ast::Document op = parse("{ unknown }");
  RequestVisitorOutput got = AnalyzeRequest("", op, schemaDoc(), nullptr);
  EXPECT_EQ(got.RootLevelQueries, 0);
  ast::Document ok = parse("{ a { x } }");
  EXPECT_EQ(AnalyzeRequest("", ok, schemaDoc(), nullptr).Depth, 2);
}

// The whole text is compared, so the order of the members is part of what is checked. The aliased
// field b appears under its real name as query.a and shows up only in AliasesCount.
TEST(AnalyzeRequest, JSONForm) {
  ast::Document op = parse("query Q { b: a { x } }");
  std::string s;
  json::Writer w(s);
  AppendJSON(w, AnalyzeRequest("", op, schemaDoc(), nullptr));
  EXPECT_EQ(s, R"({"OperationName":"Q","OperationType":"Query","DirectiveCount":0,"Depth":2,)"
               R"("Height":2,"TypeCounts":{"A":1},"PathCounts":{"query":1,"query.a":1,)"
               R"("query.a.x":1},"RootLevelQueries":1,"RootLevelMutations":0,"AliasesCount":1})");
}

// ---- response ----

struct ResponseCase {
  const char* name;
  std::string query;
  std::string body;
  controlplane::GQLMetric want;
  // An errors member that is present but holds nothing countable, such as [], null or [{},{}],
  // still gives 1; two errors with messages give 2. Zero is for bodies without that member or that
  // are not JSON.
  int32_t errors = 0;
};

// Leaves PathTime and FieldTime as they are by default, so the expected metrics built here carry
// no tracing times.
controlplane::GQLMetric metric(int32_t total, CountMap types, CountMap fields, CountMap paths) {
  controlplane::GQLMetric m;
  m.TypeCountTotal = total;
  m.TypeCounts = std::move(types);
  m.FieldCounts = std::move(fields);
  m.PathCounts = std::move(paths);
  return m;
}

// Response analysis as post-processing runs it, with the operation named by
// its text so that its key tree is kept, and without, which builds the tree
// for the one call. Each case runs three ways that must agree: without a
// text, with a text not seen before (the tree is built and kept) and with
// the same text again (the kept tree answers). The text here is the query's
// source; a fresh schema number for every call makes the first use cold.
std::pair<ResponseVisitorOutput, Error> analyzeResponse(
    std::string_view name, const ast::Document& op, std::string_view body,
    const controlplane::RateLimitProfile* profile) {
  // Shared by all tests and counted up from 1001, which keeps clear of the small schema numbers
  // that other tests here choose for their own kept trees.
  static uint64_t schemaNumber = 1000;
  // The text is the same for every query, so the number alone keeps one call's tree from answering
  // for another. Both rounds of the loop use this one key: the first builds the tree and the
  // second finds it.
  const OperationText known{"operation", ++schemaNumber};
  auto plain = AnalyzeResponse(name, op, schemaDoc(), body, profile);
  for (const char* way : {"kept tree built", "kept tree reused"}) {
    SCOPED_TRACE(way);
    auto kept = AnalyzeResponse(name, op, schemaDoc(), body, profile, &known);
    // Comparing the JSON form covers the counts and gives a readable difference when they
    // disagree.
    EXPECT_EQ(controlplane::MarshalJSON(kept.first.Metric),
              controlplane::MarshalJSON(plain.first.Metric));
    EXPECT_EQ(kept.first.ErrorCount, plain.first.ErrorCount);
    EXPECT_EQ(kept.first.NoErrorsMember, plain.first.NoErrorsMember);
    EXPECT_FALSE(kept.second);
  }
  // The caller needs to check only this result, as the kept-tree results have just been compared
  // with it.
  return plain;
}

// The total is the sum of objects seen: two users under one Query give 3. Each object in a list
// adds to its field, but a list of scalars counts once, so three tags give 1. In the union case
// the three objects count as Result, the declared type, while their fields are filed under User
// and Post.
TEST(AnalyzeResponse, DataPass) {
  const ResponseCase cases[] = {
      {"list of objects, no profile", "{ users { id } }",
       R"({"data":{"users":[{"id":"1"},{"id":"2"}]}})",
       metric(3, {{"User", 2}, {"Query", 1}}, {{"Query:users", 2}, {"User:id", 2}},
              {{"query", 1}, {"query.users", 2}, {"query.users.id", 2}})},
      {"aliases answer under their own keys", "{ x: me { y: name } }",
       R"({"data":{"x":{"y":"Ann"}}})",
       metric(2, {{"User", 1}, {"Query", 1}}, {{"Query:me", 1}, {"User:name", 1}},
              {{"query", 1}, {"query.me", 1}, {"query.me.name", 1}})},
      {"a list of scalars counts once", "{ me { tags } }",
       R"({"data":{"me":{"tags":["a","b","c"]}}})",
       metric(2, {{"User", 1}, {"Query", 1}}, {{"Query:me", 1}, {"User:tags", 1}},
              {{"query", 1}, {"query.me", 1}, {"query.me.tags", 1}})},
      {"members of union fragments", "{ search { ... on User { name } ... on Post { title } } }",
       R"({"data":{"search":[{"name":"a"},{"title":"b"},{"name":"c"}]}})",
       metric(4, {{"Result", 3}, {"Query", 1}},
              {{"Query:search", 3}, {"User:name", 2}, {"Post:title", 1}},
              {{"query", 1},
               {"query.search", 3},
               {"query.search.name", 2},
               {"query.search.title", 1}})},
      {"empty objects in a list are one run of one key", "{ users { id } }",
       R"({"data":{"users":[{},{}]}})",
       metric(2, {{"User", 1}, {"Query", 1}}, {{"Query:users", 1}},
              {{"query", 1}, {"query.users", 1}})},
      {"values outside data and unknown keys are ignored", "{ n }",
       R"({"data":{"n":1,"other":2},"extensions":{"n":3}})",
       metric(1, {{"Query", 1}}, {{"Query:n", 1}}, {{"query", 1}, {"query.n", 1}})},
      // Keys are compared whole: a key holding a dot is not a path.
      {"a dotted key is one key", "{ me { id } }", R"({"data":{"me.id":"1","me":{"id":"2"}}})",
       metric(2, {{"User", 1}, {"Query", 1}}, {{"Query:me", 1}, {"User:id", 1}},
              {{"query", 1}, {"query.me", 1}, {"query.me.id", 1}})},
      // Every kind of scalar; a text that looks like a list counts as one.
      {"scalars of every kind", "{ users { id name tags } }",
       R"({"data":{"users":[{"id":1.5,"name":null,"tags":[true,false,18446744073709551615,"[x]",-3]},)"
       R"({"id":"[1]","name":"x","tags":[[],[1,[2]]]}]}})",
       metric(3, {{"User", 2}, {"Query", 1}},
              {{"Query:users", 2}, {"User:id", 1}, {"User:name", 2}, {"User:tags", 1}},
              {{"query", 1},
               {"query.users", 2},
               {"query.users.id", 1},
               {"query.users.name", 2},
               {"query.users.tags", 1}})},
      {"members out of selection order", "{ me { id name } }",
       R"({"data":{"me":{"name":"a","id":"1"}}})",
       metric(2, {{"User", 1}, {"Query", 1}}, {{"Query:me", 1}, {"User:id", 1}, {"User:name", 1}},
              {{"query", 1}, {"query.me", 1}, {"query.me.id", 1}, {"query.me.name", 1}})},
      {"two errors", "{ n }", R"({"errors":[{"message":"a"},{"message":"b"}]})", {}, 2},
      {"empty errors list", "{ n }", R"({"errors":[]})", {}, 1},
      {"null errors", "{ n }", R"({"errors":null})", {}, 1},
      {"two empty error objects", "{ n }", R"({"errors":[{},{}]})", {}, 1},
      {"not JSON at all", "{ n }", "<html>", {}, 0},
      {"second operation by name", "query A { me { id } } query B { n }", R"({"data":{"n":1}})",
       metric(1, {{"Query", 1}}, {{"Query:n", 1}}, {{"query", 1}, {"query.n", 1}})},
      {"several operations, none named: only errors count",
       "query A { n } query B { n }",
       R"({"data":{"n":1},"errors":[{"message":"x"}]})",
       {},
       1},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op = parse(c.query);
    // No document here has an operation "C", so it has no effect on single operations and selects
    // nothing among several. The string_view makes this a comparison of characters; two plain
    // pointers would compare addresses.
    const std::string_view name =
        c.name == std::string_view("second operation by name") ? "B" : "C";
    // Bodies with an escape take the byte scanner; without, the validating
    // parser. Both must count alike. The second body yields the keys of the
    // first, so its tables are put in order by the order remembered from the
    // first instead of by sorting: both ways must give the same tables.
    std::string escaped = c.body;
    // Inserts the extra member right after the opening brace, so {"data":... becomes
    // {"pad":"\"","data":.... The body that is not JSON has no brace and is used unchanged in both
    // rounds.
    if (!escaped.empty() && escaped[0] == '{') escaped.insert(1, R"("pad":"\"",)");
    for (const std::string& body : {c.body, escaped}) {
      SCOPED_TRACE(body);
      auto [got, err] = analyzeResponse(name, op, body, nullptr);
      // Even a body that is not JSON gives no error here, only empty metrics.
      EXPECT_FALSE(err);
      EXPECT_EQ(got.Metric, c.want);
      EXPECT_EQ(got.ErrorCount, c.errors);
    }
  }
}

// Post-processing skips the search for server errors when analysis says the
// body has no top-level "errors" member; the claim must never hide errors a
// lookup of the raw body finds, and is made only for bodies read whole.
TEST(AnalyzeResponse, NoErrorsMemberOnlyWhenThereIsNone) {
  struct Case {
    const char* body;
    // True only if the analysis must claim that the body has no top-level errors member. False is
    // the cautious answer, which leaves the search to the caller.
    bool none;
  };
  const Case cases[] = {
      {R"({"data":{"n":1}})", true},
      {R"({"data":{"n":1},"errors":[{"message":"x"}]})", false},
      {R"({"errors":[{"message":"x"}],"data":null})", false},
      {R"({"data":{"n":1},"errors":null})", false},
      {R"({"data":{"n":1},"errors":[]})", false},
      {R"({"data":{"errors":[1]},"extensions":{"errors":[2]}})", true},
      // Not an object: no claim is needed to be safe, and none is made.
      {R"([{"errors":[1]}])", false},
      // Escaped bytes: read by the scanner, no claim.
      {R"({"data":{"n":1},"pad":"""})", false},
      {R"({"data":{"n":1},"errors":[{"message":"x"}]})", false},
  };
  const ast::Document op = parse("{ n }");
  const std::string_view errorsKey[] = {"errors"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [got, err] = analyzeResponse("", op, c.body, nullptr);
    EXPECT_FALSE(err);
    EXPECT_EQ(got.NoErrorsMember, c.none);
    // A claim is checked against the raw lookup, which must fail with exactly "key path not
    // found". Any other error would mean the body could not be searched, which proves nothing
    // about the member.
    if (got.NoErrorsMember) {
      auto found = jsonw::get(c.body, errorsKey);
      ASSERT_FALSE(found.ok());
      EXPECT_TRUE(found.error().Is(jsonw::ErrKeyPathNotFound));
    }
  }
}

// One selection set with many response keys: each value's key is found
// among its siblings whatever their number and whatever order the server
// answers in, through the validating parser and the byte scanner alike.
TEST(AnalyzeResponse, ManyKeysInOneSet) {
  // The sizes step closely through 7 to 10 and then jump to 64 and 3000, so that both small and
  // large sibling sets are looked up.
  for (int n : {7, 8, 9, 10, 64, 3000}) {
    SCOPED_TRACE(n);
    std::string query = "{ ";
    std::vector<std::string> members;
    for (int i = 0; i < n; ++i) {
      const std::string k = std::to_string(i);
      // Each round adds two response keys, so n = 7 selects a0 to a6 and u0 to u6, fourteen keys
      // in one set.
      query += "a" + k + ": n u" + k + ": me { id } ";
      members.push_back(R"("a)" + k + R"(":1)");
      members.push_back(R"("u)" + k + R"(":{"id":")" + k + R"("})");
    }
    // A key selected twice answers once; a key not selected is ignored.
    query += "a0: n }";
    members.push_back(R"("zz":{"id":"x"})");
    const ast::Document op = parse(query);
    // The total is one Query plus n users, so 8 for n = 7. Query:n stays at n although a0 is
    // selected twice, and zz adds nothing.
    const controlplane::GQLMetric want = metric(
        n + 1, {{"Query", 1}, {"User", n}}, {{"Query:me", n}, {"Query:n", n}, {"User:id", n}},
        {{"query", 1}, {"query.me", n}, {"query.me.id", n}, {"query.n", n}});
    // The second order is the exact reverse, so zz comes first and every known key arrives
    // opposite to the selection.
    std::vector<std::string> orders[2] = {members, {members.rbegin(), members.rend()}};
    for (const std::vector<std::string>& order : orders) {
      std::string body = R"({"data":{)";
      for (size_t i = 0; i < order.size(); ++i) body += (i ? "," : "") + order[i];
      body += "}}";
      std::string escaped = body;
      // The escaped quote sends the same members through the byte scanner, which must count them
      // exactly as the parser does.
      escaped.insert(1, R"("pad":"\"",)");
      for (const std::string& b : {body, escaped}) {
        auto [got, err] = analyzeResponse("", op, b, nullptr);
        EXPECT_FALSE(err);
        EXPECT_EQ(controlplane::MarshalJSON(got.Metric), controlplane::MarshalJSON(want));
      }
    }
  }
}

// The first table is keyed by type name and the second by the name of the root field alone,
// without its parent type.
controlplane::RateLimitProfile profile(Counts perType, Counts perRootField) {
  controlplane::RateLimitProfile p;
  p.CreditsPerType = std::move(perType);
  p.CreditsPerRootField = std::move(perRootField);
  return p;
}

// An object costs the weight of its type, 1 if none is given, times the multiplier of the root
// field that returned it. Two users at weight 5 under a multiplier of 10 give 1 + 2 * 5 * 10 =
// 101, the 1 being Query. The multiplier for friends has no effect inside me, so that case is 1 +
// 3 + 1.
TEST(AnalyzeResponse, Credits) {
  struct Case {
    const char* name;
    std::string query;
    std::string body;
    controlplane::RateLimitProfile profile;
    int32_t want;
  };
  const std::string twoUsers = R"({"data":{"users":[{"id":"1"},{"id":"2"}]}})";
  const std::string threeUsers = R"({"data":{"users":[{"id":"1"},{"id":"2"},{"id":"3"}]}})";
  // The last three cases pass the 32-bit range in different places: in one product, in the sum 1 +
  // 3 * 2^30, and in products of 2^40 that are then added up. Each must end at the maximum and
  // stay there.
  const Case cases[] = {
      {"type weight and root multiplier", "{ users { id } }", twoUsers,
       profile({{"User", 5}}, {{"users", 10}}), 101},
      {"multiplier only on root fields", "{ me { friends { id } } }",
       R"({"data":{"me":{"friends":[{"id":"1"}]}}})", profile({}, {{"friends", 10}, {"me", 3}}),
       1 + 3 + 1},
      {"root type weight", "{ n }", R"({"data":{"n":1}})", profile({{"Query", 7}}, {}), 7},
      {"zero weight", "{ users { id } }", twoUsers, profile({{"User", 0}}, {}), 1},
      {"negative type weight counts as zero", "{ users { id } }", twoUsers,
       profile({{"User", -5}, {"Query", -1}}, {}), 0},
      {"negative multiplier counts as zero", "{ users { id } }", twoUsers,
       profile({{"User", 5}}, {{"users", -10}}), 1},
      {"product beyond 32 bits saturates", "{ users { id } }", twoUsers,
       profile({{"User", INT32_MAX}}, {{"users", 10}}), INT32_MAX},
      {"sum beyond 32 bits saturates", "{ users { id } }", threeUsers,
       profile({{"User", 1 << 30}}, {}), INT32_MAX},
      {"saturated product stays saturated with more objects", "{ users { id } }", threeUsers,
       profile({{"User", 1 << 20}}, {{"users", 1 << 20}}), INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op = parse(c.query);
    auto [got, err] = analyzeResponse("", op, c.body, &c.profile);
    EXPECT_EQ(got.Metric.TypeCountTotal, c.want);
  }
}

// The pairs sit on both sides of the limit: 46340 squared is 2147395600 and fits, while 46341
// squared is 2147488281 and does not. The product of -65536 and 65536 is -2^32, whose low 32 bits
// are zero, so a wrapped result would look like a harmless 0.
TEST(AnalyzeResponse, CountsSaturate) {
  EXPECT_EQ(SaturatingAdd(INT32_MAX, 1), INT32_MAX);
  EXPECT_EQ(SaturatingAdd(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(SaturatingAdd(-5, 3), -2);
  EXPECT_EQ(SaturatingMul(INT32_MAX, 2), INT32_MAX);
  EXPECT_EQ(SaturatingMul(INT32_MIN, 2), INT32_MIN);
  // The exact result is 2^31, one more than the largest 32-bit value, so even a plain change of
  // sign has to saturate.
  EXPECT_EQ(SaturatingMul(INT32_MIN, -1), INT32_MAX);
  EXPECT_EQ(SaturatingMul(-65536, 65536), INT32_MIN);
  EXPECT_EQ(SaturatingMul(46341, 46341), INT32_MAX);
  EXPECT_EQ(SaturatingMul(46340, 46340), 46340 * 46340);
}

// Where AnalyzeRequest notes such a field in its report, AnalyzeResponse throws. The body has no
// members inside data, so the exception comes from the query and the schema, not from a value in
// the response.
TEST(AnalyzeResponse, MissingFieldThrows) {
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  };
  const Case cases[] = {
      {"unknown field", "{ me { nope } }", "not found"},
      {"field an interface does not declare", "{ node(id: 1) { nope } }", "not found"},
      {"spread left in place", "{ me { ...F } } fragment F on User { id }",
       "fragment spread 'F' is not inlined"},
  };
  // Named by a text, a failed build keeps nothing: the second call fails too.
  const OperationText known{"operation", 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op = parse(c.query);
    // The cast gives the list a single element type, which the loop needs to deduce it. The
    // text-less call comes first, then the same key twice.
    for (const OperationText* text : {(const OperationText*)nullptr, &known, &known}) {
      try {
        AnalyzeResponse("", op, schemaDoc(), R"({"data":{}})", nullptr, text);
        // Reached only if the call returned normally; the failure is recorded and the remaining
        // calls still run.
        ADD_FAILURE() << "no exception";
      } catch (const AnalyzeError& e) {
        EXPECT_EQ(std::string(e.what()), c.want);
      }
    }
  }
}

// A kept tree answers only for the same text, operation name and schema
// number; any other takes a tree of its own.
TEST(AnalyzeResponse, KeptTreesAnswerOnlyTheirOwnKey) {
  const ast::Document two = parse("query A { me { id } } query B { n }");
  const ast::Document other = parse("{ users { id } }");
  // The body answers every root field used by the three operations, so the resulting paths show
  // which tree was applied and not merely what the server sent.
  const std::string body = R"({"data":{"me":{"id":"1"},"n":2,"users":[{"id":"3"}]}})";
  auto paths = [&](const ast::Document& op, std::string_view name, const OperationText& known) {
    return AnalyzeResponse(name, op, schemaDoc(), body, nullptr, &known).first.Metric.PathCounts;
  };
  const CountMap a{{"query", 1}, {"query.me", 1}, {"query.me.id", 1}};
  const CountMap b{{"query", 1}, {"query.n", 1}};
  const CountMap users{{"query", 1}, {"query.users", 1}, {"query.users.id", 1}};
  // The next calls change one part of the key at a time: first the operation name, then the text,
  // then the schema number. A key that left out any of them would return the paths of an earlier
  // call.
  EXPECT_EQ(paths(two, "A", {"text", 7}), a);
  EXPECT_EQ(paths(two, "B", {"text", 7}), b);
  EXPECT_EQ(paths(other, "", {"text 2", 7}), users);
  EXPECT_EQ(paths(other, "", {"text", 8}), users);
  // Back to the first keys, each still answered by its own tree.
  EXPECT_EQ(paths(two, "A", {"text", 7}), a);
  EXPECT_EQ(paths(two, "B", {"text", 7}), b);
  // More keys than a thread keeps: the oldest are built again, alike.
  for (uint64_t n = 100; n < 110; ++n) {
    // Odd numbers run operation A and even ones B, so neighbouring keys expect different paths and
    // a mix-up between them shows.
    EXPECT_EQ(paths(two, n % 2 ? "A" : "B", {"text", n}), n % 2 ? a : b);
  }
  // Ten other keys have been used since the last call with this one. Whether its tree was still
  // kept or had to be built again, the answer must be the same.
  EXPECT_EQ(paths(two, "A", {"text", 7}), a);
}

// A kept tree owns the names it holds: the request's document and text are
// gone by the next request.
TEST(AnalyzeResponse, KeptTreesOwnTheirNames) {
  const OperationText known{"{ x: me { y: name } }", 42};
  const std::string body = R"({"data":{"x":{"y":"Ann"}}})";
  const CountMap fields{{"Query:me", 1}, {"User:name", 1}};
  {
    // A separate copy of the text that belongs to this block, so that the document's names point
    // into memory the test can spoil.
    std::string source(known.printed);
    ast::Document doc;
    Report report;
    ASSERT_TRUE(ParseDocument(source, doc, report)) << report.Text();
    EXPECT_EQ(AnalyzeResponse("", doc, schemaDoc(), body, nullptr, &known).first.Metric.FieldCounts,
              fields);
    // Overwrites the characters before the string is destroyed, so a tree that had kept views into
    // it would give wrong names instead of perhaps still reading the old ones.
    source.assign(source.size(), '#');
  }
  const ast::Document again = parse(std::string(known.printed));
  // The same key as before, so the tree built in the block above answers, after the document it
  // was built from is gone.
  EXPECT_EQ(AnalyzeResponse("", again, schemaDoc(), body, nullptr, &known).first.Metric.FieldCounts,
            fields);
}

// The overall duration is filed under the operation's root path and each resolver's under its path
// without list indexes. The two id resolvers, 10 and 21, meet at query.users.id and give 31 / 2 =
// 15 in whole numbers.
TEST(AnalyzeResponse, Tracing) {
  struct Case {
    const char* name;
    std::string extensions;  // the member text after "extensions":
    TextMap<int64_t> path;
    TextMap<int64_t> field;
  };
  // A fragment to be spliced in after the duration member. It closes its own object, and the "}}"
  // added by the cases closes tracing and extensions.
  const std::string resolvers =
      R"("execution":{"resolvers":[)"
      R"({"path":["users"],"parentType":"Query","fieldName":"users","duration":100},)"
      R"({"path":["users",0,"id"],"parentType":"User","fieldName":"id","duration":10},)"
      R"({"path":["users",1,"id"],"parentType":"User","fieldName":"id","duration":21}]})";
  // Tracing is taken whole or not at all: a resolver duration of 1.5 also discards the valid total
  // of 5 beside it.
  const Case cases[] = {
      {"resolver times averaged pairwise",
       R"({"tracing":{"version":1,"duration":1000,)" + resolvers + "}}",
       {{"query", 1000}, {"query.users", 100}, {"query.users.id", 15}},
       {{"Query:users", 100}, {"User:id", 15}}},
      {"no resolvers", R"({"tracing":{"duration":7}})", {{"query", 7}}, {}},
      {"keys match regardless of case", R"({"Tracing":{"Duration":7}})", {{"query", 7}}, {}},
      {"escaped key", R"({"tr\u0061cing":{"duration":7}})", {{"query", 7}}, {}},
      {"no tracing", R"({"other":1})", {}, {}},
      {"null tracing", R"({"tracing":null})", {}, {}},
      {"malformed tracing is no tracing",
       R"({"tracing":{"duration":"long",)" + resolvers + "}}",
       {},
       {}},
      {"malformed resolver is no tracing",
       R"({"tracing":{"duration":5,"execution":{"resolvers":[{"duration":1.5}]}}})",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op = parse("{ users { id } }");
    const std::string body =
        R"({"data":{"users":[{"id":"1"},{"id":"2"}]},"extensions":)" + c.extensions + "}";
    auto [got, err] = analyzeResponse("", op, body, nullptr);
    EXPECT_EQ(got.Metric.PathTime, c.path);
    EXPECT_EQ(got.Metric.FieldTime, c.field);
    // One Query and two users in every case, so missing or malformed tracing must leave the counts
    // of the data untouched.
    EXPECT_EQ(got.Metric.TypeCountTotal, 3);
  }
}

TEST(AnalyzeResponse, TracingOnABodyThatDoesNotDecode) {
  ast::Document op = parse("{ n }");
  // The body lacks its last closing brace. The data read before that point is still counted, but
  // no times are taken, although the tracing object itself is complete.
  auto [got, err] = analyzeResponse(
      "", op, R"({"data":{"n":1},"extensions":{"tracing":{"duration":7}})", nullptr);
  EXPECT_TRUE(got.Metric.PathTime.empty());
  EXPECT_EQ(got.Metric.PathCounts, (CountMap{{"query", 1}, {"query.n", 1}}));
}

// With trace logging on, both walks describe their steps; the counts do not
// change.
TEST(Analyze, TraceLogging) {
  std::vector<std::string> lines;
  // The sink holds a reference to lines and is shared by the whole program, so it has to be taken
  // out again before this test returns.
  log::SetSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  // Remembered so that later tests run at the level they would have had without this one.
  const log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Trace);
  ast::Document op = parse("{ users { id } }");
  RequestVisitorOutput req = AnalyzeRequest("", op, schemaDoc(), nullptr);
  auto [resp, err] =
      AnalyzeResponse("", op, schemaDoc(), R"({"data":{"users":[{"id":"1"}]}})", nullptr);
  // Level and sink are put back before the checks, so nothing logged from here on reaches lines.
  log::SetLevel(before);
  log::SetSink(nullptr);
  EXPECT_EQ(req.Height, 2);
  EXPECT_EQ(resp.Metric.TypeCountTotal, 2);
  auto count = [&](std::string_view msg) {
    size_t n = 0;
    // Adds 0 or 1 per line, so this is the number of lines that contain the text, not the number
    // of times it occurs.
    for (const std::string& l : lines) n += l.find(msg) != std::string::npos;
    return n;
  };
  // Only the presence of each step is checked, which leaves the number and wording of the lines
  // free to change.
  EXPECT_GT(count("visitField"), 0u);
  EXPECT_GT(count("visitSelectSet"), 0u);
  EXPECT_GT(count("EnterSelectionSet"), 0u);
  EXPECT_GT(count("LeaveSelectionSet"), 0u);
  EXPECT_GT(count("incCount"), 0u);
}

}  // namespace
}  // namespace tarvo::gql::analyze
