/*
 * Checks the parser against hand-written expectations: the text and place of syntax errors, the
 * nesting limit, the tables of a parsed document, and the state kept between parses. Most tests go
 * through Parse, which fills a Parsed that keeps the source alive beside the document whose views
 * point into it. The reuse and report tests call the parser directly, because they need to control
 * which parser, document or report is carried over. Lists are checked with ASSERT on their count
 * before they are indexed, so a wrong count ends the test instead of reading out of range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump.h"
#include "test_util.h"

namespace tarvo::gql {
namespace {

using testing::Parse;
using testing::Parsed;

// One broken document with its expected error; line and column both start at 1.
struct ErrorCase {
  std::string source;
  std::string message;
  uint32_t line;
  uint32_t column;
  // Equals the parser's default limit, so rows that are not about depth can leave it out.
  uint32_t maxDepth = 512;
};

// Errors outside what the graphql-js oracle can express: raw bytes that are
// not UTF-8 and the nesting limit.
TEST(ParserErrors, MessagesAndLocations) {
  // An error points at the first character that can't be accepted, or at the end of input: the
  // unterminated string opens at column 8 but is reported at 12, just past "abc". Columns count
  // characters, not bytes: the two-byte é inside the string takes one column, so the bare é later
  // is at 18, where bytes would give 19. The bad bytes cover a cut-off sequence, an encoded
  // surrogate (ED A0 80), an overlong form (C0 AF) and a lead byte beyond U+10FFFF (F5). Depth
  // errors point at the bracket that goes one level too far.
  const std::vector<ErrorCase> cases = {
      {"{ a(x: %) }", "Syntax Error: Unexpected character: \"%\".", 1, 8},
      {"{ a(x: \"abc", "Syntax Error: Unterminated string.", 1, 12},
      {"{ a(x: 1a) }", "Syntax Error: Invalid number, expected digit but got: \"a\".", 1, 9},
      {"{ a", "Syntax Error: Expected Name, found <EOF>.", 1, 4},
      {"{ a } x", "Syntax Error: Unexpected Name \"x\".", 1, 7},
      {"{ a }\n\xff", "Syntax Error: Invalid character: 0xFF.", 2, 1},
      {"{ a(x: \"\xc3\") }", "Syntax Error: Invalid character within String: 0xC3.", 1, 9},
      {"{ a(x: \"\xed\xa0\x80\") }", "Syntax Error: Invalid character within String: 0xED.", 1, 9},
      {"{ a(x: \"\xc0\xaf\") }", "Syntax Error: Invalid character within String: 0xC0.", 1, 9},
      {"{ a(x: \"\"\"\n\xf5\x80\x80\x80\"\"\") }",
       "Syntax Error: Invalid character within String: 0xF5.", 2, 1},
      {"# \xe2\x82\n{ a }", "Syntax Error: Invalid character: 0xE2.", 1, 3},
      {"{ a(x: \"\xc3\xa9\") b(y: \xc3\xa9) }", "Syntax Error: Unexpected character: U+00E9.", 1,
       18},
      {"{ a { b { c } } }", "Syntax Error: Document nesting is too deep (more than 2 levels).", 1,
       9, 2},
      {"{ a(x: [[1]]) }", "Syntax Error: Document nesting is too deep (more than 2 levels).", 1, 9,
       2},
      {"{ a(x: {b: {c: 1}}) }", "Syntax Error: Document nesting is too deep (more than 2 levels).",
       1, 12, 2},
      {"query($v: [[[Int]]]) { a }",
       "Syntax Error: Document nesting is too deep (more than 2 levels).", 1, 13, 2},
      {"type T { f(a: [[Int]] = 1): Int }",
       "Syntax Error: Document nesting is too deep (more than 1 levels).", 1, 16, 1},
  };
  for (const auto& c : cases) {
    Parsed p;
    Parse(p, c.source, ParseOptions{c.maxDepth});
    EXPECT_FALSE(p.ok) << c.source;
    EXPECT_EQ(p.message(), c.message) << c.source;
    EXPECT_EQ(p.loc().line, c.line) << c.source;
    EXPECT_EQ(p.loc().column, c.column) << c.source;
    // Parsing stops at the first syntax error, so one bad document gives exactly one external
    // error.
    EXPECT_EQ(p.report.externalErrors.size(), 1u);
    EXPECT_TRUE(p.report.internalErrors.empty());
  }
}

TEST(ParserDepth, LimitIsInclusive) {
  Parsed p;
  // Three nested selection sets use up a limit of 3 exactly; the same text fails at limit 2 in the
  // table above.
  Parse(p, "{ a { b { c } } }", ParseOptions{3});
  EXPECT_TRUE(p.ok) << p.report.Text();
  // One selection set plus three lists makes four levels.
  Parse(p, "{ a(x: [[[1]]]) }", ParseOptions{4});
  EXPECT_TRUE(p.ok) << p.report.Text();
  // The selection set and the list values count together.
  Parse(p, "{ a(x: [[[1]]]) }", ParseOptions{3});
  EXPECT_FALSE(p.ok);
}

// Hostile nesting far beyond the limit ends with one clean error (and, under
// the address sanitizer, without touching the stack's guard).
TEST(ParserDepth, DeepDocumentsFailCleanly) {
  const size_t n = 100000;
  std::vector<std::string> sources;
  std::string s;
  // None of these braces is closed, yet the expected error is the depth one: the limit has to stop
  // the parser at level 513, long before it reaches the end of input.
  for (size_t i = 0; i < n; ++i) s += "{a";
  sources.push_back(s);
  sources.push_back("{ a(x: " + std::string(n, '[') + ") }");
  // Object values nest through their fields, so each level needs a name and a colon before the
  // next brace.
  sources.push_back("{ a(x: " + [&] {
    std::string o;
    for (size_t i = 0; i < n; ++i) o += "{a:";
    return o;
  }() + ") }");
  // List types recurse in the type parser rather than the value parser, and need the same limit.
  sources.push_back("query($v: " + std::string(n, '[') + "Int) { a }");
  for (const auto& src : sources) {
    Parsed p;
    Parse(p, src);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message(), "Syntax Error: Document nesting is too deep (more than 512 levels).");
  }
  // The default limit itself is reachable.
  std::string ok;
  // 512 levels, all closed this time, since the document has to be valid to show that the limit
  // lets it through.
  for (int i = 0; i < 512; ++i) ok += "{a";
  ok += std::string(512, '}');
  Parsed p;
  Parse(p, ok);
  EXPECT_TRUE(p.ok) << p.report.Text();
}

// One document with many kinds of definition, read back through the tables. Nodes are kept in flat
// vectors and refer to each other by index; d.at(list, i) turns a position in a node's list into
// an index into the table that holds the elements.
TEST(ParserDocument, FillsTablesFaithfully) {
  Parsed p;
  Parse(p, R"(query Q($a: [Int!]! = [-1, 2.5e3]) { x: f(s: "a\nb", b: """
    blk
  """, e: ENUM_V, n: null, t: true, o: {k: $a}) @dir { ... on T { g } ...Frag } }
fragment Frag on T { h }
"Desc" type T implements A & B @d { f(a: Int = 1): String }
extend type T { g: Int }
extend type T @e
union U = | X | Y
enum E { V1 V2 }
input I { a: Int }
directive @d(x: Int) repeatable on FIELD | OBJECT
schema { query: T }
extend schema @s
scalar S
)");
  ASSERT_TRUE(p.ok) << p.report.Text();
  const ast::Document& d = p.doc;

  ASSERT_EQ(d.operations.size(), 1u);
  const ast::OperationDefinition& op = d.operations[0];
  EXPECT_EQ(op.operationType, ast::OperationType::Query);
  EXPECT_EQ(op.name, "Q");
  ASSERT_EQ(op.variables.count, 1u);
  const ast::VariableDefinition& v = d.variableDefinitions[d.at(op.variables, 0)];
  EXPECT_EQ(v.name, "a");
  // Wrappers are stored from the outside in: [Int!]! starts with NonNull, and NamedTypeName goes
  // through all of them down to Int.
  EXPECT_EQ(d.types[v.type].kind, ast::TypeKind::NonNull);
  EXPECT_EQ(d.NamedTypeName(v.type), "Int");
  const ast::Value& def = d.values[v.defaultValue];
  ASSERT_EQ(def.kind, ast::ValueKind::List);
  ASSERT_EQ(def.items.count, 2u);
  EXPECT_EQ(d.values[d.at(def.items, 0)].kind, ast::ValueKind::Int);
  // Numbers keep their source spelling, sign and exponent included; nothing is converted.
  EXPECT_EQ(d.values[d.at(def.items, 0)].text, "-1");
  EXPECT_EQ(d.values[d.at(def.items, 1)].kind, ast::ValueKind::Float);
  EXPECT_EQ(d.values[d.at(def.items, 1)].text, "2.5e3");

  const ast::SelectionSet& top = d.selectionSets[op.selectionSet];
  ASSERT_EQ(top.selections.count, 1u);
  const ast::Selection& sel = d.selections[d.at(top.selections, 0)];
  ASSERT_EQ(sel.kind, ast::SelectionKind::Field);
  // The selection's kind decides which table ref points into, so it is asserted first.
  const ast::Field& f = d.fields[sel.ref];
  EXPECT_EQ(f.alias, "x");
  EXPECT_EQ(f.name, "f");
  EXPECT_EQ(f.aliasOrName(), "x");
  EXPECT_EQ(f.loc.line, 1u);
  // The field starts at its alias: x is the 38th character of the line, while f comes at 41.
  EXPECT_EQ(f.loc.column, 38u);
  ASSERT_EQ(f.arguments.count, 6u);
  const ast::Value& s = d.values[d.arguments[d.at(f.arguments, 0)].value];
  EXPECT_EQ(s.kind, ast::ValueKind::String);
  EXPECT_FALSE(s.block);
  EXPECT_EQ(s.text, "a\\nb");  // raw, escapes undecoded
  EXPECT_EQ(DecodeStringValue(s), "a\nb");
  const ast::Value& b = d.values[d.arguments[d.at(f.arguments, 1)].value];
  EXPECT_TRUE(b.block);
  // Decoding drops the blank first and last lines and the indentation shared by the rest.
  EXPECT_EQ(DecodeStringValue(b), "blk");
  EXPECT_EQ(d.values[d.arguments[d.at(f.arguments, 2)].value].kind, ast::ValueKind::Enum);
  EXPECT_EQ(d.values[d.arguments[d.at(f.arguments, 3)].value].kind, ast::ValueKind::Null);
  const ast::Value& t = d.values[d.arguments[d.at(f.arguments, 4)].value];
  EXPECT_EQ(t.kind, ast::ValueKind::Boolean);
  EXPECT_TRUE(t.boolean);
  const ast::Value& o = d.values[d.arguments[d.at(f.arguments, 5)].value];
  ASSERT_EQ(o.kind, ast::ValueKind::Object);
  // The items of an Object index objectFields, whereas those of a List, as in the default value
  // above, index values.
  const ast::ObjectField& k = d.objectFields[d.at(o.items, 0)];
  EXPECT_EQ(k.name, "k");
  EXPECT_EQ(d.values[k.value].kind, ast::ValueKind::Variable);
  // A variable's text leaves out the dollar sign.
  EXPECT_EQ(d.values[k.value].text, "a");
  ASSERT_EQ(f.directives.count, 1u);
  EXPECT_EQ(d.directives[d.at(f.directives, 0)].name, "dir");
  const ast::SelectionSet& inner = d.selectionSets[f.selectionSet];
  ASSERT_EQ(inner.selections.count, 2u);
  EXPECT_EQ(d.selections[d.at(inner.selections, 0)].kind, ast::SelectionKind::InlineFragment);
  EXPECT_EQ(d.selections[d.at(inner.selections, 1)].kind, ast::SelectionKind::FragmentSpread);

  // Type system.
  ast::Node tn = d.FirstByName("T");
  // Names of types, directives, fragments and operations are all looked up through FirstByName, so
  // the node's kind has to be checked before ref is used on a table.
  ASSERT_EQ(tn.kind, ast::NodeKind::TypeDefinition);
  const ast::TypeDefinition& T = d.typeDefinitions[tn.ref];
  EXPECT_FALSE(T.extension);
  // A description is an index into values, with kNone for a missing one.
  ASSERT_NE(T.description, ast::kNone);
  EXPECT_EQ(DecodeStringValue(d.values[T.description]), "Desc");
  ASSERT_EQ(T.interfaces.count, 2u);
  EXPECT_EQ(d.names[d.at(T.interfaces, 0)], "A");
  EXPECT_EQ(d.names[d.at(T.interfaces, 1)], "B");
  // Both extensions count, also the one that adds only a directive.
  EXPECT_EQ(d.ExtensionsByName("T").size(), 2u);
  EXPECT_TRUE(d.typeDefinitions[d.ExtensionsByName("T")[0]].extension);
  EXPECT_NE(d.FieldDefinitionByName(tn.ref, "g"), ast::kNone);  // from the extension
  // The definition's own list is looked at here, and its first field is f.
  const ast::FieldDefinition& fd = d.fieldDefinitions[d.at(T.fields, 0)];
  ASSERT_EQ(fd.arguments.count, 1u);
  EXPECT_EQ(d.values[d.inputValueDefinitions[d.at(fd.arguments, 0)].defaultValue].text, "1");

  const ast::TypeDefinition& U = d.typeDefinitions[d.FirstByName("U").ref];
  EXPECT_EQ(U.kind, ast::TypeDefinitionKind::Union);
  // The leading bar in "= | X | Y" adds no empty member.
  ASSERT_EQ(U.unionMembers.count, 2u);
  EXPECT_EQ(d.names[d.at(U.unionMembers, 0)], "X");
  EXPECT_TRUE(U.fields.empty());
  EXPECT_EQ(d.typeDefinitions[d.FirstByName("E").ref].enumValues.count, 2u);
  EXPECT_EQ(d.typeDefinitions[d.FirstByName("I").ref].inputFields.count, 1u);
  EXPECT_TRUE(d.typeDefinitions[d.FirstByName("S").ref].directives.empty());

  ast::Node dn = d.FirstByName("d");
  ASSERT_EQ(dn.kind, ast::NodeKind::DirectiveDefinition);
  const ast::DirectiveDefinition& dd = d.directiveDefinitions[dn.ref];
  EXPECT_TRUE(dd.repeatable);
  ASSERT_EQ(dd.locations.count, 2u);
  EXPECT_EQ(d.names[d.at(dd.locations, 1)], "OBJECT");

  // The schema definition and its extension share one table in source order, told apart by the
  // flag.
  ASSERT_EQ(d.schemaDefinitions.size(), 2u);
  EXPECT_FALSE(d.schemaDefinitions[0].extension);
  EXPECT_TRUE(d.schemaDefinitions[1].extension);
  // The name comes from the schema block, which maps query to T.
  EXPECT_EQ(d.RootOperationTypeName(ast::OperationType::Query), "T");
  EXPECT_EQ(d.FirstByName("Frag").kind, ast::NodeKind::FragmentDefinition);
  EXPECT_EQ(d.FirstByName("Q").kind, ast::NodeKind::OperationDefinition);
  // Each top-level definition is one root node, extensions included: one operation, one fragment,
  // T with two extensions, U, E, I, the directive, the schema with its extension, and S.
  EXPECT_EQ(d.rootNodes.size(), 12u);
}

TEST(ParserDocument, ShorthandQueryHasEmptyLists) {
  Parsed p;
  Parse(p, "{ a }");
  ASSERT_TRUE(p.ok);
  const ast::OperationDefinition& op = p.doc.operations[0];
  EXPECT_EQ(op.operationType, ast::OperationType::Query);
  EXPECT_TRUE(op.name.empty());
  EXPECT_TRUE(op.variables.empty());
  EXPECT_TRUE(op.directives.empty());
  EXPECT_FALSE(p.doc.fields[0].hasAlias());
  // A leaf field has kNone here, not the index of an empty selection set.
  EXPECT_EQ(p.doc.fields[0].selectionSet, ast::kNone);
}

TEST(ParserFixtures, EveryFixtureParses) {
  for (const char* name : {"github-schema.graphql", "kitchen-sink-query.graphql",
                           "kitchen-sink-schema.graphql", "shop-schema.graphql"}) {
    Parsed p;
    Parse(p, testing::ReadFixture(name));
    // ReadFixture returns an empty string for a file it can't open; this tells a missing fixture
    // from one that fails to parse.
    ASSERT_FALSE(p.source.empty()) << name;
    EXPECT_TRUE(p.ok) << name << ": " << p.report.Text();
  }
  Parsed p;
  Parse(p, testing::ReadFixture("github-schema.graphql"));
  // Guards against a parse that reports success but keeps only part of the large schema.
  EXPECT_GT(p.doc.typeDefinitions.size(), 500u);
  EXPECT_EQ(p.doc.RootOperationTypeName(ast::OperationType::Query), "Query");
}

// A reused parser and document give the same tree as fresh ones, also after
// a failed parse and after a larger document.
TEST(ParserReuse, ReusedParserMatchesFreshParser) {
  // The order matters: a large document comes before a small one to show up leftovers, and the
  // broken one sits in the middle so that a good parse has to follow a failure.
  const std::vector<std::string> sources = {
      testing::ReadFixture("kitchen-sink-schema.graphql"), "{ a(x: [1, {b: 2}]) }", "query { a(",
      testing::ReadFixture("kitchen-sink-query.graphql"), "type T { f: Int }"};
  Parser parser;
  ast::Document doc;
  for (const auto& s : sources) {
    // The report is new each time because the parser appends to it; an error from the broken
    // source would otherwise count against those after it.
    Report r1;
    parser.Parse(s, doc, r1);
    Parsed fresh;
    Parse(fresh, s);
    EXPECT_EQ(r1.HasErrors(), !fresh.ok) << s;
    if (!r1.HasErrors()) {
      EXPECT_EQ(testing::DumpDocument(doc), testing::DumpDocument(fresh.doc)) << s;
    }
  }
}

TEST(ParserReport, ErrorIsAppendedToExistingReport) {
  Report report;
  // An entry from before the parse, which has to survive it.
  report.AddInternal("earlier");
  ast::Document doc;
  EXPECT_FALSE(ParseDocument("{", doc, report));
  ASSERT_EQ(report.externalErrors.size(), 1u);
  // Internal entries come first, one per line. The location 1:2 is the end of input, just after
  // the single brace.
  EXPECT_EQ(report.Text(),
            "internal: earlier\nexternal: Syntax Error: Expected Name, found <EOF>., "
            "locations: [1:2]");
}

}  // namespace
}  // namespace tarvo::gql
