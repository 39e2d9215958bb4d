/*
 * Runs an operation sanitizer over parsed GraphQL queries and checks two results per run: the
 * paths it reports as pruned and the printed form of the operation it edited in place. The table
 * test parses each query, sanitizes it against the shared shop schema, then compares paths and
 * text; the other tests cover type extensions and null documents. One sanitizer object serves
 * several runs within a test, so state left over from an earlier run would show up as wrong paths
 * in a later one.
 */
#include "gql/sanitizer/operation_sanitizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gql/astprinter/printer.h"
#include "gql/toolkit/parser.h"

namespace tarvo::gql::sanitizer {
namespace {

// A syntax error is recorded as a failure but does not stop the caller, which goes on with
// whatever the parser left in doc.
void parseSchema(std::string_view text, ast::Document& doc) {
  Report report;
  Parser().Parse(text, doc, report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
}

// Both statics are filled once, on the first call, so a broken fixture is reported in whichever
// test gets here first. Text and document live equally long, so nothing the document may refer to
// in the text can go away before it.
const ast::Document& shop() {
  static const std::string source = [] {
    std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/shop-schema.graphql");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  static const ast::Document doc = [] {
    ast::Document d;
    parseSchema(source, d);
    return d;
  }();
  return doc;
}

// Paths are made of response keys, so an alias replaces the field name, and they leave out the
// operation word.
struct Case {
  const char* name;
  std::string query;
  std::string want;                             // the printed operation afterwards
  std::vector<std::vector<std::string>> paths;  // pruned paths, in order
};

TEST(OperationSanitizer, Prunes) {
  // Paths name the unknown fields only, not parents that vanish because they became empty. In
  // "cascade up to the root" four nested fields go, yet the single path me, friends, friends,
  // secret is expected.
  const Case cases[] = {
      {"nothing unknown", "{ me { id name } }", "{ me { id name } }", {}},
      {"__typename stays on objects and unions",
       "{ __typename me { __typename } search(text: \"x\") { __typename } }",
       "{ __typename me { __typename } search(text: \"x\") { __typename } }",
       {}},
      {"unknown field", "{ me { id secret } }", "{ me { id } }", {{"me", "secret"}}},
      {"alias is on the path", "{ me { id s: secret } }", "{ me { id } }", {{"me", "s"}}},
      {"each of several, walking on after a removal",
       "{ me { a id b name } }",
       "{ me { id name } }",
       {{"me", "a"}, {"me", "b"}}},
      {"emptied parent goes too, without a path",
       "{ me { secret } serverTime }",
       "{ serverTime }",
       {{"me", "secret"}}},
      {"cascade up to the root",
       "{ me { friends { friends { secret } } } }",
       "{}",
       {{"me", "friends", "friends", "secret"}}},
      {"cascade stops at a field that keeps one",
       "{ me { id friends { secret } } }",
       "{ me { id } }",
       {{"me", "friends", "secret"}}},
      {"children of a pruned field are not walked",
       "{ nope { a b } me { id } }",
       "{ me { id } }",
       {{"nope"}}},
      {"selection on a scalar: the scalar field empties and goes",
       "{ me { id { x } name } }",
       "{ me { name } }",
       {{"me", "id", "x"}}},
      {"mutation path has no operation word",
       "mutation { updateEmail(id: 1, email: \"e\") { id nope } }",
       "mutation{ updateEmail(id: 1, email: \"e\") { id } }",
       {{"updateEmail", "nope"}}},
      {"subscription path has no operation word",
       "subscription { orderStatusChanged(orderId: 1) { id nope } }",
       "subscription{ orderStatusChanged(orderId: 1) { id } }",
       {{"orderStatusChanged", "nope"}}},
      {"inline fragment stays, emptied",
       "{ me { id ... on User { nope } } }",
       "{ me { id ... on User {} } }",
       {{"me", "nope"}}},
      {"fragment definition keeps its type condition on the path",
       "{ me { ...F } } fragment F on User { id nope }",
       "{ me { ...F } } fragment F on User { id }",
       {{"User", "nope"}}},
      {"interface fields",
       "{ node(id: 1) { id nope } }",
       "{ node(id: 1) { id } }",
       {{"node", "nope"}}},
  };
  OperationSanitizer sanitizer;  // reused across cases, as from a pool
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op;
    Report report;
    Parser().Parse(c.query, op, report);
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    const std::vector<Path>& pruned = sanitizer.Run(&shop(), &op, &report);
    // The report that took the parse is checked again, since pruning an unknown field must not
    // count as an error.
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    std::vector<std::vector<std::string>> got;
    for (const Path& p : pruned) got.push_back(p.Items());
    EXPECT_EQ(got, c.paths);
    EXPECT_EQ(astprinter::PrintString(op).text, c.want);
  }
}

// Type B exists only as an extension and Query gains b through one, while y extends a plain type.
// Of the requested x, y, w and z, only w has no definition anywhere, so it alone is pruned.
TEST(OperationSanitizer, FieldsOfTypeExtensionsAreDefined) {
  ast::Document schema;
  parseSchema(
      "type Query { a: A }\ntype A { x: Int }\nextend type A { y: Int }\n"
      "extend type Query { b: B }\nextend type B { z: Int }\nscalar S\n",
      schema);
  OperationSanitizer sanitizer;
  ast::Document op;
  Report report;
  Parser().Parse("{ a { x y w } b { z } }", op, report);
  ASSERT_FALSE(report.HasErrors());
  const auto& pruned = sanitizer.Run(&schema, &op);
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].Items(), (std::vector<std::string>{"a", "w"}));
  EXPECT_EQ(astprinter::PrintString(op).text, "{ a { x y } b { z } }");
}

TEST(OperationSanitizer, AbsentDocuments) {
  OperationSanitizer sanitizer;
  // The only unknown field is nope, so a complete run yields one path.
  ast::Document op;
  Report report;
  Parser().Parse("{ me { nope } }", op, report);
  ASSERT_FALSE(report.HasErrors());

  // With both documents null the message is about the definition, which fixes the order of the
  // checks: definition first, then operation.
  EXPECT_TRUE(sanitizer.Run(nullptr, nullptr, &report).empty());
  EXPECT_EQ(report.internalErrors,
            std::vector<std::string>{"definition is nil. Aborting sanitation"});
  // The next comparison expects exactly one message, so the one from the run above has to be
  // cleared.
  report.Reset();
  EXPECT_TRUE(sanitizer.Run(&shop(), nullptr, &report).empty());
  EXPECT_EQ(report.internalErrors,
            std::vector<std::string>{"operation is nil. Aborting sanitation"});

  // The pruned list of an earlier run does not survive an aborted one.
  ASSERT_EQ(sanitizer.Run(&shop(), &op).size(), 1u);
  report.Reset();
  EXPECT_TRUE(sanitizer.Run(nullptr, &op, &report).empty());
}

}  // namespace
}  // namespace tarvo::gql::sanitizer
