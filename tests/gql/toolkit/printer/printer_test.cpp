// Printer rules that the reference comparison cannot reach: layouts that
// depend on UTF-16 lengths or line separators the reference counts
// differently, documents only code can build (empty selection sets, a
// union's lookup fields), single nodes, and the options.
#include "gql/toolkit/printer/printer.h"

#include <gtest/gtest.h>

#include <string>

#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::gql {
namespace {

std::string printSource(const std::string& source, const PrintOptions& options = {}) {
  ast::Document doc;
  Report report;
  EXPECT_TRUE(ParseDocument(source, doc, report)) << report.Text();
  return Print(doc, options);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEmoji = "\xf0\x9f\x98\x80";  // U+1F600, two UTF-16 code units

TEST(PrintString, EscapesExactlyTheControlAndSyntaxCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d'e", R"("a\"b\\c/d'e")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000B\u000E\u001F")"},
      {"\x7f", R"("\u007F")"},
      // U+0080..U+009F are escaped, U+00A0 and everything above are not.
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009F")"},
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa8" + kEmoji,
       "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\xe2\x80\xa8" + kEmoji + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintString(c.in), c.want) << c.in;
}

TEST(PrintBlockString, ChoosesTheBlockForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("""""")"},
      {"one line", R"("""one line""")"},
      {"two\nlines", "\"\"\"\ntwo\nlines\n\"\"\""},
      // A single line starting with white space would lose it after a line
      // break, so it stays on the quote line.
      {"  lead", R"("""  lead""")"},
      {"\ttab", "\"\"\"\ttab\"\"\""},
      // Every later line indented: a leading break keeps the indentation.
      {"a\n  b\n\n  c", "\"\"\"\na\n  b\n\n  c\n\"\"\""},
      {"a\n  b\nc", "\"\"\"\na\n  b\nc\n\"\"\""},
      // A trailing quote or backslash would merge with the closing quotes.
      {"end\"", "\"\"\"\nend\"\n\"\"\""},
      {" end\"", "\"\"\" end\"\n\"\"\""},
      {"end\\", "\"\"\"\nend\\\n\"\"\""},
      {"a\"\"\"b", R"("""a\"""b""")"},
      {"a\"\"\"", "\"\"\"\na\\\"\"\"\n\"\"\""},
      {"\"\"\"\"", "\"\"\"\n\\\"\"\"\"\n\"\"\""},
      // Length counts UTF-16 code units: 35 emoji are 70 units, 36 are 72.
      {repeat("x", 70), "\"\"\"" + repeat("x", 70) + "\"\"\""},
      {repeat("x", 71), "\"\"\"\n" + repeat("x", 71) + "\n\"\"\""},
      {repeat(kEmoji, 35), "\"\"\"" + repeat(kEmoji, 35) + "\"\"\""},
      {repeat(kEmoji, 36), "\"\"\"\n" + repeat(kEmoji, 36) + "\n\"\"\""},
      // Only \r\n, \n and \r end lines; U+2028, U+0085 and U+000B do not.
      {"a\xe2\x80\xa8 b\xc2\x85 c\x0b d", "\"\"\"a\xe2\x80\xa8 b\xc2\x85 c\x0b d\"\"\""},
      {"a\rb", "\"\"\"\na\rb\n\"\"\""},
      {"a\r\n b", "\"\"\"\na\r\n b\n\"\"\""},
      // Trailing empty lines (only code builds such values) count as lines.
      {"a\n", "\"\"\"\na\n\n\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintBlockString(c.in), c.want) << c.in;
}

TEST(PrintLayout, ArgumentLinesCountUtf16CodeUnits) {
  // "f(a: \"" + 72 characters + "\")" is 80 characters; one emoji among them
  // makes it 81 UTF-16 code units and breaks the list, while a two-byte
  // character (one code unit) does not.
  std::string fits = "{ f(a: \"" + repeat("x", 71) + "\xc3\xa9\") }";
  EXPECT_EQ(printSource(fits), "{\n  f(a: \"" + repeat("x", 71) + "\xc3\xa9\")\n}");
  std::string over = "{ f(a: \"" + repeat("x", 71) + kEmoji + "\") }";
  EXPECT_EQ(printSource(over), "{\n  f(\n    a: \"" + repeat("x", 71) + kEmoji + "\"\n  )\n}");
}

TEST(PrintLayout, ArgumentLinesAndBlockStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"the limit ignores the indentation of enclosing blocks",
       "{ a { b { c(x: \"" + repeat("y", 70) + "\") } } }",
       "{\n  a {\n    b {\n      c(x: \"" + repeat("y", 70) + "\")\n    }\n  }\n}"},
      {"a block string in a short argument list is indented with its field",
       "{ a { f(x: \"\"\"\n  l1\n  l2\n\"\"\") } }",
       "{\n  a {\n    f(x: \"\"\"\n    l1\n    l2\n    \"\"\")\n  }\n}"},
      {"a multi-line default value breaks argument definitions",
       "type T { f(a: Int, b: String = \"\"\"\nx\ny\n\"\"\"): Int }",
       "type T {\n  f(\n    a: Int\n    b: String = \"\"\"\n    x\n    y\n    \"\"\"\n  ): Int\n}"},
      {"directive definitions break like field definitions",
       "directive @d(\"about a\" a: Int, b: Int) repeatable on FIELD | QUERY",
       "directive @d(\n  \"about a\"\n  a: Int\n  b: Int\n) repeatable on FIELD | QUERY"},
      {"executable fields never break for descriptions they cannot have",
       "query Q($a: Int = 1 @d, $b: [[String!]]! = [[\"x\"]]) @q { f(a: $a) @k(x: {y: [1]}) }",
       "query Q($a: Int = 1 @d, $b: [[String!]]! = [[\"x\"]]) @q {\n  f(a: $a) @k(x: {y: [1]})\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(printSource(c.in), c.want) << c.name;
}

TEST(PrintOptions, OmitDescriptionsDropsEveryDescriptionAndItsLineBreaks) {
  const std::string source = R"("schema" schema { query: Q }
"""scalar""" scalar S
"type" type Q { "field" f("arg" a: Int = 1 """arg 2""" b: Int): Int }
"enum" enum E { "value" V W }
"input" input I { "input field" i: Int }
"directive" directive @d("arg" a: Int) on FIELD
extend type Q { g: Int })";
  EXPECT_EQ(printSource(source, {.omitDescriptions = true}),
            "schema {\n  query: Q\n}\n\n"
            "scalar S\n\n"
            "type Q {\n  f(a: Int = 1, b: Int): Int\n}\n\n"
            "enum E {\n  V\n  W\n}\n\n"
            "input I {\n  i: Int\n}\n\n"
            "directive @d(a: Int) on FIELD\n\n"
            "extend type Q {\n  g: Int\n}");
  // Without the option every description stays where it was written.
  std::string full = printSource(source);
  for (const char* d : {"\"schema\"\nschema", "\"\"\"scalar\"\"\"\nscalar", "\"type\"\ntype",
                        "  \"field\"\n  f(\n    \"arg\"\n    a: Int = 1\n    \"\"\"arg 2\"\"\"\n",
                        "  \"value\"\n  V", "\"input field\"\n  i", "\"directive\"\ndirective"}) {
    EXPECT_NE(full.find(d), std::string::npos) << d << "\nin:\n" << full;
  }
}

// Builds documents the parser never produces.
class Builder {
 public:
  ast::Document doc;

  ast::Ref selectionSet(std::vector<ast::Selection> selections) {
    std::vector<ast::Ref> refs;
    for (const auto& s : selections) refs.push_back(doc.Add(doc.selections, s));
    ast::SelectionSet set;
    set.selections = doc.MakeList(refs);
    return doc.Add(doc.selectionSets, set);
  }
  ast::Ref namedType(std::string_view name) {
    ast::Type t;
    t.name = name;
    return doc.Add(doc.types, t);
  }
  void operation(std::string_view name, ast::Ref selectionSet) {
    ast::OperationDefinition op;
    op.operationType = ast::OperationType::Query;
    op.name = name;
    op.selectionSet = selectionSet;
    doc.AddRootNode({ast::NodeKind::OperationDefinition, doc.Add(doc.operations, op)});
  }
  ast::RefList names(std::vector<std::string_view> ns) {
    std::vector<ast::Ref> refs;
    for (auto n : ns) refs.push_back(doc.Add(doc.names, n));
    return doc.MakeList(refs);
  }
};

TEST(PrintBuiltDocuments, EmptySelectionSets) {
  Builder b;
  b.operation("", b.selectionSet({}));  // prints as nothing and is left out
  b.operation("Q", b.selectionSet({}));
  ast::FragmentDefinition frag;
  frag.name = "F";
  frag.typeCondition = b.namedType("T");
  frag.selectionSet = b.selectionSet({});
  b.doc.AddRootNode({ast::NodeKind::FragmentDefinition, b.doc.Add(b.doc.fragments, frag)});
  ast::Field field;
  field.name = "a";
  field.selectionSet = b.selectionSet({});
  ast::InlineFragment inl;
  inl.typeCondition = b.namedType("T");
  inl.selectionSet = b.selectionSet({});
  b.operation("R", b.selectionSet({{ast::SelectionKind::Field, b.doc.Add(b.doc.fields, field)},
                                   {ast::SelectionKind::InlineFragment,
                                    b.doc.Add(b.doc.inlineFragments, inl)}}));
  EXPECT_EQ(Print(b.doc), "query Q \n\nfragment F on T \n\nquery R {\n  a\n  ... on T\n}");

  Builder only;
  only.operation("", only.selectionSet({}));
  EXPECT_EQ(Print(only.doc), "");
}

TEST(PrintBuiltDocuments, UnionLookupFieldsAreNotPrinted) {
  Builder b;
  ast::FieldDefinition typename_;
  typename_.name = "__typename";
  typename_.type = b.namedType("String");
  ast::Ref f = b.doc.Add(b.doc.fieldDefinitions, typename_);
  ast::TypeDefinition u;
  u.kind = ast::TypeDefinitionKind::Union;
  u.name = "U";
  u.unionMembers = b.names({"A", "B"});
  u.fields = b.doc.MakeList(&f, 1);
  b.doc.AddRootNode({ast::NodeKind::TypeDefinition, b.doc.Add(b.doc.typeDefinitions, u)});
  EXPECT_EQ(Print(b.doc), "union U = A | B");
}

TEST(PrintNode, SingleNodesPrintAsAtTheStartOfALine) {
  ast::Document doc;
  Report report;
  ASSERT_TRUE(ParseDocument(
      "query Q($v: [Int!] = [1, 2]) { f(o: {a: \"\"\"x\ny\"\"\", b: [$v]}) { g } }", doc, report))
      << report.Text();
  const ast::Field& f = doc.fields[0];
  ast::Ref arg = doc.at(f.arguments, 0);
  EXPECT_EQ(PrintNode(doc, {ast::NodeKind::Value, doc.arguments[arg].value}),
            "{a: \"\"\"\nx\ny\n\"\"\", b: [$v]}");
  EXPECT_EQ(PrintNode(doc, {ast::NodeKind::Field, 0}),
            "f(o: {a: \"\"\"\nx\ny\n\"\"\", b: [$v]}) {\n  g\n}");
  EXPECT_EQ(PrintNode(doc, {ast::NodeKind::VariableDefinition, 0}), "$v: [Int!] = [1, 2]");
  EXPECT_EQ(PrintNode(doc, {ast::NodeKind::Type, doc.variableDefinitions[0].type}), "[Int!]");
  EXPECT_EQ(PrintNode(doc, {ast::NodeKind::Unknown, 0}), "");
}

}  // namespace
}  // namespace tarvo::gql
