/*
 * Runs a deprecation checker over parsed operations against one small shared schema and compares
 * the collected type and field pairs with the expected list. Check has to run first; the getters
 * then answer for that latest run. One checker serves the whole table, so each case also shows
 * that earlier findings are gone. A second test passes null for either document and expects an
 * empty list.
 */
#include "gql/observe/deprecated.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/toolkit/parser.h"

namespace tarvo::gql::observe {
namespace {

// Covers a bare @deprecated, one with a reason, one on the root type and one added by a type
// extension. The @tag field carries a directive too, but must not be reported.
constexpr std::string_view kSchema = R"(
directive @tag(name: String) on FIELD_DEFINITION
type Query { me: User shop: Shop old: Int @deprecated }
type User { id: ID! login: String @deprecated(reason: "Use name.") name: String @tag(name: "x") }
type Shop { login: String @deprecated name: String }
extend type Shop { legacy: String @deprecated }
)";

const ast::Document& schema() {
  // Parsed on the first call and shared by both tests. The document is deliberately not deleted,
  // so no destructor runs for it at exit.
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    Report report;
    Parser().Parse(kSchema, *d, report);
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    return d;
  }();
  return *doc;
}

struct Case {
  const char* name;
  std::string query;
  std::vector<Deprecated> want;
};

TEST(DeprecatedFieldsChecker, Findings) {
  const Case cases[] = {
      {"none", "{ me { id name } }", {}},
      {"twice under two aliases gives one entry",
       "{ me { a: login b: login } }",
       {{"User", "login"}}},
      {"same name on two types gives two entries",
       "{ me { login } shop { login } }",
       {{"User", "login"}, {"Shop", "login"}}},
      {"root field", "{ old me { id } }", {{"Query", "old"}}},
      {"other directives are not deprecation", "{ me { name } }", {}},
      {"inside fragments, in order of first occurrence",
       "{ shop { ... on Shop { legacy } } me { ...F } } fragment F on User { login }",
       {{"Shop", "legacy"}, {"User", "login"}}},
      {"unknown fields and __typename are skipped",
       "{ me { __typename nope login } }",
       {{"User", "login"}}},
  };
  DeprecatedFieldsChecker checker;  // reused across cases, as from a pool
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op;
    Report report;
    Parser().Parse(c.query, op, report);
    ASSERT_FALSE(report.HasErrors()) << report.Text();
    checker.Check(&schema(), &op);
    EXPECT_EQ(checker.GetDeprecated(), c.want);
    EXPECT_EQ(checker.HasDeprecated(), !c.want.empty());
    for (const Deprecated& d : c.want) EXPECT_TRUE(checker.IncludesDeprecated(d.Type, d.Field));
  }
  EXPECT_FALSE(checker.IncludesDeprecated("user", "login"));  // compared byte for byte
}

TEST(DeprecatedFieldsChecker, AbsentDocumentsGiveAnEmptyList) {
  DeprecatedFieldsChecker checker;
  ast::Document op;
  Report report;
  Parser().Parse("{ me { login } }", op, report);
  checker.Check(&schema(), &op);
  // The list must be filled before the null call; otherwise the empty list afterwards would not
  // show that old findings were dropped.
  ASSERT_TRUE(checker.HasDeprecated());
  checker.Check(nullptr, &op);
  EXPECT_FALSE(checker.HasDeprecated());
  // Fills the list again, so that the null operation is also tested against leftovers.
  checker.Check(&schema(), &op);
  checker.Check(&schema(), nullptr);
  EXPECT_FALSE(checker.HasDeprecated());
}

}  // namespace
}  // namespace tarvo::gql::observe
