/*
 * Checks the in-memory schema document: name-ordered iteration over its maps, the text and copying
 * of nested types, and the exact bytes of its JSON form. Most documents come from schema text
 * through the parse helper; type definitions and one document with invalid bytes are put together
 * by hand. The JSON has to be reproducible, so maps are written by name while each member's Index
 * keeps its place in the source.
 */
#include "gql/schema/schema_ast/document.h"

#include <gtest/gtest.h>

#include <string>

#include "gql/schema/schema_parser/parser.h"

namespace tarvo::schema {
namespace {

// A parse error fails the test but still returns the document, as far as it was filled.
SchemaDocument parse(const std::string& text) {
  Source src{"schema", text};
  SchemaDocument doc;
  auto err = Parse(src, doc);
  EXPECT_FALSE(err) << (err ? err->Text() : "");
  return doc;
}

// Order is by byte value: "Z" sorts before "_", and "_" before lower-case letters, which puts
// "__typename" ahead of "_c". The indexes follow the source instead: the added __typename takes 0,
// then b, a, _c and Z take 1 to 4.
TEST(SchemaDocument, OrderedIsByName) {
  FieldMap absent;
  EXPECT_TRUE(absent.Ordered().empty());
  SchemaDocument doc = parse("type T { b: Int a: Int _c: Int Z: Int }");
  std::vector<std::string> keys;
  std::vector<int> indexes;
  for (const FieldMapPair& p : doc.Types.at("T").Fields.Ordered()) {
    keys.emplace_back(p.Key);
    indexes.push_back(p.Val->Index);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "__typename", "_c", "a", "b"}));
  EXPECT_EQ(indexes, (std::vector<int>{4, 0, 3, 2, 1}));
}

// Name follows the nested lists down to the innermost type. Required belongs to its own level: the
// middle list leaves it unset, so no "!" stands between the two closing brackets.
TEST(TypeDefinition, NameAndString) {
  TypeDefinition inner;
  inner.TypeName = "String";
  inner.Required = true;
  TypeDefinition list;
  list.List = std::make_unique<TypeDefinition>(inner);
  TypeDefinition outer;
  outer.List = std::make_unique<TypeDefinition>(list);
  outer.Required = true;
  EXPECT_EQ(outer.String(), "[[String!]]!");
  EXPECT_EQ(outer.Name(), "String");
  TypeDefinition copy = outer;  // deep
  copy.List->List->TypeName = "Int";
  EXPECT_EQ(outer.String(), "[[String!]]!");
  EXPECT_EQ(copy.String(), "[[Int!]]!");
}

// The type In is not declared, yet the text parses, so names are not resolved at this stage.
// Numbers are stored and written as strings, such as 3 as "3". Field f has Index 1 in Q, after
// __typename, but 0 in interface N, which gets no such field.
TEST(SchemaDocument, JSONForm) {
  SchemaDocument doc = parse(R"(
    schema @s { query: Q }
    scalar S
    type Q implements N @d(a: "x<y", b: [1, {k: "&"}]) { f(x: [String!]! = ["\u2028"] @e): Int @e }
    interface N { f: Int }
    input I { a: Int = 3 }
    enum E { A @e }
    union U = Q
    directive @d(a: String, b: In) on OBJECT
  )");
  const std::string want =
      R"({"SchemaDirectives":{"s":{"Name":"s","Args":null}},)"
      R"("Operations":{"query":"Q"},)"
      R"("Scalars":{"S":{"Name":"S"}},)"
      R"("Types":{"Q":{"Name":"Q","Fields":{)"
      R"("__typename":{"Name":"__typename","Type":{"TypeName":"String","Required":true},"DefaultValue":null,"Index":0},)"
      R"("f":{"Name":"f","Type":{"TypeName":"Int","Required":false},)"
      R"("Args":{"x":{"Name":"x","Type":{"TypeName":"","List":{"TypeName":"String","Required":true},"Required":true},)"
      R"("DefaultValue":["\u2028"],"Directives":{"e":{"Name":"e","Args":null}},"Index":0}},)"
      R"("Directives":{"e":{"Name":"e","Args":null}},"DefaultValue":null,"Index":1}},)"
      R"("Implements":["N"],"Directives":{"d":{"Name":"d","Args":{)"
      R"("a":{"Name":"a","TypeName":"","Value":"x\u003cy","Index":0},)"
      R"("b":{"Name":"b","TypeName":"","Value":["1",{"k":"\u0026"}],"Index":1}}}}}},)"
      R"("Inputs":{"I":{"Name":"I","Fields":{"a":{"Name":"a","Type":{"TypeName":"Int","Required":false},"DefaultValue":"3","Index":0}}}},)"
      R"("Interfaces":{"N":{"Name":"N","Fields":{"f":{"Name":"f","Type":{"TypeName":"Int","Required":false},"DefaultValue":null,"Index":0}}}},)"
      R"("DirectiveDefinitions":{"d":{"Name":"d","Args":{)"
      R"("a":{"Name":"a","Type":{"TypeName":"String","Required":false},"DefaultValue":null,"Index":0},)"
      R"("b":{"Name":"b","Type":{"TypeName":"In","Required":false},"DefaultValue":null,"Index":1}},)"
      R"("Locations":["OBJECT"]}},)"
      R"("Enums":{"E":{"Name":"E","Values":{"A":{"Name":"A","Directives":{"e":{"Name":"e","Args":null}},"Index":0}}}},)"
      R"("Unions":{"U":{"Name":"U","Values":{"Q":{"Name":"Q","Index":0}}}}})";
  EXPECT_EQ(MarshalJSON(doc), want);
}

TEST(SchemaDocument, JSONEscapesAndInvalidUTF8) {
  SchemaDocument doc;
  Scalar s;
  s.Name = "A";
  Directive d;
  d.Name = "x";
  d.Args.emplace("v", DirectiveArgument{"v", "", AnyValue::Str("<>&\xE2\x80\xA9\xFF\"\\\n"), 0});
  s.Directives.emplace("x", d);
  doc.Scalars.emplace("A", s);
  std::string json = MarshalJSON(doc);
  EXPECT_NE(json.find(R"("Value":"\u003c\u003e\u0026\u2029\ufffd\"\\\n")"), std::string::npos)
      << json;
}

TEST(SchemaDocument, SameTextGivesIdenticalJSON) {
  const std::string text = R"(
    type Q { z: Int a: Int m(c: Int, b: Int, a: Int): Int }
    enum E { C B A }
    input I { y: Int x: Int }
    extend type Q { n: Int }
  )";
  std::string first = MarshalJSON(parse(text));
  EXPECT_EQ(first, MarshalJSON(parse(text)));
  // Filled in the other order, the maps still write the same bytes.
  SchemaDocument a = parse("enum E { A } enum F { B }");
  // Only whole definitions are swapped here. Swapping fields or enum values would change the
  // output, because their Index is written too.
  SchemaDocument b = parse("enum F { B } enum E { A }");
  EXPECT_EQ(MarshalJSON(a), MarshalJSON(b));
}

}  // namespace
}  // namespace tarvo::schema
