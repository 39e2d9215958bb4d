/*
 * Exercises the parser that turns schema text into a SchemaDocument of maps keyed by name. Texts
 * go through parseOk or parseFail, and the tests then look up single elements, their indexes and
 * values, or the fault's message and position. Much of the checking concerns Index, the number a
 * member gets in its parent, since repeats and extensions affect it. The later tests cover text
 * written by the printer, the limit on nesting and the trace log.
 */
#include "gql/schema/schema_parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/log/log.h"

namespace tarvo::schema {
namespace {

// Reports a fault without stopping the test, so the lookups that follow may fail as well; the text
// printed here is the first thing to read.
SchemaDocument parseOk(const std::string& text) {
  Source src{"schema", text};
  SchemaDocument doc;
  auto err = Parse(src, doc);
  EXPECT_FALSE(err) << text << "\n" << (err ? err->Text() : "");
  return doc;
}

// Should Parse succeed against expectation, the empty SyntaxError returned lets the caller's
// comparisons fail normally instead of reading an empty optional.
SyntaxError parseFail(const std::string& text) {
  Source src{"schema", text};
  SchemaDocument doc;
  auto err = Parse(src, doc);
  EXPECT_TRUE(err) << text;
  return err.value_or(SyntaxError{});
}

// Flattens a field map to name and index pairs in the order Ordered gives, so that one comparison
// checks the members, their order and their numbering.
std::vector<std::pair<std::string, int>> fieldIndexes(const FieldMap& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& p : m.Ordered()) out.emplace_back(std::string(p.Key), p.Val->Index);
  return out;
}

using Indexes = std::vector<std::pair<std::string, int>>;

// Text with nothing but blanks and comments is valid. The maps of the result are present but
// empty, which is why the JSON shows {} for them and not null.
TEST(SchemaParser, EmptyTextGivesEmptyMaps) {
  SchemaDocument doc = parseOk("  # nothing\n");
  EXPECT_EQ(doc, SchemaDocument{});
  EXPECT_EQ(MarshalJSON(doc),
            R"({"SchemaDirectives":{},"Operations":{},"Scalars":{},"Types":{},"Inputs":{},)"
            R"("Interfaces":{},"DirectiveDefinitions":{},"Enums":{},"Unions":{}})");
}

TEST(SchemaParser, ObjectTypeGetsTypename) {
  SchemaDocument doc = parseOk("type Query { a: Int b(x: [ID!]! = [1, 2]): [String!]! }");
  const Type& q = doc.Types.at("Query");
  // Object types get a __typename field at index 0, so the written fields count from 1.
  EXPECT_EQ(fieldIndexes(q.Fields), (Indexes{{"__typename", 0}, {"a", 1}, {"b", 2}}));
  const Field& tn = q.Fields.at("__typename");
  EXPECT_EQ(tn.Type.String(), "String!");
  EXPECT_EQ(q.Fields.at("a").Type.String(), "Int");
  const Field& b = q.Fields.at("b");
  EXPECT_EQ(b.Type.String(), "[String!]!");
  // A list type has no name of its own. List leads to the element type, each level has its own
  // Required flag, and Name() goes down to the innermost named type.
  EXPECT_TRUE(b.Type.TypeName.empty());
  ASSERT_TRUE(b.Type.List);
  EXPECT_EQ(b.Type.List->TypeName, "String");
  EXPECT_TRUE(b.Type.List->Required);
  EXPECT_EQ(b.Type.Name(), "String");
  const Argument& x = b.Args.at("x");
  EXPECT_EQ(x.Index, 0);
  EXPECT_EQ(x.DefaultValue.kind, AnyValue::Kind::List);
  // Numbers are kept as their text, not converted.
  EXPECT_EQ(x.DefaultValue.list, (std::vector<AnyValue>{AnyValue::Str("1"), AnyValue::Str("2")}));
}

// Unlike object types, these kinds get no __typename field, so their first written member has
// index 0.
TEST(SchemaParser, InputsInterfacesEnumsUnionsCountFromZero) {
  SchemaDocument doc = parseOk(R"(
    "described" input I { a: Int = 5 @x b: String @y = "five" @z }
    interface N { a: ID b: ID }
    enum E { "d" A @old B }
    union U = A | B
    scalar S @s(v: FIVE)
  )");
  const Input& in = doc.Inputs.at("I");
  EXPECT_EQ(fieldIndexes(in.Fields), (Indexes{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(in.Fields.at("a").DefaultValue, AnyValue::Str("5"));
  EXPECT_EQ(in.Fields.at("a").Directives.count("x"), 1u);
  // Directives after the default value replace those before it.
  EXPECT_EQ(in.Fields.at("b").DefaultValue, AnyValue::Str("five"));
  EXPECT_EQ(in.Fields.at("b").Directives.size(), 1u);
  EXPECT_EQ(in.Fields.at("b").Directives.count("z"), 1u);
  EXPECT_EQ(fieldIndexes(doc.Interfaces.at("N").Fields), (Indexes{{"a", 0}, {"b", 1}}));
  const Enum& e = doc.Enums.at("E");
  EXPECT_EQ(e.Values.at("A").Index, 0);
  EXPECT_EQ(e.Values.at("B").Index, 1);
  EXPECT_EQ(e.Values.at("A").Directives.count("old"), 1u);
  // The directive on A must not carry over to the next value.
  EXPECT_TRUE(e.Values.at("B").Directives.empty());
  const Union& u = doc.Unions.at("U");
  EXPECT_EQ(u.Values.at("A").Index, 0);
  EXPECT_EQ(u.Values.at("B").Index, 1);
  EXPECT_EQ(doc.Scalars.at("S").Directives.at("s").Args.at("v").Value, AnyValue::Str("FIVE"));
}

TEST(SchemaParser, ImplementsSchemaAndDirectiveDefinitions) {
  SchemaDocument doc = parseOk(R"(
    schema @entry { query: Q mutation: M }
    type A implements B & C { x: Int }
    directive @auth(role: String = "admin") on FIELD_DEFINITION | OBJECT
  )");
  // The names keep the order in which they were written, here and in Locations below.
  EXPECT_EQ(doc.Types.at("A").Implements, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(doc.Operations.size(), 2u);
  EXPECT_EQ(doc.Operations.at("query"), "Q");
  EXPECT_EQ(doc.Operations.at("mutation"), "M");
  EXPECT_EQ(doc.SchemaDirectives.count("entry"), 1u);
  const DirectiveDefinition& auth = doc.DirectiveDefinitions.at("auth");
  EXPECT_EQ(auth.Args.at("role").DefaultValue, AnyValue::Str("admin"));
  EXPECT_EQ(auth.Args.at("role").Index, 0);
  EXPECT_EQ(auth.Locations, (std::vector<std::string>{"FIELD_DEFINITION", "OBJECT"}));
}

// A scalar value keeps its token's text but not its kind: 5 and "5" give equal values, and null
// becomes the text "null" rather than an absent value. Lists and objects keep their structure,
// with such texts at the leaves.
TEST(SchemaParser, ValuesAreTokenText) {
  SchemaDocument doc = parseOk(R"(
    type Q { f(a: Int = 5, b: String = "5", c: E = FIVE, d: In = {k: "v", n: {m: 1}}, e: Int = null): Int }
  )");
  const ArgumentMap& args = doc.Types.at("Q").Fields.at("f").Args;
  EXPECT_EQ(args.at("a").DefaultValue, AnyValue::Str("5"));
  EXPECT_EQ(args.at("b").DefaultValue, AnyValue::Str("5"));
  EXPECT_EQ(args.at("c").DefaultValue, AnyValue::Str("FIVE"));
  EXPECT_EQ(args.at("e").DefaultValue, AnyValue::Str("null"));
  const AnyValue& d = args.at("d").DefaultValue;
  ASSERT_EQ(d.kind, AnyValue::Kind::Map);
  EXPECT_EQ(d.map.at("k"), AnyValue::Str("v"));
  EXPECT_EQ(d.map.at("n").map.at("m"), AnyValue::Str("1"));
  EXPECT_TRUE(args.at("a").Directives.empty());
}

// The index counter runs on over a repeat: a gets 1, b gets 2, and the second a replaces the first
// with index 3. The pairs still list a ahead of b, so Ordered does not sort by index.
TEST(SchemaParser, RepeatedMembersKeepTheLastWithItsIndex) {
  SchemaDocument doc = parseOk("type T { a: Int b: Int a: String } type T2 @d(x: 1) @d(x: 2)");
  EXPECT_EQ(fieldIndexes(doc.Types.at("T").Fields),
            (Indexes{{"__typename", 0}, {"a", 3}, {"b", 2}}));
  EXPECT_EQ(doc.Types.at("T").Fields.at("a").Type.String(), "String");
  EXPECT_EQ(doc.Types.at("T2").Directives.at("d").Args.at("x").Value, AnyValue::Str("2"));
}

// Members of an extension are numbered on from those of the definition: T ends at b with 2, so c
// and d get 3 and 4, and __typename stays single at 0. Implemented names are appended, and
// directives and operations are added to the existing ones.
TEST(SchemaParser, ExtensionsMerge) {
  SchemaDocument doc = parseOk(R"(
    type T implements A { a: Int b: Int }
    extend type T implements B @ext { c: Int d: Int }
    enum E { X } extend enum E { Y }
    input I { a: Int } extend input I @on { b: Int }
    interface N { a: Int } extend interface N { b: Int }
    union U = A extend union U @tag extend union U = B
    scalar S extend scalar S @tagged
    schema { query: Q } extend schema @dir { mutation: M }
  )");
  const Type& t = doc.Types.at("T");
  EXPECT_EQ(fieldIndexes(t.Fields),
            (Indexes{{"__typename", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
  EXPECT_EQ(t.Implements, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(t.Directives.count("ext"), 1u);
  EXPECT_EQ(doc.Enums.at("E").Values.at("Y").Index, 1);
  EXPECT_EQ(doc.Enums.at("E").Values.size(), 2u);
  EXPECT_EQ(fieldIndexes(doc.Inputs.at("I").Fields), (Indexes{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(doc.Inputs.at("I").Directives.count("on"), 1u);
  EXPECT_EQ(fieldIndexes(doc.Interfaces.at("N").Fields), (Indexes{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(doc.Unions.at("U").Values.at("B").Index, 1);
  EXPECT_EQ(doc.Unions.at("U").Directives.count("tag"), 1u);
  EXPECT_EQ(doc.Scalars.at("S").Directives.count("tagged"), 1u);
  EXPECT_EQ(doc.Operations.at("query"), "Q");
  EXPECT_EQ(doc.Operations.at("mutation"), "M");
  EXPECT_EQ(doc.SchemaDirectives.count("dir"), 1u);
}

// The two texts also list the definitions themselves in a different order, so neither the place of
// an extension nor that of a definition may affect the result.
TEST(SchemaParser, ExtensionBeforeDefinitionGivesTheSameDocument) {
  const std::string after = R"(
    schema { query: Q } extend schema { mutation: M }
    type T { a: Int } extend type T { b: Int }
    enum E { X } extend enum E { Y }
  )";
  const std::string before = R"(
    extend type T { b: Int } extend enum E { Y } extend schema { mutation: M }
    enum E { X } type T { a: Int } schema { query: Q }
  )";
  EXPECT_EQ(MarshalJSON(parseOk(before)), MarshalJSON(parseOk(after)));
  // An extension with no definition at all stands as the element.
  SchemaDocument alone = parseOk("extend type Lone { a: Int }");
  // An extension standing alone for an object type gets its __typename field like a definition
  // does.
  EXPECT_EQ(fieldIndexes(alone.Types.at("Lone").Fields), (Indexes{{"__typename", 0}, {"a", 1}}));
}

// Constructs the toolkit's printer writes for valid schemas, which the
// dialect must read.
TEST(SchemaParser, AcceptsWhatThePrinterWrites) {
  // Packs several less common forms into one text: repeatable, an interface that implements
  // others, lists and objects nested in default values and directive arguments, and extensions
  // that bring only directives or interfaces and no body.
  SchemaDocument doc = parseOk(R"(
directive @tag(name: String!) repeatable on FIELD_DEFINITION | OBJECT

interface Node {
  id: ID!
}

interface Entity implements Node & Other @tag(name: "e") {
  id: ID!
}

input SortInput {
  field: String = "price"
  sort: SortInput = {field: "price", tieBreakers: ["id", "name"], nested: [[1], [{a: [2]}]]}
}

type User @tag(name: "a") @auth(rules: [{allow: owner, ops: [read, update]}], m: {a: [1]}) {
  f(a: [[Int!]] = [[1, 2], []], b: SortInput = {}): Int
}

extend schema @onSchema

extend union Feed @onUnion

extend interface Node implements Base
)");
  EXPECT_EQ(doc.DirectiveDefinitions.at("tag").Locations.size(), 2u);
  // An interface keeps to its written fields even when it implements others: the fields of Node
  // are not merged in and no __typename is added.
  EXPECT_EQ(fieldIndexes(doc.Interfaces.at("Entity").Fields), (Indexes{{"id", 0}}));
  const AnyValue& sort = doc.Inputs.at("SortInput").Fields.at("sort").DefaultValue;
  EXPECT_EQ(sort.map.at("tieBreakers").list.size(), 2u);
  // Step by step: nested is [[1], [{a: [2]}]], list[1] is [{a: [2]}], its list[0] is the object,
  // and the first element of a is 2.
  EXPECT_EQ(sort.map.at("nested").list[1].list[0].map.at("a").list[0], AnyValue::Str("2"));
  const Directive& auth = doc.Types.at("User").Directives.at("auth");
  const AnyValue& rules = auth.Args.at("rules").Value;
  ASSERT_EQ(rules.kind, AnyValue::Kind::List);
  EXPECT_EQ(rules.list[0].map.at("ops").list[1], AnyValue::Str("update"));
  // Directive arguments are numbered from 0 as written: rules is 0 and m is 1.
  EXPECT_EQ(auth.Args.at("m").Index, 1);
  EXPECT_EQ(doc.SchemaDirectives.count("onSchema"), 1u);
  // Feed is never defined, only extended with a directive, so it exists with no members.
  EXPECT_EQ(doc.Unions.at("Feed").Values.size(), 0u);
}

// Where the parser rejects a token it has only peeked at, the position is that token's own, as for
// Int in "a Int". Where it has already consumed the offending name, the position is that of the
// token after it: the bad location FIELDS is reported at column 24, where the bar stands, or at
// column 23, the end of the text, if nothing follows. Commas are ignored, so in "implements B, C"
// the name C stands there without the needed ampersand.
TEST(SchemaParser, Faults) {
  struct Case {
    std::string text;
    std::string message;
    int line;
    int column;
  };
  const Case cases[] = {
      {"type A implements B, C { x: Int }", "Unexpected Literal(C)", 1, 22},
      {"union U A | B", "Expected =, found Literal", 1, 9},
      {"schema { foo: Query }", "invalid schema", 1, 15},
      {"directive @a on FIELDS", "invalid directive location FIELDS", 1, 23},
      {"directive @a on FIELDS | FIELD", "invalid directive location FIELDS", 1, 24},
      {"directive @a(x: Int) repeat on FIELD", "Expected \"on\", found Literal(repeat)", 1, 22},
      {"type Q { a Int }", "Expected :, found Literal", 1, 12},
      {"type { a: Int }", "Expected literal, found CurlyBracketOpen({)", 1, 6},
      {"type Q { a: ! }", "invalid parse type: ! - !", 1, 15},
      {"type Q { a: [Int }", "Expected ], found }", 1, 18},
      {"foo Bar", "Unexpected Literal(foo)", 1, 1},
      {"extend foo", "Unexpected Literal(foo)", 1, 8},
      {"{ }", "Unexpected CurlyBracketOpen({)", 1, 1},
      {"union U = \"A\" | \"B\"\n\"desc\" | C", "Unexpected VerticalBar(|)", 2, 8},
      // A lexer fault the parser only peeks at gives the parser's message;
      // one it consumes gives the lexer's message.
      {"type Q { ?: Int }", "Expected literal, found Invalid", 1, 10},
      {"type Q { a: 00 }", "Invalid number, unexpected digit after 0: \"0\".", 1, 14},
      {"type Q { a(x: Int = \"\\q\"): Int }", "Invalid character escape sequence: \\q.", 1, 23},
      {"type Q { a(x: [Int] = [1, 2", "Unexpected EOF", 1, 28},
      {"\n\ntype Q {\n  a: Int\n", "Expected literal, found EOF", 5, 1},
  };
  for (const Case& c : cases) {
    SyntaxError e = parseFail(c.text);
    EXPECT_EQ(e.Message, c.message) << c.text;
    // Guards the indexing below; ASSERT leaves the whole test at the first case that breaks it.
    ASSERT_EQ(e.Locations.size(), 1u) << c.text;
    EXPECT_EQ(e.Locations[0].Line, c.line) << c.text;
    EXPECT_EQ(e.Locations[0].Column, c.column) << c.text;
    EXPECT_EQ(e.Extensions.at("file"), "schema");
  }
  // The text form takes the file from the source name and the line from the error.
  EXPECT_EQ(parseFail("\n\n type Q { a: ! }").Text(), "schema:3: invalid parse type: ! - !");
}

// Nested types and values are bounded separately from the length of the text. Without a bound,
// 100000 open brackets could exhaust the stack of a recursive parser before any fault is reported,
// so both kinds of nesting are tried.
TEST(SchemaParser, DeepNestingIsAFaultNotACrash) {
  std::string deepType = "type Q { a: " + std::string(100000, '[') + "Int }";
  EXPECT_EQ(parseFail(deepType).Message, "nesting is too deep (more than 512 levels)");
  std::string deepValue = "type Q { a(x: Int = " + std::string(100000, '[') + "): Int }";
  EXPECT_EQ(parseFail(deepValue).Message, "nesting is too deep (more than 512 levels)");
  // The deepest nesting the toolkit lets through still parses.
  std::string ok = "type Q { a(x: Int = " + std::string(500, '[') + std::string(500, ']') +
                   "): " + std::string(500, '[') + "Int" + std::string(500, ']') + " }";
  // The text has 500 levels in the default value and another 500 in the field type. Both are below
  // 512 alone but not added together, so levels must be given back when a bracket closes.
  parseOk(ok);
}

// The sink and the level are shared by the whole process, so the test puts the level back and
// removes its sink before checking anything.
TEST(SchemaParser, TraceLines) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector and must not stay installed once this function
  // has returned.
  log::SetSink([&](log::Level, std::string_view line) { lines.emplace_back(line); });
  // Read before Configure, which sets the level to trace.
  log::Level saved = log::GetLevel();
  log::Configure(log::Config{"trace", "json", true});
  parseOk("type Q { a: [Int] }");
  log::SetLevel(saved);
  log::SetSink({});
  // Joined into one text, because the check is only that the entries occur, not on which line or
  // in which order.
  std::string all;
  for (const auto& l : lines) all += l;
  // The second needle needs the delimiter x: its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  for (const char* needle :
       {R"("_msg":"parseDocument")", R"x("token":"Literal(type)")x", R"("_msg":"parseType")",
        R"("_msg":"parseField")", R"("_msg":"parseTypeDefinition")",
        R"("_msg":"parseTypeDefinition::done")", R"("type":"[Int]")"}) {
    EXPECT_NE(all.find(needle), std::string::npos) << needle << "\n" << all;
  }
}

}  // namespace
}  // namespace tarvo::schema
