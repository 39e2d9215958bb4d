// Filtered results must stay schemas a client can rebuild: graphql-core's
// build_client_schema is given every result (tests/oracle/introspect_valid.py;
// its answers recorded under tests/oracle/recorded/introspect_access).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gql/access/access_parser/parser.h"
#include "gql/introspect/introspect_access/filter.h"
#include "gql/toolkit/introspection/introspection.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "oracle/recorded.h"

namespace tarvo::introspect {
namespace {

namespace gi = gql::introspection;

// Reads the bytes unchanged, with no newline translation. If the file can't be opened, the first
// iterator already equals the end iterator, so the result is an empty string and not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parsing and generation write to the same report, so the second check sees trouble from either
// step. The checks are EXPECT and not ASSERT because a fatal gtest assertion can't be used in a
// function that returns a value, so after a failure the data is still returned.
gi::Data introspectFile(const std::string& path) {
  gql::ast::Document doc;
  gql::Report report;
  std::string text = readFile(path);
  EXPECT_TRUE(gql::ParseDocument(text, doc, report)) << report.Text();
  gi::Data data = gi::Generate(doc, report);
  EXPECT_FALSE(report.HasErrors()) << report.Text();
  return data;
}

// Every fourth field of a root type, each with the given block ("" for
// none): a document that allows a slice of a large schema.
std::string sliceOfRoot(const gi::Data& data, const std::string& root, const std::string& block) {
  // A root name other than "Query" opens a mutation block, so a subscription root can't be sliced
  // with this helper.
  std::string out = root == "Query" ? "query {" : "mutation {";
  for (const gi::FullType& t : data.schema.types) {
    if (t.name != root || !t.fields) continue;
    // Steps through indexes 0, 4, 8 and so on: a root with ten fields contributes three of them.
    // The block is appended right after the name, so a non-empty one has to bring its own leading
    // space.
    for (size_t i = 0; i < t.fields->size(); i += 4) out += " " + (*t.fields)[i].name + block;
  }
  return out + " }";
}

struct Fixture {
  std::string name;
  std::string path;
  std::vector<std::string> access;  // each filtered and checked on its own
};

// Takes the large schema's introspection data because three of its access texts are built from the
// root field names found there.
std::vector<Fixture> fixtures(const gi::Data& github) {
  const std::string dir = TARVO_FIXTURES_DIR "/graphql/";
  return {
      {"shop",
       dir + "shop-schema.graphql",
       {"query { * }", "query { *(depth: 0) }", "query { *(depth: 1) }", "query { *(depth: 2) }",
        "query { me { id } node { id } search { id } }",
        "query { search { *(depth: 0) } products(filter: F) { title } } input F { sort { field } }",
        "mutation { createUser(input: NewUser) { orders { edges { node { buyer } } } } }"
        " input NewUser { address { city } }",
        "subscription { * }", "query { me { *(depth: -1) } }",
        "query { me: U } type U { friends: U }", ""}},
      {"constructs",
       TARVO_SOURCE_DIR "/tests/gql/toolkit/introspection/schemas/constructs.graphql",
       {"query { * }", "query { *(depth: 1) }", "mutation { * } subscription { * }"}},
      {"renamed_roots",
       TARVO_SOURCE_DIR "/tests/gql/toolkit/introspection/schemas/renamed_roots.graphql",
       {"query { * }", "mutation { *(depth: 0) } subscription { * }"}},
      {"github",
       dir + "github-schema.graphql",
       {"query { * }", "query { *(depth: 1) }", "mutation { *(depth: 2) }",
        sliceOfRoot(github, "Query", ""), sliceOfRoot(github, "Query", " { *(depth: 2) }"),
        sliceOfRoot(github, "Mutation", " { * }"),
        "query { viewer { login repositories { nodes { name owner { login } } } } search { id } "
        "node { id } }"}},
  };
}

// Filters each schema with each access text and collects the encoded results in one question, so
// the Python script is asked once for the whole batch instead of once per result.
TEST(FilteredIntrospection, ClientRebuildsEveryResult) {
  const std::string dir = TARVO_FIXTURES_DIR "/graphql/";
  gi::Data github = introspectFile(dir + "github-schema.graphql");
  testoracle::Question q{"python3", "tests/oracle/introspect_valid.py", {}, {}};
  int n = 0;
  for (const Fixture& f : fixtures(github)) {
    // The large schema is already introspected for the slices, so it is copied here and not parsed
    // a second time. The same data then serves every access text of the fixture, which relies on
    // filtering leaving its input unchanged.
    gi::Data data = f.name == "github" ? github : introspectFile(f.path);
    for (const std::string& text : f.access) {
      access::ParseResult parsed = access::Parse({{"role", text}});
      ASSERT_FALSE(parsed.Error) << parsed.Error->Text();
      // The result has two layers: ok() tells whether filtering failed, has_value() whether it
      // produced any data. Both are asserted first, since the double dereference below needs both.
      auto r = FilterSchemaAccessDoc(&data, &*parsed.Document);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      ASSERT_TRUE(r->has_value());
      // The counter runs on across fixtures and is not reset. The first fixture has eleven access
      // texts, so the second one starts with filtered/constructs-12.json.
      const std::string name = "filtered/" + f.name + "-" + std::to_string(++n) + ".json";
      // The name is passed both as a script argument and as the key of the input, so the two must
      // stay identical.
      q.args.push_back(name);
      q.inputs.push_back({name, gi::EncodeResponse(**r)});
    }
  }
  testoracle::Answer answer;
  ASSERT_TRUE(testoracle::Ask("introspect_access/client-rebuilds", q, answer));
  EXPECT_EQ(answer.status, 0) << answer.out << answer.err;
  EXPECT_EQ(answer.out.find("invalid"), std::string::npos) << answer.out;
  // One verdict per result.
  EXPECT_EQ(static_cast<size_t>(std::count(answer.out.begin(), answer.out.end(), '\n')),
            q.inputs.size())
      << answer.out;
}

}  // namespace
}  // namespace tarvo::introspect
