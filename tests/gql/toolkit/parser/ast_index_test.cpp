// The document's name index, which the parser builds: first definition wins,
// extensions are listed apart, and edits through AddRootNode/InsertRootNode
// keep it current (also past the table's first growth).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace tarvo::gql {
namespace {

TEST(DocumentIndex, FirstDefinitionAndExtensions) {
  testing::Parsed p;
  testing::Parse(p, R"(
extend type A @x
type A { f: Int }
type A { g: Int }
extend type A @y
query A { a }
scalar B
extend scalar C @z
)");
  ASSERT_TRUE(p.ok) << p.report.Text();
  const ast::Document& d = p.doc;
  ast::Node a = d.FirstByName("A");
  ASSERT_EQ(a.kind, ast::NodeKind::TypeDefinition);
  EXPECT_EQ(d.typeDefinitions[a.ref].loc.line, 3u);
  ASSERT_EQ(d.ExtensionsByName("A").size(), 2u);
  EXPECT_EQ(d.typeDefinitions[d.ExtensionsByName("A")[1]].loc.line, 5u);
  EXPECT_EQ(d.FirstByName("C").kind, ast::NodeKind::Unknown);  // only an extension
  EXPECT_EQ(d.ExtensionsByName("C").size(), 1u);
  EXPECT_TRUE(d.ExtensionsByName("B").empty());
  EXPECT_EQ(d.FirstByName("missing").kind, ast::NodeKind::Unknown);
}

TEST(DocumentIndex, EditsKeepIndexCurrent) {
  ast::Document d;
  std::vector<std::string> names;
  // Appended, not `"T" + std::to_string(i)`: g++ 12 at -O3 takes that insert
  // at the front for an overlapping copy (a false -Wrestrict).
  for (int i = 0; i < 100; ++i) names.push_back(std::string("T").append(std::to_string(i)));
  for (const auto& n : names) {
    ast::TypeDefinition t;
    t.name = n;
    d.AddRootNode({ast::NodeKind::TypeDefinition, d.Add(d.typeDefinitions, t)});
  }
  for (int i = 0; i < 100; ++i) {
    ast::Node n = d.FirstByName(names[i]);
    ASSERT_EQ(n.kind, ast::NodeKind::TypeDefinition) << names[i];
    EXPECT_EQ(n.ref, static_cast<ast::Ref>(i));
  }
  ast::FragmentDefinition f;
  f.name = "T5";
  d.InsertRootNode(0, {ast::NodeKind::FragmentDefinition, d.Add(d.fragments, f)});
  EXPECT_EQ(d.FirstByName("T5").kind, ast::NodeKind::FragmentDefinition);
  d.Reset();
  EXPECT_EQ(d.FirstByName("T1").kind, ast::NodeKind::Unknown);
}

}  // namespace
}  // namespace tarvo::gql
