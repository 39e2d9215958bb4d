/*
 * Runs the normaliser on parsed queries and compares the compact printed document and the exact
 * report text with expected strings. All tests share one schema, loaded from a fixture on first
 * use. Since Normalize changes the document in place, each run parses its own, while the table
 * tests keep one normaliser across cases to show that no state carries over. Further tests edit
 * the normalised tree to prove that copies are independent, and probe the selection limit from
 * both sides.
 */
#include "gql/toolkit/walker/normalizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/parser.h"

namespace tarvo::gql {
namespace {

// Text and document are built once, on the first call, and not deleted, so the returned reference
// stays valid for every test.
const ast::Document& shopSchema() {
  static const std::string* source = [] {
    std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/shop-schema.graphql");
    std::stringstream ss;
    ss << in.rdbuf();
    return new std::string(ss.str());
  }();
  // The lambda returns a value, so it has to use EXPECT: the ASSERT macros return void. A parse
  // failure is reported by whichever test calls this first.
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    Report report;
    Parser().Parse(*source, *d, report);
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    return d;
  }();
  return *doc;
}

std::string compact(const ast::Document& doc) { return astprinter::PrintString(doc).text; }

struct Outcome {
  std::string printed;
  std::string errors;
};

// Takes the normaliser from the caller so that one instance can serve many cases. A parse error
// marks the test as failed but does not stop the function.
Outcome normalize(const std::string& query, Normalizer& normalizer) {
  ast::Document doc;
  Report report;
  Parser().Parse(query, doc, report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
  normalizer.Normalize(doc, shopSchema(), report);
  return {compact(doc), report.Text()};
}

TEST(Normalizer, InlinesFragmentsAndMergesInlineFragments) {
  struct Case {
    const char* query;
    const char* want;
  };
  // Spacing in the expected text, such as "mutation{" or the missing space after a directive, is
  // the compact printer's. Some cases use an undeclared variable, an unknown directive or an
  // unknown field and still expect no errors, so normalising must not validate these.
  const Case cases[] = {
      // A spread on the enclosing type merges away entirely.
      {"{ me { ...F } } fragment F on User { id name }", "{ me { id name } }"},
      {"{ me { a: id ...F b: id } } fragment F on User { name }", "{ me { a: id name b: id } }"},
      // On an interface or a union the type condition stays.
      {"{ node(id: 1) { id ...F } } fragment F on User { name }",
       "{ node(id: 1) { id ... on User { name } } }"},
      {"{ search(text: \"x\") { ...U ... on Product { title } } } fragment U on User { name }",
       "{ search(text: \"x\") { ... on User { name } ... on Product { title } } }"},
      // The spread's directives are kept, so the fragment is not merged.
      {"{ me { ...F @include(if: $x) } } fragment F on User { id }",
       "{ me { ... on User @include(if: $x){ id } } }"},
      // The fragment definition's own directives go with the definition.
      {"{ me { ...F } } fragment F on User @dir { id }", "{ me { id } }"},
      // Inline fragments: no type condition, or the enclosing type, merge.
      {"{ me { ... { id } ... on User { name } } }", "{ me { id name } }"},
      {"{ me { ... @skip(if: true) { id } } }", "{ me { ... @skip(if: true){ id } } }"},
      {"{ node(id: 1) { ... on Node { id } ... on User { name } } }",
       "{ node(id: 1) { id ... on User { name } } }"},
      // Nested fragments and nested inline fragments.
      {"{ me { ...A } } fragment A on User { id ...B } fragment B on User { name ... { email } }",
       "{ me { id name email } }"},
      {"{ me { ... { ... on User { ... { id } } } } }", "{ me { id } }"},
      {"{ node(id: 1) { ... on User { ...F } } } fragment F on User { friends { ...G } } "
       "fragment G on User { id }",
       "{ node(id: 1) { ... on User { friends { id } } } }"},
      // Fragments used by several operations and several times.
      {"query A { me { ...F } } query B { user(id: 1) { ...F friends { ...F } } } "
       "fragment F on User { id }",
       "query A { me { id } } query B { user(id: 1) { id friends { id } } }"},
      // Root types of mutations and subscriptions.
      {"mutation { createUser(input: {name: \"a\", email: \"b\"}) { ...F } } fragment F on User "
       "{ id }",
       "mutation{ createUser(input: {name: \"a\",email: \"b\"}) { id } }"},
      {"subscription { orderStatusChanged(orderId: 1) { ... on Order { status } } }",
       "subscription{ orderStatusChanged(orderId: 1) { status } }"},
      // Fields unknown to the schema: only condition-less fragments merge.
      {"{ nope { ... on X { a } ... { b } } }", "{ nope { ... on X { a } b } }"},
      // Values stay as written; unused fragments disappear.
      {"query Q($n: Int = 3) { user(id: \"1\") { friends(first: $n) { id } } } fragment U on "
       "User { id }",
       "query Q($n: Int = 3) { user(id: \"1\") { friends(first: $n) { id } } }"},
      {"fragment F on User { id }", ""},
  };
  Normalizer normalizer;  // one normaliser for every case: it is reusable
  for (const Case& c : cases) {
    // Adds the query to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.query);
    Outcome o = normalize(c.query, normalizer);
    EXPECT_EQ(o.errors, "");
    EXPECT_EQ(o.printed, c.want);
  }
}

TEST(Normalizer, ReportsUnknownFragmentsAndCyclesWithoutChangingTheDocument) {
  struct Case {
    const char* query;
    const char* errors;
  };
  // Columns count from 1 and point at the first dot of the spread: in "{ me { ...F } }" that is
  // column 8. A cycle lists each spread along it in order. The last case fixes the order of
  // messages: unknown fragments from operations and definitions come first, then cycles.
  const Case cases[] = {
      {"{ me { ...F } }", "external: Unknown fragment \"F\"., locations: [1:8]"},
      {"{ me { ...F } } fragment F on User { id ...F }",
       "external: Cannot spread fragment \"F\" within itself., locations: [1:41]"},
      {"fragment A on User { ...B } fragment B on User { ...A } { me { ...A } }",
       "external: Cannot spread fragment \"A\" within itself via \"B\"., locations: [1:22, "
       "1:50]"},
      {"{ me { ...A } } fragment A on User { ...B } fragment B on User { ...C } fragment C on "
       "User { ...A }",
       "external: Cannot spread fragment \"A\" within itself via \"B\", \"C\"., locations: "
       "[1:38, 1:66, 1:94]"},
      // Through an inline fragment, in a fragment no operation uses.
      {"{ me { id } } fragment A on User { ... on User { friends { ...A } } }",
       "external: Cannot spread fragment \"A\" within itself., locations: [1:60]"},
      {"{ me { ...A ...Z } } fragment A on User { ...A ...Y }",
       "external: Unknown fragment \"Z\"., locations: [1:13]\n"
       "external: Unknown fragment \"Y\"., locations: [1:48]\n"
       "external: Cannot spread fragment \"A\" within itself., locations: [1:43]"},
  };
  Normalizer normalizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ast::Document doc;
    Report report;
    Parser().Parse(c.query, doc, report);
    ASSERT_FALSE(report.HasErrors());
    // Printed before normalising, so the comparison below shows that a document with errors is
    // left whole rather than half inlined.
    std::string before = compact(doc);
    normalizer.Normalize(doc, shopSchema(), report);
    EXPECT_EQ(report.Text(), c.errors);
    EXPECT_EQ(compact(doc), before);
  }
}

// Two spreads of one fragment must not share nodes or lists, or a later edit of one place would
// show up in the other.
TEST(Normalizer, EverySpreadGetsItsOwnCopy) {
  ast::Document doc;
  Report report;
  Parser().Parse(
      "{ a: me { ...F } b: me { ...F } } "
      "fragment F on User { friends(first: 2) @include(if: true) { id name } "
      "orders(status: [PAID]) { totalCount } }",
      doc, report);
  Normalizer().Normalize(doc, shopSchema(), report);
  ASSERT_FALSE(report.HasErrors()) << report.Text();
  // The definition can no longer be found by name once it has been inlined.
  EXPECT_EQ(doc.FirstByName("F").kind, ast::NodeKind::Unknown);
  // Edit everything reachable under b: nothing under a may change.
  const std::string before = compact(doc);
  const ast::SelectionSet& root = doc.selectionSets[doc.operations[0].selectionSet];
  // Index 1 is the field aliased b. Its set holds friends at 0 and orders at 1, in the order of
  // the fragment.
  ast::Ref b = doc.selections[doc.at(root.selections, 1)].ref;
  ast::Ref bSet = doc.fields[b].selectionSet;
  ast::Ref friends = doc.selections[doc.at(doc.selectionSets[bSet].selections, 0)].ref;
  ast::Ref orders = doc.selections[doc.at(doc.selectionSets[bSet].selections, 1)].ref;
  // The four removals reach different kinds of list: a selection (id), a field argument (first), a
  // directive argument (if) and a list item (PAID). Each must vanish under b and remain under a.
  doc.RemoveFromList(doc.selectionSets[doc.fields[friends].selectionSet].selections, 0);
  doc.RemoveFromList(doc.fields[friends].arguments, 0);
  doc.RemoveFromList(doc.directives[doc.at(doc.fields[friends].directives, 0)].arguments, 0);
  ast::Ref status = doc.arguments[doc.at(doc.fields[orders].arguments, 0)].value;
  doc.RemoveFromList(doc.values[status].items, 0);
  EXPECT_EQ(compact(doc),
            "{ a: me { friends(first: 2) @include(if: true) { id name }orders(status: [PAID]) { "
            "totalCount } } b: me { friends @include { name }orders(status: []) { totalCount } "
            "} }");
  EXPECT_NE(compact(doc), before);
}

// Fragments that spread others twice double the document at every level.
TEST(Normalizer, BoundsTheGrowthOfInlining) {
  // Each fragment holds the previous one twice plus a friends field, so its size is 2s + 1
  // selections: 1, 3, 7, 15 and so on. F20 would expand to 2097151, which makes the test depend on
  // the limit stopping the work early.
  std::string query = "{ me { ...F20 } } fragment F0 on User { id }";
  for (int i = 1; i <= 20; ++i) {
    query += " fragment F" + std::to_string(i) + " on User { ...F" + std::to_string(i - 1) +
             " friends { ...F" + std::to_string(i - 1) + " } }";
  }
  ast::Document doc;
  Report report;
  Parser().Parse(query, doc, report);
  ASSERT_FALSE(report.HasErrors());
  // A limit of 1000 lies far below the full expansion and well above the small query that follows.
  Normalizer normalizer(NormalizerOptions{1000});
  normalizer.Normalize(doc, shopSchema(), report);
  EXPECT_EQ(report.Text(), "external: Fragment inlining exceeds the limit of 1000 selections.");

  // Within the limit the same shape inlines fully.
  std::string small = "{ me { ...F3 } } fragment F0 on User { id }";
  for (int i = 1; i <= 3; ++i) {
    small += " fragment F" + std::to_string(i) + " on User { ...F" + std::to_string(i - 1) +
             " friends { ...F" + std::to_string(i - 1) + " } }";
  }
  ast::Document doc2;
  Report report2;
  Parser().Parse(small, doc2, report2);
  // Reuses the normaliser that has just hit its limit, so this also checks that the failure leaves
  // nothing behind. F3 expands to 15 selections, 16 with me.
  normalizer.Normalize(doc2, shopSchema(), report2);
  EXPECT_FALSE(report2.HasErrors()) << report2.Text();
  EXPECT_EQ(compact(doc2),
            "{ me { id friends { id } friends { id friends { id } } friends { id friends { id } "
            "friends { id friends { id } } } } }");
}

// The limit counts the selections of documents without fragments too.
TEST(Normalizer, LimitHoldsWithoutFragments) {
  // Five selections: me, id, name, orders, totalCount.
  for (uint32_t limit : {4u, 5u}) {
    // The two limits sit on either side of the boundary: five selections pass a limit of 5 and
    // fail a limit of 4, so the limit itself is still allowed.
    SCOPED_TRACE(limit);
    ast::Document doc;
    Report report;
    Parser().Parse("{ me { id name } orders { totalCount } }", doc, report);
    ASSERT_FALSE(report.HasErrors());
    Normalizer(NormalizerOptions{limit}).Normalize(doc, shopSchema(), report);
    EXPECT_EQ(report.Text(), limit < 5 ? "external: Fragment inlining exceeds the limit of 4 "
                                         "selections."
                                       : "");
    // Holds for both limits: the error leaves the document alone, and within the limit there is
    // nothing to inline or merge.
    EXPECT_EQ(compact(doc), "{ me { id name } orders { totalCount } }");
  }
}

TEST(Normalizer, KitchenSinkNormalisesAndPrints) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/kitchen-sink-query.graphql");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string source = ss.str();
  ast::Document doc;
  Report report;
  Parser().Parse(source, doc, report);
  ASSERT_FALSE(report.HasErrors());
  Normalizer().Normalize(doc, shopSchema(), report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
  std::string printed = compact(doc);
  // The search is case-sensitive, so it catches leftover definitions but not the directive name
  // onFragmentSpread expected next.
  EXPECT_EQ(printed.find("fragment"), std::string::npos);
  // A fragment with a directive has to survive as an inline fragment, keeping both its type
  // condition and the directive.
  EXPECT_NE(printed.find("... on Friend @onFragmentSpread{ foo("), std::string::npos) << printed;
}

}  // namespace
}  // namespace tarvo::gql
