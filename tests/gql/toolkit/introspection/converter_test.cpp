// The converter from an introspection result back to a schema document.
#include <gtest/gtest.h>

#include <string>

#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/introspection/oracle.h"
#include "gql/toolkit/printer/printer.h"

namespace tarvo::gql::introspection {
namespace {

// Runs the whole way from JSON through the data model and the document to printed SDL. A failure
// while reading or converting comes back as the error of the result, so a caller sees that it
// failed but not at which of the two steps.
Result<std::string> sdlOf(const std::string& json) {
  auto data = ParseData(json);
  if (!data) return data.error();
  ast::Document doc;
  TARVO_TRY(ToDocument(*data, doc));
  return Print(doc);
}

// The roots text is pasted directly before the "types" key, so it must be empty or end with a
// comma. Types and directives are pasted as they are, separated by commas where there are several.
std::string schemaJson(const std::string& roots, const std::string& types,
                       const std::string& directives = "[]") {
  return R"({"__schema":{)" + roots + R"("types":[)" + types + R"(],"directives":)" + directives +
         "}}";
}

// The field text lands inside the fields array and may therefore hold several fields separated by
// commas. Left empty, it gives a single field f of type Int, because the tests need an object with
// some field but do not care which.
std::string object(const std::string& name, const std::string& fieldJson = "") {
  std::string f = fieldJson.empty()
                      ? R"({"name":"f","args":[],"type":{"kind":"SCALAR","name":"Int"}})"
                      : fieldJson;
  return R"({"kind":"OBJECT","name":")" + name + R"(","fields":[)" + f + R"(],"interfaces":[]})";
}

// Exactly the one written type must come back. The scalars it refers to get no definition of their
// own, and no directive definitions appear either.
TEST(IntrospectionConverter, LeavesOutWhatEveryServerHas) {
  Data d = testing::Introspect("type Query { a(x: ID, y: Float): String }");
  std::string sdl = testing::ToSdl(d);
  EXPECT_EQ(sdl, "type Query {\n  a(x: ID, y: Float): String\n}");
}

// With the usual names the root types are found by name and the schema block can be left out. A
// differently named root needs the block, and so does a description, which has no other place to
// stand.
TEST(IntrospectionConverter, WritesASchemaDefinitionOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string json;
    const char* wantStart;
  };
  const std::string q = object("Query"), m = object("Mutation"), r = object("Root");
  const Case cases[] = {
      {"usual names",
       schemaJson(R"("queryType":{"name":"Query"},"mutationType":{"name":"Mutation"},)",
                  q + "," + m),
       "type Query"},
      {"renamed query", schemaJson(R"("queryType":{"name":"Root"},)", r),
       "schema {\n  query: Root\n}"},
      {"description", schemaJson(R"("description":"d","queryType":{"name":"Query"},)", q),
       "\"\"\"d\"\"\"\nschema {\n  query: Query\n}"},
      // Without a schema definition the type Mutation would become the root.
      {"Mutation not the root", schemaJson(R"("queryType":{"name":"Query"},)", q + "," + m),
       "schema {\n  query: Query\n}"},
  };
  for (const Case& c : cases) {
    auto sdl = sdlOf(c.json);
    ASSERT_TRUE(sdl.ok()) << c.name << ": " << sdl.error().Text();
    // rfind with position 0 can only match at the very start, so this is a prefix test that does
    // not search the whole text. What follows the prefix is left unchecked.
    EXPECT_EQ(sdl->rfind(c.wantStart, 0), 0u) << c.name << ":\n" << *sdl;
  }
}

// The argument's reason is the default text and the reason of f is null; both print as a bare
// @deprecated. Only g, with a reason of its own, gets the argument, with the quotes inside it
// escaped again. The default value arrives as GraphQL text inside a JSON string, so its inner
// quote is escaped twice in the input and once in the output.
TEST(IntrospectionConverter, DeprecationAndDefaults) {
  std::string field =
      R"({"name":"f","args":[{"name":"a","type":{"kind":"SCALAR","name":"Int"},)"
      R"("defaultValue":"[1, {b: \"x\\\"y\", c: [ENUM, null, true, 1.5e3]}]","isDeprecated":true,)"
      R"("deprecationReason":"No longer supported"}],"type":{"kind":"SCALAR","name":"Int"},)"
      R"("isDeprecated":true,"deprecationReason":null},)"
      R"({"name":"g","args":[],"type":{"kind":"SCALAR","name":"Int"},)"
      R"("isDeprecated":true,"deprecationReason":"Use \"f\"."})";
  auto sdl = sdlOf(schemaJson(R"("queryType":{"name":"Query"},)", object("Query", field)));
  ASSERT_TRUE(sdl.ok()) << sdl.error().Text();
  EXPECT_EQ(*sdl,
            "type Query {\n"
            "  f(a: Int = [1, {b: \"x\\\"y\", c: [ENUM, null, true, 1.5e3]}] @deprecated): Int "
            "@deprecated\n"
            "  g: Int @deprecated(reason: \"Use \\\"f\\\".\")\n"
            "}");
}

// Names become SDL text that is parsed again: anything but a plain name
// would let a result smuggle definitions into the schema.
TEST(IntrospectionConverter, RejectsWhatIsNotAName) {
  // Pasted after the word type, this name would close Query and open a second type, and the result
  // would still parse.
  const std::string injected = R"(Query { x: Int } type Evil)";
  struct Case {
    const char* name;
    std::string json;
  };
  // Each case puts one bad text into one place of an otherwise plausible result, so a missing
  // check shows up under the name of that place. The enum value null has the shape of a name but
  // is reserved in GraphQL. The default "1) @evil(x: 1" would close the argument list and add a
  // directive, $v is a variable where only constants may stand, and the last default leaves its
  // list open.
  const Case cases[] = {
      {"type", schemaJson("", object(injected))},
      {"field",
       schemaJson("", object("Q", R"({"name":"a: Int b","args":[],"type":{"kind":"SCALAR",)"
                                  R"("name":"Int"}})"))},
      {"reference", schemaJson("", object("Q", R"({"name":"a","args":[],"type":{"kind":"SCALAR",)"
                                               R"("name":"Int }"}})"))},
      {"root", schemaJson(R"("queryType":{"name":"Q {"},)", object("Q"))},
      {"enum value",
       schemaJson("", R"({"kind":"ENUM","name":"E","enumValues":[{"name":"null"}]})")},
      {"location",
       schemaJson("", object("Q"), R"([{"name":"d","locations":["FIELD | QUERY"],"args":[]}])")},
      {"default value",
       schemaJson("", object("Q", R"({"name":"a","args":[{"name":"x","type":{"kind":"SCALAR",)"
                                  R"("name":"Int"},"defaultValue":"1) @evil(x: 1"}],)"
                                  R"("type":{"kind":"SCALAR","name":"Int"}})"))},
      {"variable default",
       schemaJson("", object("Q", R"({"name":"a","args":[{"name":"x","type":{"kind":"SCALAR",)"
                                  R"("name":"Int"},"defaultValue":"$v"}],)"
                                  R"("type":{"kind":"SCALAR","name":"Int"}})"))},
      {"unclosed default",
       schemaJson("", object("Q", R"({"name":"a","args":[{"name":"x","type":{"kind":"SCALAR",)"
                                  R"("name":"Int"},"defaultValue":"[1, {a: 2}"}],)"
                                  R"("type":{"kind":"SCALAR","name":"Int"}})"))},
  };
  for (const Case& c : cases) {
    auto sdl = sdlOf(c.json);
    // Only the failure is required, not its wording. If the conversion succeeds, the SDL is
    // printed to show what got through; the inner check keeps the message from reading a value
    // that is not there.
    EXPECT_FALSE(sdl.ok()) << c.name << ":\n" << (sdl.ok() ? *sdl : "");
  }
}

}  // namespace
}  // namespace tarvo::gql::introspection
