/*
 * Checks that a query's hash depends on which fields it selects under which operation type, and
 * not on how it is written. HashQueryString is compared with fixed digests, with itself on pairs
 * of equal and different queries, and across threads. The last test compares CanonicalQueryText
 * with the printed result of MapQueryToAccess on random queries, because the two texts are built
 * along separate paths and must not drift apart.
 */
#include "gql/query/query_hash/query_hash.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gql/query/query_access/map_selection_set.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::query {
namespace {

// For queries expected to hash without error; the failing ones call HashQueryString directly so
// they can inspect Err.
std::string hashOf(const std::string& q) {
  QueryHash h = HashQueryString(q);
  EXPECT_FALSE(h.Err) << q << ": " << h.Err.Text();
  return h.Hash;
}

TEST(QueryHash, KnownDigests) {
  // Digests of the compact access texts, computed independently.
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hashOf("{ a b }"), "055aa423a567527838cbbea6c72befdb");  // query { a b }
  EXPECT_EQ(hashOf("mutation { a b }"), "87c36a3c18a5b46c10af60470aa7347a");
  EXPECT_EQ(hashOf("query Q($id: ID) { u: user(id: $id) { name } }"),
            "d9d50162cf919fee05b41f389c99bdf6");  // query { user { name } }
}

TEST(QueryHash, WhatMakesNoDifference) {
  // The pairs vary field order, aliases, arguments, directives, comments, whitespace, variables
  // and operation names. The last two split one selection over two query operations, which are
  // merged before hashing.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"{ a b }", "query Q { b a }"},
      {"{ a }", "{ x: a(arg: 1, other: \"s\") @skip(if: false) }"},
      {"{ a { b c } }", "# comment\nquery   Named($v: Int = 3)\n{\n  a { c\n b }\n}"},
      {"{ a b c }", "{ a b } query Other { c }"},
      {"{ a { b } } { a { c } }", "{ a { b c } }"},
  };
  for (const auto& [x, y] : same) EXPECT_EQ(hashOf(x), hashOf(y)) << x << " vs " << y;

  // Operation type, nesting and letter case all count. In the last pair the fields are the same,
  // but b belongs to a mutation on one side.
  const std::vector<std::pair<std::string, std::string>> differ = {
      {"{ a b }", "mutation { a b }"},
      {"{ a { b } }", "{ a b }"},
      {"{ a }", "{ A }"},
      {"{ a } mutation { b }", "{ a b }"},
  };
  for (const auto& [x, y] : differ) EXPECT_NE(hashOf(x), hashOf(y)) << x << " vs " << y;
}

TEST(QueryHash, ShapeAndErrors) {
  const std::regex hex("^[0-9a-f]{32}$");
  const std::string h = hashOf("query { user { friends { name } } }");
  EXPECT_TRUE(std::regex_match(h, hex)) << h;
  EXPECT_EQ(hashOf("query { user { friends { name } } }"), h);

  for (const char* q :
       {"{ a ...F } fragment F on Query { b }", "{ a { ... on User { b } } }", "{ ... { a } }"}) {
    // A fragment gives an error and no hash at all, even where other fields, such as a in the
    // first query, could be mapped.
    QueryHash r = HashQueryString(q);
    EXPECT_TRUE(r.Hash.empty()) << q;
    EXPECT_EQ(r.Err.Text().rfind("unknown type: ", 0), 0u) << q << ": " << r.Err.Text();
  }
  QueryHash bad = HashQueryString("{ a ");
  EXPECT_TRUE(bad.Hash.empty());
  EXPECT_EQ(bad.Err.Text().rfind("Syntax Error:", 0), 0u) << bad.Err.Text();

  // A null document is not an error: both the hash and the error stay empty, so a caller can't
  // detect it through Err alone.
  QueryHash none = hashQuery(nullptr);
  EXPECT_TRUE(none.Hash.empty());
  EXPECT_FALSE(none.Err);
}

TEST(QueryHash, ConcurrentCallersAgree) {
  const std::string expected = hashOf("{ user { name email } products { id } }");
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads count without a lock. The
  // slots are read only after the joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (HashQueryString("query N { products { id } user { email name } }").Hash != expected) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace tarvo::query

namespace tarvo::query {
namespace {

// The hash digests a text built straight from the parsed query; it must be
// exactly the compact text of the query's access document.
std::string randomSelections(std::mt19937& rng, int depth) {
  // Upper case, underscore and digits are included because byte order differs from alphabetical
  // order here: B sorts before _x, and _x before a. The modulus in the pick below must match the
  // length of this list.
  static const char* kNames[] = {"a", "b", "c", "user", "B", "_x", "a1"};
  std::string out = "{";
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    out += ' ';
    if (rng() % 4 == 0) out += "al" + std::to_string(i) + ": ";
    out += kNames[rng() % 7];
    if (rng() % 5 == 0) out += "(x: 1)";
    // Depth falls by one per level and stops the recursion at zero, so a call with depth 3 yields
    // at most four nested levels. Names may repeat within a set, which also exercises the handling
    // of repeated fields.
    if (depth > 0 && rng() % 2 == 0) out += ' ' + randomSelections(rng, depth - 1);
  }
  return out + " }";
}

TEST(QueryHash, CanonicalTextEqualsTheAccessDocumentText) {
  // The fixed seed makes each run produce the same queries, so a failure can be reproduced.
  std::mt19937 rng(7);
  static const char* kOps[] = {"query", "mutation", "subscription"};
  for (int i = 0; i < 2000; ++i) {
    std::string q;
    // With four operations and three types, at least two share a type, so merging across
    // operations is exercised often.
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int o = 0; o < ops; ++o) {
      q += kOps[rng() % 3];
      q += " Op" + std::to_string(o) + " " + randomSelections(rng, 3) + "\n";
    }
    gql::ast::Document doc;
    gql::Report report;
    ASSERT_TRUE(gql::ParseDocument(q, doc, report)) << q << report.Text();
    tarvo::Error err;
    const std::string fast = CanonicalQueryText(doc, err);
    MappedQuery mapped = MapQueryToAccess(doc);
    EXPECT_FALSE(err);
    ASSERT_EQ(fast, mapped.Document.String()) << q;
  }
}

}  // namespace
}  // namespace tarvo::query
