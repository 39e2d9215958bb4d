// Replays oracle/cases.json: graphql-js 16's tree or syntax error for each
// document (fixtures, hand-written edge cases and random edits of valid
// documents) must be ours too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "dump.h"
#include "test_util.h"

namespace tarvo::gql {
namespace {

TEST(ParserOracle, MatchesGraphqlJsOnEveryCase) {
  // The variable names another case file to replay in place of the checked-in one.
  const char* override = std::getenv("TARVO_PARSER_ORACLE");
  std::ifstream in(override ? std::string(override)
                            : std::string(TARVO_SOURCE_DIR) +
                                  "/tests/gql/toolkit/parser/oracle/cases.json");
  ASSERT_TRUE(in) << "missing oracle/cases.json";
  nlohmann::json j = nlohmann::json::parse(in);
  const auto& cases = j.at("cases");
  // A cut-short case file would otherwise pass by checking next to nothing.
  ASSERT_GT(cases.size(), 1000u);
  int failures = 0;
  // One object serves all cases, so each parse also runs on a document and report left by the case
  // before, failed ones included.
  testing::Parsed p;
  for (const auto& c : cases) {
    std::string source = c.contains("fixture")
                             ? testing::ReadFixture(c.at("fixture").get<std::string>())
                             : c.at("source").get<std::string>();
    testing::Parse(p, source);
    // A fixture is named by its file, since its whole text would swamp the failure message.
    std::string label = c.contains("fixture") ? c.at("fixture").get<std::string>() : source;
    if (c.at("ok").get<bool>()) {
      EXPECT_TRUE(p.ok) << "source: " << label << "\nerror: " << p.report.Text();
      // EXPECT_TRUE lets the test go on, so the tree is dumped only when there is one to compare.
      if (p.ok) {
        EXPECT_EQ(testing::DumpDocument(p.doc), c.at("dump").get<std::string>())
            << "source: " << label;
      }
    } else {
      EXPECT_FALSE(p.ok) << "source: " << label;
      EXPECT_EQ(p.message(), c.at("message").get<std::string>()) << "source: " << label;
      EXPECT_EQ(p.loc().line, c.at("line").get<uint32_t>()) << "source: " << label;
      EXPECT_EQ(p.loc().column, c.at("column").get<uint32_t>()) << "source: " << label;
    }
    // HasFailure stays true once a check has failed, so the count runs from the first failing case
    // on: if case 100 fails first, the loop ends after case 120.
    if (::testing::Test::HasFailure() && ++failures > 20) break;
  }
}

}  // namespace
}  // namespace tarvo::gql
