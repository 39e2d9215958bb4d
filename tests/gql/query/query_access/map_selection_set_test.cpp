/*
 * Checks how a parsed query is turned into an access document, comparing the compact printed text
 * and not the structure. MapSelectionSet is tested on the first operation's selection set,
 * MapQueryToAccess on whole documents with several operations. Both report a fragment as an error
 * and still return what could be mapped.
 */
#include "gql/query/query_access/map_selection_set.h"

#include <gtest/gtest.h>

#include <string>

#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::query {
namespace {

namespace ast = gql::ast;

struct Parsed {
  std::string text;
  ast::Document doc;
  explicit Parsed(std::string t) : text(std::move(t)) {
    gql::Report report;
    EXPECT_TRUE(gql::ParseDocument(text, doc, report)) << report.Text();
  }
  // Fragment definitions are root nodes too, so they are skipped until an operation turns up. A
  // document without one gives kNone.
  ast::Ref firstSet() const {
    for (const auto& n : doc.rootNodes) {
      if (n.kind == ast::NodeKind::OperationDefinition) return doc.operations[n.ref].selectionSet;
    }
    return ast::kNone;
  }
};

// The compact text of a mapped set, wrapped as a query entry.
std::string text(const access::SelectionSetRef& set) {
  access::AccessDocument d;
  // Operations is optional and starts out empty, so it must be given a value before the entry can
  // be stored through it.
  d.Operations.emplace();
  auto op = std::make_shared<access::OperationDefinition>();
  op->Operation = "query";
  op->SelectionSet = set;
  (*d.Operations)["query"] = op;
  return d.String();
}

TEST(MapSelectionSet, FieldNamesOnly) {
  Parsed p("{ user { name } friends { id } }");
  MappedSelectionSet m = MapSelectionSet(p.doc, p.firstSet());
  EXPECT_FALSE(m.Err);
  // The printed fields are sorted by name: friends comes first although the query asks for user
  // first.
  EXPECT_EQ(text(m.SelectionSet), "query { friends { id } user { name } }");

  Parsed aliased("{ x: user(id: 1) @include(if: true) { n: name } user { email } }");
  MappedSelectionSet a = MapSelectionSet(aliased.doc, aliased.firstSet());
  EXPECT_FALSE(a.Err);
  // A later field of the same name replaces the earlier one.
  EXPECT_EQ(text(a.SelectionSet), "query { user { email } }");

  EXPECT_EQ(MapSelectionSet(p.doc, ast::kNone).SelectionSet, nullptr);
}

TEST(MapSelectionSet, FragmentsAreErrorsAndMappingGoesOn) {
  Parsed spread("{ a ...F b } fragment F on Query { c }");
  MappedSelectionSet m = MapSelectionSet(spread.doc, spread.firstSet());
  EXPECT_EQ(m.Err.Text(), "unknown type: {Kind:FragmentSpread Name:F}");
  EXPECT_EQ(text(m.SelectionSet), "query { a b }");

  // The fragment on User comes first and the one without a type condition second, so the empty
  // TypeCondition in the message shows that the second error replaced the first.
  Parsed inl("{ a { ... on User { x } ... { y } } }");
  MappedSelectionSet i = MapSelectionSet(inl.doc, inl.firstSet());
  // The last error met wins.
  EXPECT_EQ(i.Err.Text(), "unknown type: {Kind:InlineFragment TypeCondition:}");
}

TEST(MapQueryToAccess, OneEntryPerOperationType) {
  struct Case {
    const char* query;
    const char* compact;
  };
  // Operations of one type are merged field by field, unlike a field repeated within one set: b {
  // c } and b { d } from separate queries become b { c d }. The printed order doesn't follow the
  // source either, as mutation precedes subscription in the last case.
  const Case cases[] = {
      {"query Q { a: user(id: 1) { name } }", "query { user { name } }"},
      {"{ a } query Q { b { c } } mutation { m } { b { d } }",
       "query { a b { c d } }\nmutation { m }"},
      {"subscription S { s } mutation M { m(x: $x) }", "mutation { m }\nsubscription { s }"},
  };
  for (const auto& c : cases) {
    Parsed p(c.query);
    MappedQuery m = MapQueryToAccess(p.doc);
    EXPECT_FALSE(m.Err) << c.query;
    EXPECT_EQ(m.Document.String(), c.compact) << c.query;
    EXPECT_FALSE(m.Document.Types);
    EXPECT_FALSE(m.Document.Inputs);
  }
  Parsed bad("{ a ... on Q { b } }");
  MappedQuery m = MapQueryToAccess(bad.doc);
  EXPECT_TRUE(m.Err);
  EXPECT_EQ(m.Document.String(), "query { a }");
}

}  // namespace
}  // namespace tarvo::query
