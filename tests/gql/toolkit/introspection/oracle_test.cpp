// The toolkit's introspection against graphql-core on the same schemas: the
// generated result, and the schema text rebuilt from it.
#include "gql/toolkit/introspection/oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::gql::introspection {
namespace {

using testing::Comparable;
using testing::Differences;
using testing::Introspect;
using testing::OracleAvailable;
using testing::ReadFile;
using testing::RunOracle;
using testing::ToSdl;
using testing::WriteFile;

struct SchemaCase {
  std::string name;
  std::string path;
  // Whether a client can rebuild the schema from the result (references
  // wrapped nine times or more are cut by the query).
  bool rebuildable = true;
};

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

class IntrospectionOracle : public ::testing::TestWithParam<SchemaCase> {
 protected:
  void SetUp() override {
    if (!OracleAvailable()) GTEST_SKIP() << "python3 with graphql-core is not available";
  }
};

TEST_P(IntrospectionOracle, ResultEqualsReferenceServer) {
  const SchemaCase& c = GetParam();
  testing::OracleRun run = RunOracle("introspect", c.path);
  // What the reference rejects as a repeated definition is left out there
  // and counts only once here (the first definition): said, not hidden.
  if (!run.err.empty()) std::cout << "[ oracle  ] " << c.name << ":\n" << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json theirs = nlohmann::json::parse(run.out);
  nlohmann::json ours = Comparable(Introspect(ReadFile(c.path)), theirs);
  EXPECT_TRUE(ours == theirs) << Differences(ours, theirs);
}

TEST_P(IntrospectionOracle, RebuiltSchemaEqualsReferenceClient) {
  const SchemaCase& c = GetParam();
  if (!c.rebuildable) GTEST_SKIP() << "the result cannot be rebuilt into a schema";
  Data data = Introspect(ReadFile(c.path));
  std::string dir = ::testing::TempDir();
  std::string resultPath = dir + "introspection_" + c.name + ".json";
  std::string oursPath = dir + "introspection_" + c.name + ".graphql";
  std::string theirsPath = dir + "introspection_" + c.name + "_ref.graphql";
  WriteFile(resultPath, EncodeResponse(data));
  WriteFile(oursPath, ToSdl(data));

  testing::OracleRun theirs = RunOracle("sdl", resultPath);
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  WriteFile(theirsPath, theirs.out);
  testing::OracleRun a = RunOracle("normalize-sdl", oursPath);
  testing::OracleRun b = RunOracle("normalize-sdl", theirsPath);
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
}

// Independent of the oracle: the rebuilt text introspects to the same result.
TEST_P(IntrospectionOracle, RebuiltSchemaIntrospectsTheSame) {
  const SchemaCase& c = GetParam();
  if (!c.rebuildable) GTEST_SKIP() << "the result cannot be rebuilt into a schema";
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
