// The generator's own rules: faults of the schema text, values the
// reference tools cannot print, hostile nesting, repeated definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/introspection/oracle.h"
#include "gql/toolkit/introspection/values.h"
#include "gql/toolkit/parser.h"

namespace tarvo::gql::introspection {
namespace {

// Parses and generates with the same report, so the text must be free of syntax faults for the
// returned errors to be the generator's own. The data is handed over even if there were errors;
// callers interested only in the report leave out null.
Report generate(const std::string& sdl, Data* out = nullptr) {
  ast::Document doc;
  Report report;
  EXPECT_TRUE(ParseDocument(sdl, doc, report)) << report.Text();
  Data d = Generate(doc, report);
  if (out) *out = std::move(d);
  return report;
}

// The pointer leads into d and is good only while d lives unchanged. Null means that the type is
// not listed, which some tests expect.
const FullType* findType(const Data& d, std::string_view name) {
  for (const FullType& t : d.schema.types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The first argument of the first field of a type.
const InputValue& arg(const Data& d, std::string_view type) {
  // Needs a type that is present and has fields, since neither is checked here; at() throws if the
  // field or argument list is empty.
  return findType(d, type)->fields->at(0).args.at(0);
}

// The cases cover references to unknown types, extensions without a matching definition, types
// used in a position their kind does not allow, reserved names and bad directive arguments. Only
// the first error is compared, so a fault may bring further ones after it.
TEST(IntrospectionGenerator, ReportsFaultsOfTheSchema) {
  struct Case {
    const char* sdl;
    const char* error;
  };
  const Case cases[] = {
      {"type Query { a: Missing }", "Unknown type \"Missing\"."},
      {"type Query { a(x: [Missing!]): Int }", "Unknown type \"Missing\"."},
      {"type Query implements Nope { a: Int }", "Unknown type \"Nope\"."},
      {"type Query { a: Int } union U = Nope", "Unknown type \"Nope\"."},
      {"schema { query: Root } type Query { a: Int }", "Unknown type \"Root\"."},
      {"type Query { a: Int } extend type Other { b: Int }",
       "Cannot extend type \"Other\" because it is not defined."},
      {"type Query { a: Int } extend input Query { b: Int }",
       "Cannot extend non-input object type \"Query\"."},
      {"type Query { a: In } input In { x: Int }", "Type \"In\" cannot be used as an output type."},
      {"type Query { a(x: Query): Int }", "Type \"Query\" cannot be used as an input type."},
      {"type Query implements Query { a: Int }", "Interface \"Query\" must be an interface type."},
      {"type Query { a: Int } union U = Query | E enum E { A }",
       "Union member \"E\" must be an object type."},
      {"schema { query: E } enum E { A }", "Root type \"E\" must be an object type."},
      {"type Query { a: Int } type __Mine { a: Int }",
       "Name \"__Mine\" must not begin with \"__\", which is reserved by GraphQL introspection."},
      {"type Query { a: Int } scalar D @specifiedBy",
       "Argument \"url\" of required type \"String!\" was not provided."},
      {"type Query { a: Int } scalar D @specifiedBy(url: 5)",
       "Argument \"url\" of @specifiedBy has an invalid value."},
      {"type Query { a: Int @deprecated(reason: 5) }",
       "Argument \"reason\" of @deprecated has an invalid value."},
  };
  for (const Case& c : cases) {
    Report r = generate(c.sdl);
    // Must stop the test, because front() on an empty list is undefined.
    ASSERT_FALSE(r.externalErrors.empty()) << c.sdl;
    EXPECT_EQ(r.externalErrors.front().message, c.error) << c.sdl;
  }
}

TEST(IntrospectionGenerator, ErrorsCarryTheLocationOfTheFault) {
  Report r = generate("type Query {\n  a: Int\n  b: Missing\n}");
  ASSERT_EQ(r.externalErrors.size(), 1u);
  ASSERT_EQ(r.externalErrors[0].locations.size(), 1u);
  EXPECT_EQ(r.externalErrors[0].locations[0].line, 3u);
  EXPECT_EQ(r.externalErrors[0].locations[0].column, 6u);
}

// A repeated definition counts once, by its first occurrence.
TEST(IntrospectionGenerator, FirstOfRepeatedDefinitionsCounts) {
  Data d;
  // Query ends up with a, b and c: the Boolean a of the extension, the String b and the whole
  // second Query with z are dropped, while c is new and is added. The same rule holds for the
  // argument x, which keeps 1, for the enum value A and for the directive d, which keeps y. The
  // schema parser differs here: with repeated fields it keeps the last.
  Report r = generate(R"(
    type Query { a: Int "first" b: Int "second" b: String }
    extend type Query { a: Boolean c(x: Int = 1, x: Int = 2): Int }
    type Query { z: Int }
    enum E { A A B }
    directive @d(y: Int) on FIELD
    directive @d(z: Int) on QUERY
  )",
                      &d);
  EXPECT_FALSE(r.HasErrors()) << r.Text();
  const FullType* q = findType(d, "Query");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->fields->size(), 3u);
  EXPECT_EQ(q->fields->at(0).type.name, "Int");
  EXPECT_EQ(q->fields->at(1).description, "first");
  ASSERT_EQ(q->fields->at(2).args.size(), 1u);
  EXPECT_EQ(q->fields->at(2).args[0].defaultValue, "1");
  EXPECT_EQ(findType(d, "E")->enumValues->size(), 2u);
  EXPECT_EQ(d.schema.directives.at(0).args.at(0).name, "y");
}

// The reference tools recurse forever on input objects whose defaults
// refer back to themselves; here the inner default counts as absent.
TEST(IntrospectionGenerator, SelfReferringDefaultsEnd) {
  Data d;
  // Traced: x is {} of type A, so b is filled with its default {} of type B, whose a is filled
  // with {} of type A. There b is already being expanded and is left out, leaving {n: 1}. Going
  // back out gives {a: {n: 1}} for b, and then the outer n is added.
  Report r = generate(R"(
    type Query { a(x: A = {}): Int }
    input A { b: B = {} n: Int = 1 }
    input B { a: A = {} }
  )",
                      &d);
  EXPECT_FALSE(r.HasErrors()) << r.Text();
  EXPECT_EQ(arg(d, "Query").defaultValue, "{b: {a: {n: 1}}, n: 1}");
}

// Each input refers to the next and no type comes up twice, so the rule for self-reference does
// not end this expansion; only a limit on depth can.
TEST(IntrospectionGenerator, HostileDefaultNestingIsAnErrorNotACrash) {
  std::string sdl = "type Query { a(x: I0 = {}): Int }\n";
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    sdl += "input I" + std::to_string(i) + " { x: I" + std::to_string(i + 1) + " = {} }\n";
  }
  // Closes the chain, so that the last reference is to a known type and no other error comes
  // first.
  sdl += "input I" + std::to_string(n) + " { y: Int }\n";
  Report r = generate(sdl);
  ASSERT_TRUE(r.HasErrors());
  EXPECT_EQ(r.externalErrors.front().message, "Default values nest too deeply.");
}

// Lists and objects given to a custom scalar have no literal form in the
// reference tools (they fail the whole introspection); they are printed as
// written here.
TEST(IntrospectionGenerator, CustomScalarDefaultsPrintAsWritten) {
  Data d;
  Report r = generate(R"(
    scalar JSON
    type Query { a(x: JSON = {k: [1, 1.5e3, ENUMV, "s", null, -0], k: true, j: {}}): Int }
  )",
                      &d);
  EXPECT_FALSE(r.HasErrors()) << r.Text();
  // With a repeated key the later value wins but the place of the first is kept, so k prints
  // first, as true.
  EXPECT_EQ(arg(d, "Query").defaultValue, "{k: true, j: {}}");
  generate("scalar JSON type Query { a(x: JSON = [1, 1.5e3, ENUMV, \"s\", null, -0]): Int }", &d);
  // The values are normalised on the way: 1.5e3 prints as 1500, the enum value as a quoted string
  // and the integer -0 as 0.
  EXPECT_EQ(arg(d, "Query").defaultValue, "[1, 1500, \"ENUMV\", \"s\", null, 0]");
}

// 1e400 is beyond the largest double, about 1.8e308, and has no finite value to print. The
// argument stays, without a default and without an error.
TEST(IntrospectionGenerator, NonFiniteFloatDefaultIsLeftOut) {
  Data d;
  Report r = generate("type Query { a(x: Float = 1e400): Int }", &d);
  EXPECT_FALSE(r.HasErrors()) << r.Text();
  EXPECT_FALSE(arg(d, "Query").defaultValue.has_value());
}

// String is there because the field uses it, and Boolean although the text never mentions it. ID,
// Int and Float are absent until something brings them in; an explicit scalar definition is
// enough, even with no reference to it.
TEST(IntrospectionGenerator, StandardScalarsOnlyWhenReferred) {
  Data d;
  EXPECT_FALSE(generate("type Query { a: String }", &d).HasErrors());
  EXPECT_TRUE(findType(d, "String"));
  EXPECT_TRUE(findType(d, "Boolean"));
  EXPECT_FALSE(findType(d, "ID"));
  EXPECT_FALSE(findType(d, "Int"));
  EXPECT_FALSE(findType(d, "Float"));
  EXPECT_FALSE(generate("scalar ID type Query { a: String }", &d).HasErrors());
  EXPECT_TRUE(findType(d, "ID"));
}

TEST(IntrospectionValues, FloatsPrintLikeTheReferenceTools) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e15, "1000000000000000"},
      {9999999999999998.0, "9999999999999998"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-123.456, "-123.456"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(IntrospectionValues, StringsQuoteLikeTheReferenceTools) {
  EXPECT_EQ(QuoteString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(QuoteString("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The length is given because the text starts with a NUL byte, at which the constructor without
  // a length would stop.
  EXPECT_EQ(QuoteString(std::string("\x00\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001F\u007F")");
  // The bytes are U+0080, U+009F and U+00A0. Control characters up to U+009F are escaped with four
  // uppercase hex digits; U+00A0 is the first one past them and stays as it is.
  EXPECT_EQ(QuoteString("\xc2\x80\xc2\x9f\xc2\xa0"), "\"\\u0080\\u009F\xc2\xa0\"");
  // Other characters outside ASCII, the slash and angle brackets pass through unescaped.
  EXPECT_EQ(QuoteString("é 😀 / <>"), "\"é 😀 / <>\"");
}

}  // namespace
}  // namespace tarvo::gql::introspection
