// The JSON form of the introspection record.
#include <gtest/gtest.h>

#include <string>

#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/introspection/oracle.h"

namespace tarvo::gql::introspection {
namespace {

// Pins the exact JSON text of introspection results and checks what the decoder accepts and
// refuses. One path goes from schema text through Introspect to a Data record, then through
// EncodeData or EncodeResponse to text that is compared with literals. The other path feeds text
// to ParseData and looks at either the record or the error. The two meet in the round trip, where
// encoded text must decode to an equal record. The schema below is shared input for the exact
// comparisons, so a change to it changes the expected strings too.
const char* kSmall = R"(
"S" scalar Date @specifiedBy(url: "u")
interface Node { id: ID! }
type Query implements Node { id: ID! "d" old(a: Int = 1 @deprecated): [Node] @deprecated(reason: "r") }
union U = Query
enum E { A B @deprecated }
input In { x: E = A }
directive @d(x: In) repeatable on FIELD
)";

// Returns a reference into d, so d must outlive the use of the result. On a miss the test is
// marked as failed but goes on with a shared empty type, which gives callers something valid to
// refer to.
const FullType& typeNamed(const Data& d, std::string_view name) {
  for (const FullType& t : d.schema.types) {
    if (t.name == name) return t;
  }
  static FullType none;
  ADD_FAILURE() << "no type " << name;
  return none;
}

// Gets the text of a single type by encoding a record that holds nothing else and cutting out the
// content of its types list. With one element there is no separating comma to deal with.
std::string typeJson(const Data& d, std::string_view name) {
  Data one;
  one.schema.types.push_back(typeNamed(d, name));
  std::string all = EncodeData(one);
  // The 9 is the length of "types":[ with its quotes, so b is the first character after the
  // bracket. The quote in front of types keeps the search from matching possibleTypes.
  size_t b = all.find("\"types\":[") + 9;
  // Searching from the end finds the bracket that closes the types list, since the directives
  // member follows it.
  size_t e = all.rfind("],\"directives\"");
  return all.substr(b, e - b);
}

// Each kind has the members of the standard query in its order, null where
// the member does not apply to the kind.
TEST(IntrospectionJson, MembersInQueryOrderWithNullsPerKind) {
  Data d = testing::Introspect(kSmall);
  struct Case {
    const char* type;
    const char* want;
  };
  // An empty list and null mean different things here: Node can have interfaces but names none, so
  // it gets [], while Date, U, E and In get null. B is deprecated without a reason and must show
  // the default text, and the default value of x is the string "A", not a bare name.
  const Case cases[] = {
      {"Date",
       R"({"kind":"SCALAR","name":"Date","description":"S","specifiedByURL":"u","fields":null,)"
       R"("inputFields":null,"interfaces":null,"enumValues":null,"possibleTypes":null})"},
      {"Node",
       R"({"kind":"INTERFACE","name":"Node","description":null,"specifiedByURL":null,"fields":[)"
       R"({"name":"id","description":null,"args":[],"type":{"kind":"NON_NULL","name":null,)"
       R"("ofType":{"kind":"SCALAR","name":"ID","ofType":null}},"isDeprecated":false,)"
       R"("deprecationReason":null}],"inputFields":null,"interfaces":[],"enumValues":null,)"
       R"("possibleTypes":[{"kind":"OBJECT","name":"Query","ofType":null}]})"},
      {"U", R"({"kind":"UNION","name":"U","description":null,"specifiedByURL":null,"fields":null,)"
            R"("inputFields":null,"interfaces":null,"enumValues":null,)"
            R"("possibleTypes":[{"kind":"OBJECT","name":"Query","ofType":null}]})"},
      {"E",
       R"({"kind":"ENUM","name":"E","description":null,"specifiedByURL":null,"fields":null,)"
       R"("inputFields":null,"interfaces":null,"enumValues":[{"name":"A","description":null,)"
       R"("isDeprecated":false,"deprecationReason":null},{"name":"B","description":null,)"
       R"("isDeprecated":true,"deprecationReason":"No longer supported"}],"possibleTypes":null})"},
      {"In",
       R"({"kind":"INPUT_OBJECT","name":"In","description":null,"specifiedByURL":null,)"
       R"("fields":null,"inputFields":[{"name":"x","description":null,"type":{"kind":"ENUM",)"
       R"("name":"E","ofType":null},"defaultValue":"A","isDeprecated":false,)"
       R"("deprecationReason":null}],"interfaces":null,"enumValues":null,"possibleTypes":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(typeJson(d, c.type), c.want) << c.type;

  // Taking rfind with position 0 is a prefix test: it yields 0 only if the text begins with the
  // pattern. The pattern ends at the opening of the types list, so the types themselves are not
  // compared here.
  std::string all = EncodeResponse(d);
  EXPECT_EQ(all.rfind(R"({"data":{"__schema":{"description":null,"queryType":{"name":"Query"},)"
                      R"("mutationType":null,"subscriptionType":null,"types":[)",
                      0),
            0u);
  // The argument x has no default in the schema, so defaultValue is null, unlike the input field x
  // of In above.
  EXPECT_NE(all.find(R"({"name":"d","description":null,"isRepeatable":true,"locations":["FIELD"],)"
                     R"("args":[{"name":"x","description":null,"type":{"kind":"INPUT_OBJECT",)"
                     R"("name":"In","ofType":null},"defaultValue":null,"isDeprecated":false,)"
                     R"("deprecationReason":null}]})"),
            std::string::npos);
}

// EncodeResponse puts __schema inside a data member and EncodeData leaves it at the top. ParseData
// has to take either one and give the same record.
TEST(IntrospectionJson, DecodesBothEnvelopesBackToTheRecord) {
  Data d = testing::Introspect(testing::ReadFile(
      TARVO_SOURCE_DIR "/tests/gql/toolkit/introspection/schemas/constructs.graphql"));
  auto a = ParseData(EncodeResponse(d));
  auto b = ParseData(EncodeData(d));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_TRUE(*a == d);
  EXPECT_TRUE(*b == d);
  EXPECT_EQ(EncodeData(*a), EncodeData(d));
}

// A reference deeper than the query reaches loses its inner part, so the Int at the bottom does
// not appear in the expected reference.
TEST(IntrospectionJson, ReferencesAreCutWhereTheQueryStops) {
  Data d = testing::Introspect("type Query { a: [[[[[[[[[[Int]]]]]]]]]] }");
  std::string s = EncodeData(d);
  // Ten levels; the tenth has no ofType member.
  std::string want = "\"type\":";
  // Opens nine wrappers, and the next line adds the tenth, complete in itself. The nine closing
  // braces in the search text belong to these nine, and the isDeprecated member after them proves
  // that the reference ends there.
  for (int i = 0; i < 9; ++i) want += R"({"kind":"LIST","name":null,"ofType":)";
  want += R"({"kind":"LIST","name":null})";
  EXPECT_NE(s.find(want + std::string(9, '}') + ",\"isDeprecated\""), std::string::npos);
}

TEST(IntrospectionJson, RejectsMalformedResults) {
  struct Case {
    const char* json;
    const char* error;  // a part of the error text
  };
  // The expected texts include the path to the bad member, such as types[0].kind, so a message
  // that points at the wrong place fails too. LIST is refused like THING in the types list because
  // it is a wrapper, valid in a reference but not as a type of its own.
  const Case cases[] = {
      {"[]", "expected {\"data\""},
      {"{\"data\":null}", "expected {\"data\""},
      {"not json", "invalid JSON"},
      {R"({"__schema":{"types":{}}})", "__schema.types: expected a list"},
      {R"({"__schema":{"types":[{"kind":"THING","name":"X"}]}})", "types[0].kind: unknown kind"},
      {R"({"__schema":{"types":[{"kind":"LIST","name":"X"}]}})", "types[0].kind: unknown kind"},
      {R"({"__schema":{"types":[{"kind":"OBJECT"}]}})", "types[0].name: expected a string"},
      {R"({"__schema":{"types":[{"kind":"OBJECT","name":"X","fields":[{"name":"f"}]}]}})",
       "fields[0].type: missing"},
      {R"({"__schema":{"types":[{"kind":"OBJECT","name":"X","fields":[{"name":"f","type":)"
       R"({"kind":"NON_NULL","name":null,"ofType":null}}]}]}})",
       "wrapper type without ofType"},
      {R"({"__schema":{"types":[{"kind":"OBJECT","name":"X","interfaces":[{"kind":"INTERFACE"}]}]}})",
       "named type without a name"},
      {R"({"__schema":{"queryType":"Query"}})", "__schema.queryType: expected an object"},
      {R"({"__schema":{"directives":[{"name":"d","locations":[1]}]}})",
       "directives[0].locations[0]: expected a string"},
      {R"({"__schema":{"directives":[{"name":"d","isRepeatable":"yes"}]}})",
       "isRepeatable: expected a boolean"},
  };
  // The assertion has to stop the test if a text is accepted, because the next line reads the
  // error, which exists only after a failure.
  for (const Case& c : cases) {
    auto r = ParseData(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
  }
}

// Leaves out members such as description, interfaces and isDeprecated altogether instead of
// setting them to null. An absent list must stay without a value, not turn into an empty list, and
// an absent flag must read as false.
TEST(IntrospectionJson, AcceptsMissingNullableMembers) {
  auto r = ParseData(R"({"data":{"__schema":{"queryType":{"name":"Q"},"types":[)"
                     R"({"kind":"OBJECT","name":"Q","fields":[{"name":"f","args":[],)"
                     R"("type":{"kind":"SCALAR","name":"String"}}]}],"directives":[]}}})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const FullType& q = r->schema.types.at(0);
  ASSERT_TRUE(q.fields.has_value());
  EXPECT_FALSE(q.interfaces.has_value());
  EXPECT_EQ(q.fields->at(0).type.name, "String");
  EXPECT_FALSE(q.fields->at(0).isDeprecated);
}

// The result must be an ordinary error even for 100000 levels, a depth at which a reader that
// calls itself once per level could run out of stack.
TEST(IntrospectionJson, DeeplyNestedReferencesAreAnErrorNotACrash) {
  std::string ref;
  for (int i = 0; i < 100000; ++i) ref += R"({"kind":"LIST","ofType":)";
  // Adds as many closing braces as the loop opened, so the JSON is well formed and depth is the
  // only thing left to object to.
  ref += R"({"kind":"SCALAR","name":"S"})" + std::string(100000, '}');
  auto r = ParseData(R"({"__schema":{"types":[{"kind":"OBJECT","name":"X","fields":[)"
                     R"({"name":"f","type":)" +
                     ref + "}]}]}}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::gql::introspection
