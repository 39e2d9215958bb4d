/*
 * Builds complete schemas from text or from an introspection document and checks the forms a
 * schema holds: the toolkit document, the printed text, the agent's own document, the
 * introspection answer and the hash. Text is parsed by the toolkit, printed, and parsed again by
 * the schema parser, so many tests check that nothing is lost or refused between those two
 * parsers. Others feed a built schema's introspection document back in and compare the result with
 * the first schema. The build and buildError helpers turn an unexpected outcome into a test
 * failure.
 */
#include "gql/schema/schema_builder/builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gql/schema/schema_hash/hash.h"
#include "gql/toolkit/ast.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::schema {
namespace {

// Binary mode keeps the fixture's bytes as they are, without line-end translation.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For texts that must build. On failure the error and the text are logged and an empty Schema is
// returned, so a later at() on one of its maps throws instead of reading a missing entry.
Schema build(const std::string& text) {
  auto r = BuildSchemaFromString(text);
  EXPECT_TRUE(r.ok()) << r.error().Text() << "\n" << text;
  if (!r.ok()) return Schema{};
  return std::move(r).value();
}

// For texts that must be refused. The error is read only if there is one; an unexpected success
// gives an empty string, which then fails the caller's comparison too.
std::string buildError(const std::string& text) {
  auto r = BuildSchemaFromString(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().Text();
}

// No schema block is given, so the operations are derived from the type names Query and Mutation.
// With no Subscription type there are just two entries.
TEST(BuildSchemaFromString, AddsASchemaDefinitionForStandardRootNames) {
  Schema s = build("type Query { a: Int } type Mutation { b: Int }");
  EXPECT_EQ(s.Doc.Operations.size(), 2u);
  EXPECT_EQ(s.Doc.Operations.at("query"), "Query");
  EXPECT_EQ(s.Doc.Operations.at("mutation"), "Mutation");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // added block has to come first in the printed text.
  EXPECT_EQ(s.Str.rfind("schema {\n  query: Query\n  mutation: Mutation\n}", 0), 0u) << s.Str;
  EXPECT_EQ(s.Source, kSchemaSourceBuilt);
  EXPECT_EQ(s.Hash.size(), 32u);
  // The hash can be computed again from Doc alone, so whatever Doc does not hold, such as
  // descriptions, cannot affect it.
  EXPECT_EQ(s.Hash, HashSchemaDoc(&s.Doc));
}

// Once a schema block exists it decides alone: the type named Query stays an ordinary type and
// Root answers queries. The introspection answer has to agree with Doc on this.
TEST(BuildSchemaFromString, KeepsTheRootNamesOfASchemaBlock) {
  Schema s = build(
      "schema { query: Root subscription: Events } type Root { a: Int } "
      "type Events { e: Int } type Query { unused: Int }");
  EXPECT_EQ(s.Doc.Operations.at("query"), "Root");
  EXPECT_EQ(s.Doc.Operations.at("subscription"), "Events");
  EXPECT_EQ(s.Doc.Operations.count("mutation"), 0u);
  EXPECT_NE(s.IntrospectionStr.find(R"("queryType":{"name":"Root"})"), std::string::npos);
}

TEST(BuildSchemaFromString, Errors) {
  EXPECT_EQ(buildError("type Foo { a: Int }"), "schema definition is not found");
  // A directive called Query does not count as a root type, although the name occurs in the text.
  EXPECT_EQ(buildError("directive @Query on FIELD scalar Foo"), "schema definition is not found");
  // The toolkit's report is the error.
  std::string syntax = buildError("type Query { a: }");
  EXPECT_EQ(syntax.rfind("external: Syntax Error", 0), 0u) << syntax;
  // Faults the introspection generator finds are wrapped as "generate".
  std::string gen = buildError("type Query { a: Missing }");
  // The text is valid syntax, so it passes the parser; the undefined type Missing is noticed only
  // when the introspection answer is generated.
  EXPECT_EQ(gen.rfind("generate: ", 0), 0u) << gen;
}

// Each built-in scalar has to appear in all three forms, even those the text does not mention:
// only String is used here.
TEST(BuildSchemaFromString, DefaultScalarsAreAdded) {
  Schema s = build("type Query { a: String }");
  for (const char* name : {"String", "Int", "Float", "Boolean", "ID"}) {
    EXPECT_EQ(s.Doc.Scalars.count(name), 1u) << name;
    EXPECT_NE(s.IntrospectionStr.find(std::string(R"("kind":"SCALAR","name":")") + name + "\""),
              std::string::npos)
        << name;
    EXPECT_NE(s.Str.find(std::string("scalar ") + name), std::string::npos) << name;
  }
  // A text that already defines one does not get it twice.
  Schema again = build("scalar ID type Query { a: ID }");
  size_t first = again.Str.find("scalar ID");
  // Starting one character past the first match finds any second definition.
  EXPECT_EQ(again.Str.find("scalar ID", first + 1), std::string::npos);
}

TEST(BuildSchemaFromString, DescriptionsDoNotReachStrOrDoc) {
  Schema s = build(R"(
    """The root."""
    type Query {
      "A field." a("An argument." x: Int): Int
    }
    "An enum." enum E { "A value." A })");
  EXPECT_EQ(s.Str.find("root"), std::string::npos) << s.Str;
  // The text has no string default values, so a quote character in the printed form would point to
  // a description that was left in.
  EXPECT_EQ(s.Str.find("\""), std::string::npos) << s.Str;
  EXPECT_EQ(MarshalJSON(s.Doc).find("A field."), std::string::npos);
  // The introspection answer keeps them: it is made from the full document.
  EXPECT_NE(s.IntrospectionStr.find("A field."), std::string::npos);
}

// Fixes what the hash ignores and what it reacts to. Layout, comments, descriptions, the order of
// definitions and the members of a union leave it unchanged, while an added field, a changed
// default value or a changed field order must alter it.
TEST(BuildSchemaFromString, HashStability) {
  const std::string base = R"(
type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }
type User { id: ID! name: String }
type Post { id: ID! }
union Result = User | Post
enum Role { ADMIN USER }
)";
  const std::string h = build(base).Hash;
  const std::vector<std::string> same = {
      // white space and commas
      "type Query{user(id:ID!):User,users(first:Int=10):[User!]!,search:[Result]}\n"
      "type User{id:ID!,name:String}type Post{id:ID!}union Result=User|Post enum Role{ADMIN,USER}",
      // comments and descriptions
      "# the root\n\"\"\"Root.\"\"\" type Query { \"by id\" user(\"the id\" id: ID!): User "
      "users(first: Int = 10): [User!]! search: [Result] }\n"
      "type User { id: ID! # key\n name: String }\ntype Post { id: ID! }\n"
      "union Result = User | Post\n\"Roles.\" enum Role { ADMIN \"plain\" USER }",
      // definition order
      "enum Role { ADMIN USER } union Result = User | Post type Post { id: ID! }\n"
      "type User { id: ID! name: String }\n"
      "type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }",
      // union members
      base + " type Extra { a: Int }",
  };
  // The last text adds a type, which does change the hash; swap it for a
  // union-only change.
  std::vector<std::string> cases(same.begin(), same.end() - 1);
  cases.push_back(
      "type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }\n"
      "type User { id: ID! name: String }\ntype Post { id: ID! }\n"
      "union Result = Post | User\nenum Role { ADMIN USER }");
  // User is dropped from the union altogether, not just moved, and the hash still stays the same.
  // Equal hashes therefore do not prove that two schemas have equal unions.
  cases.push_back(
      "type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }\n"
      "type User { id: ID! name: String }\ntype Post { id: ID! }\n"
      "union Result = Post\nenum Role { ADMIN USER }");
  for (const std::string& text : cases) EXPECT_EQ(build(text).Hash, h) << text;

  // Each text differs from the base in one point: User gains email, the default of first goes from
  // 10 to 20, or id and name trade places.
  const std::vector<std::string> different = {
      "type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }\n"
      "type User { id: ID! name: String email: String }\ntype Post { id: ID! }\n"
      "union Result = User | Post\nenum Role { ADMIN USER }",
      "type Query { user(id: ID!): User users(first: Int = 20): [User!]! search: [Result] }\n"
      "type User { id: ID! name: String }\ntype Post { id: ID! }\n"
      "union Result = User | Post\nenum Role { ADMIN USER }",
      "type Query { user(id: ID!): User users(first: Int = 10): [User!]! search: [Result] }\n"
      "type User { name: String id: ID! }\ntype Post { id: ID! }\n"
      "union Result = User | Post\nenum Role { ADMIN USER }",
  };
  for (const std::string& text : different) EXPECT_NE(build(text).Hash, h) << text;
}

// All forms are compared, not only the hash, because the hash ignores some differences, such as
// union members.
TEST(BuildSchemaFromString, TwoBuildsGiveIdenticalForms) {
  const std::string text = fixture("shop-schema.graphql");
  Schema a = build(text);
  Schema b = build(text);
  EXPECT_EQ(MarshalJSON(a.Doc), MarshalJSON(b.Doc));
  EXPECT_EQ(a.Str, b.Str);
  EXPECT_EQ(a.IntrospectionStr, b.IntrospectionStr);
  EXPECT_EQ(a.Hash, b.Hash);
}

// Every valid schema must load: the agent's parser reads what the toolkit's
// printer wrote, and the document it builds has every element and member
// of the toolkit's document.
void checkAgainstToolkit(const Schema& s) {
  namespace ast = gql::ast;
  const ast::Document& def = s.Def;
  for (const ast::TypeDefinition& td : def.typeDefinitions) {
    std::string name(td.name);
    // A set, so a field that is declared twice is looked up once, matching the document's map,
    // which holds one entry per name.
    std::set<std::string> fields;
    // A type stores only a range of references; each one is an index into the document's shared
    // fieldDefinitions array.
    for (const ast::Ref* r = def.begin(td.fields); r != def.end(td.fields); ++r) {
      fields.emplace(def.fieldDefinitions[*r].name);
    }
    switch (td.kind) {
      case ast::TypeDefinitionKind::Object: {
        // This has to be a fatal check: it leaves the function before at(name) below could throw
        // for a missing type.
        ASSERT_EQ(s.Doc.Types.count(name), 1u) << name;
        for (const std::string& f : fields) {
          EXPECT_EQ(s.Doc.Types.at(name).Fields.count(f), 1u) << name << "." << f;
        }
        break;
      }
      case ast::TypeDefinitionKind::Interface:
        ASSERT_EQ(s.Doc.Interfaces.count(name), 1u) << name;
        for (const std::string& f : fields) {
          EXPECT_EQ(s.Doc.Interfaces.at(name).Fields.count(f), 1u) << name << "." << f;
        }
        break;
      case ast::TypeDefinitionKind::InputObject:
        ASSERT_EQ(s.Doc.Inputs.count(name), 1u) << name;
        // Input fields are not compared by name. The check only asks that an input with fields in
        // the toolkit's document is not empty here.
        EXPECT_GE(s.Doc.Inputs.at(name).Fields.size(), td.inputFields.count > 0 ? 1u : 0u);
        break;
      case ast::TypeDefinitionKind::Enum:
        ASSERT_EQ(s.Doc.Enums.count(name), 1u) << name;
        break;
      case ast::TypeDefinitionKind::Union:
        ASSERT_EQ(s.Doc.Unions.count(name), 1u) << name;
        break;
      case ast::TypeDefinitionKind::Scalar:
        ASSERT_EQ(s.Doc.Scalars.count(name), 1u) << name;
        break;
    }
  }
  // The checks above only look for the toolkit's types in Doc. Comparing sizes works both ways, so
  // a lost directive definition and a surplus one both fail.
  EXPECT_EQ(s.Doc.DirectiveDefinitions.size(), def.directiveDefinitions.size());
}

TEST(BuildSchemaFromString, EveryValidFixtureSchemaBuilds) {
  for (const char* name : {"shop-schema.graphql", "github-schema.graphql"}) {
    SCOPED_TRACE(name);
    Schema s = build(fixture(name));
    checkAgainstToolkit(s);
  }
}

TEST(BuildSchemaFromString, GitHubDuplicateFieldsAreTolerated) {
  // The GitHub schema declares two fields of EnterpriseOwnerInfo twice. The
  // toolkit keeps both declarations and prints them; the agent's document
  // keeps the later one under the one name.
  Schema s = build(fixture("github-schema.graphql"));
  const Type& info = s.Doc.Types.at("EnterpriseOwnerInfo");
  EXPECT_EQ(info.Fields.count("repositoryDeployKeySetting"), 1u);
  EXPECT_EQ(info.Fields.count("repositoryDeployKeySettingOrganizations"), 1u);
  EXPECT_EQ(s.Doc.Operations.at("query"), "Query");
  EXPECT_EQ(s.Doc.Operations.at("mutation"), "Mutation");
}

// Packs constructs that are easy to lose when printed and parsed again: repeated directives,
// nested list and object defaults, interfaces that implement interfaces, and extensions that carry
// only directives or come before their type.
TEST(BuildSchemaFromString, ConstructsThePrinterWritesForValidSchemas) {
  Schema s = build(R"(
directive @tag(name: String!) repeatable on FIELD_DEFINITION | OBJECT | INTERFACE
directive @cfg(rules: [Rule!] = [{allow: "owner", ops: ["read"]}]) on SCHEMA | UNION
input Rule { allow: String ops: [String!] = ["read", "write"] }
input Sort { field: String = "id" tieBreakers: [String!] = [] nested: [[Int]] = [[1], [2, 3]] }
input Filter { sort: Sort = {field: "name", tieBreakers: ["id", "created"], nested: [[4]]} }
interface Node { id: ID! }
interface Entity implements Node @tag(name: "entity") @tag(name: "twice") { id: ID! created: Int }
type User implements Entity & Node @tag(name: "user") {
  id: ID!
  created: Int
  friends(filter: Filter = {sort: {tieBreakers: ["x"]}}): [User!]! @tag(name: "list")
}
union Thing = User
extend union Thing @cfg
extend type Query { late: Int }
type Query { me: User node(id: ID!): Node things: [Thing] }
extend schema @cfg(rules: [{allow: "all"}])
extend interface Node @tag(name: "n")
)");
  EXPECT_EQ(s.Doc.DirectiveDefinitions.count("tag"), 1u);
  // Only id and created count, since interfaces, unlike object types, get no __typename field.
  EXPECT_EQ(s.Doc.Interfaces.at("Entity").Fields.size(), 2u);
  const AnyValue& sort = s.Doc.Inputs.at("Filter").Fields.at("sort").DefaultValue;
  // The default value stays structured: an object is held in map and a list in list, so
  // tieBreakers has the two entries "id" and "created".
  EXPECT_EQ(sort.map.at("tieBreakers").list.size(), 2u);
  EXPECT_EQ(s.Doc.Types.at("User").Implements, (std::vector<std::string>{"Entity", "Node"}));
  EXPECT_EQ(s.Doc.Unions.at("Thing").Directives.count("cfg"), 1u);
  // The text has no schema block, only an extension of it, so the directive must end up on the
  // schema definition that the builder adds.
  EXPECT_EQ(s.Doc.SchemaDirectives.count("cfg"), 1u);
  EXPECT_EQ(s.Doc.Interfaces.at("Node").Directives.count("tag"), 1u);
  // The extension printed before its type is merged after the type's fields.
  const Type& q = s.Doc.Types.at("Query");
  // Index 0 belongs to the added __typename, then me, node and things take 1 to 3. The extension's
  // field late gets 4 although it is written first.
  EXPECT_EQ(q.Fields.at("late").Index, 4);
  EXPECT_EQ(q.Fields.at("things").Index, 3);
}

// The values pass through the printer before the schema parser sees them, so it must escape them
// such that the second parse gives the same strings.
TEST(BuildSchemaFromString, StringValuesSurvivePrinting) {
  Schema s = build(R"(
type Query {
  a(x: String = """
    block "quoted" \""" text
      indented
  """): Int
  b(x: String = "tab\t nl\n quote\" \u00e9 \uD83D\uDE00 \u0001 <&>"): Int
}
)");
  const ArgumentMap& a = s.Doc.Types.at("Query").Fields.at("a").Args;
  // The block string loses its blank first and last lines and the common indent of four spaces,
  // which leaves two spaces before "indented". The escaped triple quote becomes three plain
  // quotes.
  EXPECT_EQ(a.at("x").DefaultValue.str, "block \"quoted\" \"\"\" text\n  indented");
  const ArgumentMap& b = s.Doc.Types.at("Query").Fields.at("b").Args;
  EXPECT_EQ(b.at("x").DefaultValue.str, "tab\t nl\n quote\" \xC3\xA9 \xF0\x9F\x98\x80 \x01 <&>");
}

// The schema text is parsed by the toolkit, printed and parsed again by the
// schema parser: both must count nesting alike, so that whatever the toolkit
// accepts builds, and what it refuses fails with its own error.
TEST(BuildSchemaFromString, NestingLimitAgreesWithTheToolkit) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each builds a
    // schema text nested to the given number of levels.
    std::string (*text)(int levels);
  };
  const Case cases[] = {
      {"list type",
       [](int n) {
         return "type Query { a: " + std::string(n, '[') + "Int" + std::string(n, ']') + " }";
       }},
      {"list value",
       [](int n) {
         return "type Query { a(x: [Int] = " + std::string(n, '[') + std::string(n, ']') +
                "): Int }";
       }},
      {"object value",
       [](int n) {
         // For n = 2 this gives {a: {a: 1}}. The innermost 1 does not fit the input type In, but
         // the build accepts it, so only the nesting decides the outcome.
         std::string v;
         for (int i = 0; i < n; ++i) v += "{a: ";
         v += "1";
         v += std::string(n, '}');
         return "type Query { a(x: In = " + v + "): Int } input In { a: In }";
       }},
  };
  for (const Case& c : cases) {
    // The values lie on both sides of the limit: 512 levels are the last to be accepted and 513
    // the first to be refused.
    for (int levels : {511, 512, 513}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(levels));
      const std::string text = c.text(levels);
      gql::ast::Document doc;
      gql::Report report;
      const bool toolkit = gql::ParseDocument(text, doc, report);
      EXPECT_EQ(toolkit, levels <= 512) << report.Text();
      auto built = BuildSchemaFromString(text);
      EXPECT_EQ(built.ok(), toolkit) << (built.ok() ? "" : built.error().Text());
      // Both error texts exist only when both sides refuse. Equal texts show that the toolkit's
      // parse stopped the build, and not the later parse of the printed text.
      if (!toolkit && !built.ok()) {
        EXPECT_EQ(built.error().Text(), report.Text());
      }
    }
  }
}

TEST(BuildSchemaFromIntrospection, AbsentInputIsRefused) {
  auto r = BuildSchemaFromIntrospection(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "introspection is disabled");
}

// Feeds the introspection document of a built schema back in and compares the result with the
// original. The loop walks the first schema's types and fields, so it catches anything lost on the
// way, but not additions.
TEST(BuildSchemaFromIntrospection, RebuildsTheSchema) {
  Schema first = build(fixture("shop-schema.graphql"));
  auto again = BuildSchemaFromIntrospection(&first.IntrospectionDoc);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Doc.Operations, first.Doc.Operations);
  EXPECT_EQ(again->Doc.Enums, first.Doc.Enums);
  for (const auto& [name, t] : first.Doc.Types) {
    ASSERT_EQ(again->Doc.Types.count(name), 1u) << name;
    for (const auto& [f, field] : t.Fields) {
      ASSERT_EQ(again->Doc.Types.at(name).Fields.count(f), 1u) << name << "." << f;
      EXPECT_EQ(again->Doc.Types.at(name).Fields.at(f).Type, field.Type) << name << "." << f;
      // Equal indexes mean that the field order survives the round trip, which matters because the
      // hash depends on it.
      EXPECT_EQ(again->Doc.Types.at(name).Fields.at(f).Index, field.Index) << name << "." << f;
    }
  }
  // Directive usages other than @deprecated are not part of an introspection
  // result, so the rebuilt document has fewer of them; the answer itself is
  // the same apart from descriptions, which the printed text leaves out.
  EXPECT_EQ(again->Doc.Inputs.at("ProductFilter").Fields.at("sort").DefaultValue,
            first.Doc.Inputs.at("ProductFilter").Fields.at("sort").DefaultValue);
}

TEST(BuildSchemaFromIntrospection, RebuildsTheGitHubSchema) {
  Schema first = build(fixture("github-schema.graphql"));
  auto again = BuildSchemaFromIntrospection(&first.IntrospectionDoc);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Equal counts, together with finding each name below, mean that both sides have the same set of
  // types. Fields are compared by number only.
  ASSERT_EQ(again->Doc.Types.size(), first.Doc.Types.size());
  for (const auto& [name, t] : first.Doc.Types) {
    ASSERT_EQ(again->Doc.Types.count(name), 1u) << name;
    EXPECT_EQ(again->Doc.Types.at(name).Fields.size(), t.Fields.size()) << name;
  }
  EXPECT_EQ(again->Doc.Inputs.size(), first.Doc.Inputs.size());
  EXPECT_EQ(again->Doc.Enums.size(), first.Doc.Enums.size());
}

// Builds the same text on four threads at once; a build that disturbed another through shared
// state could show up as a different hash or an error.
TEST(BuildSchemaFromString, ParallelBuildsAgree) {
  const std::string text = fixture("shop-schema.graphql");
  const std::string want = build(text).Hash;
  // Sized before the threads start, so the vector does not reallocate and each thread writes only
  // its own element, which needs no lock.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing i; text and got are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto r = BuildSchemaFromString(text);
      // An error text takes the place of the hash, so a failed build fails the comparison and its
      // message shows the reason.
      got[i] = r.ok() ? r->Hash : r.error().Text();
    });
  }
  // All threads must have finished before got is read.
  for (auto& t : threads) t.join();
  for (const std::string& h : got) EXPECT_EQ(h, want);
}

}  // namespace
}  // namespace tarvo::schema
