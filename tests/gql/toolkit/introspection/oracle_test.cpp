// The toolkit's introspection against graphql-core on the same schemas: the
// generated result, and the schema text rebuilt from it.
#include "gql/toolkit/introspection/oracle.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tarvo::gql::introspection {
namespace {

using testing::AskReference;
using testing::Comparable;
using testing::Differences;
using testing::Introspect;
using testing::ReadFile;
using testing::ToSdl;

struct SchemaCase {
  std::string name;
  std::string path;
  // Whether a client can rebuild the schema from the result: the standard query cuts
  // references wrapped nine times or more, and a client refuses what it cannot rebuild.
  bool rebuildable = true;
};

void PrintTo(const SchemaCase& c, std::ostream* os) { *os << c.name; }

std::string schemaDir() { return TARVO_SOURCE_DIR "/tests/gql/toolkit/introspection/schemas/"; }

std::vector<SchemaCase> schemaCases() {
  return {
      {"shop", TARVO_FIXTURES_DIR "/graphql/shop-schema.graphql"},
      {"github", TARVO_FIXTURES_DIR "/graphql/github-schema.graphql"},
      {"constructs", schemaDir() + "constructs.graphql"},
      {"descriptions", schemaDir() + "descriptions.graphql"},
      {"roots", schemaDir() + "roots.graphql"},
      {"renamed_roots", schemaDir() + "renamed_roots.graphql"},
      {"schema_extension", schemaDir() + "schema_extension.graphql"},
      {"deep_wrappers", schemaDir() + "deep_wrappers.graphql", false},
  };
}

class IntrospectionOracle : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(IntrospectionOracle, ResultEqualsReferenceServer) {
  const SchemaCase& c = GetParam();
  testoracle::Answer theirs;
  ASSERT_TRUE(AskReference(c.name + ".introspect", "introspect", "schema.graphql", ReadFile(c.path),
                           theirs));
  // What the reference rejects as a repeated definition is left out there
  // and counts only once here (the first definition): said, not hidden.
  if (!theirs.err.empty()) std::cout << "[ oracle  ] " << c.name << ":\n" << theirs.err;
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  nlohmann::json reference = nlohmann::json::parse(theirs.out);
  nlohmann::json ours = Comparable(Introspect(ReadFile(c.path)), reference);
  EXPECT_TRUE(ours == reference) << Differences(ours, reference);
}

// The schema a client rebuilds from our result is the schema our converter writes; where the
// result cuts a reference, the client and our own reader both refuse it.
TEST_P(IntrospectionOracle, RebuiltSchemaEqualsReferenceClient) {
  const SchemaCase& c = GetParam();
  Data data = Introspect(ReadFile(c.path));
  testoracle::Answer theirs;
  ASSERT_TRUE(
      AskReference(c.name + ".client-sdl", "sdl", "result.json", EncodeResponse(data), theirs));
  if (!c.rebuildable) {
    EXPECT_EQ(theirs.status, 1);
    EXPECT_NE(theirs.err.find("Decorated type deeper than introspection query"), std::string::npos)
        << theirs.err;
    Result<Data> read = ParseData(EncodeResponse(data));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().Text().find("wrapper type without ofType"), std::string::npos)
        << read.error().Text();
    return;
  }
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  testoracle::Answer ours;
  ASSERT_TRUE(
      AskReference(c.name + ".converter-sdl", "normalize-sdl", "ours.graphql", ToSdl(data), ours));
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out, theirs.out);
}

// Independent of the oracle: the rebuilt text introspects to the same result.
TEST_P(IntrospectionOracle, RebuiltSchemaIntrospectsTheSame) {
  const SchemaCase& c = GetParam();
  Data first = Introspect(ReadFile(c.path));
  Data second = Introspect(ToSdl(first));
  // Type order follows the text, which the rebuilt text changes for the
  // standard types: compare by name. A schema's own definition of a
  // directive named like a standard one is not carried over (clients take
  // those names as the standard directives), so those are left out.
  auto byName = [](Data d) {
    std::sort(d.schema.types.begin(), d.schema.types.end(),
              [](const FullType& a, const FullType& b) { return a.name < b.name; });
    std::erase_if(d.schema.directives, [](const Directive& x) {
      return x.name == "include" || x.name == "skip" || x.name == "deprecated" ||
             x.name == "specifiedBy";
    });
    return d;
  };
  EXPECT_TRUE(byName(first) == byName(second));
}

INSTANTIATE_TEST_SUITE_P(Schemas, IntrospectionOracle, ::testing::ValuesIn(schemaCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvo::gql::introspection
