/*
 * Checks that selection sets on configured types name their required fields, and that each gap is
 * reported with a message and a path. Queries are parsed and checked against the shop schema,
 * which is loaded once and shared. Each Check call refills the checker's report, so it must be
 * read before the next call. Missing fields land in the external errors, while an absent document
 * lands in the internal ones.
 */
#include "gql/required/required_fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gql/toolkit/parser.h"

namespace tarvo::gql::required {
namespace {

const ast::Document& shop() {
  // The text is kept on the heap for the life of the process, so it outlives the document parsed
  // from it. It must be initialised before doc, whose initialiser reads it.
  static const std::string* source = [] {
    std::ifstream in(std::string(TARVO_FIXTURES_DIR) + "/graphql/shop-schema.graphql");
    std::stringstream ss;
    ss << in.rdbuf();
    return new std::string(ss.str());
  }();
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    Report report;
    Parser().Parse(*source, *d, report);
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    return d;
  }();
  return *doc;
}

// Returns void because the fatal assertion requires it. A failure leaves only this helper, and the
// calling test goes on with whatever was parsed.
void parse(std::string_view text, ast::Document& doc) {
  Report report;
  Parser().Parse(text, doc, report);
  ASSERT_FALSE(report.HasErrors()) << report.Text();
}

// Names are joined by commas without spaces, as in "id,email", and have to be given in the
// configured order.
std::string missing(const char* type, const char* names) {
  return std::string("selection set of the '") + type +
         "' type is missing following required fields [" + names + "]";
}

// The path begins with the operation type, followed by the fields leading to the selection set:
// friends inside me gives query, me, friends. A gap on the root type itself has the operation type
// alone.
struct Finding {
  std::string message;
  std::vector<std::string> path;
};

struct Case {
  const char* name;
  controlplane::RequireFieldsConfig required;
  std::string operationName;
  std::string query;
  std::vector<Finding> want;
};

TEST(RequiredFieldsChecker, Findings) {
  // Only fields written directly in a set count for it. In { me { name ... on User { id } } } the
  // id belongs to the fragment's own set, so me is still reported. An outer set is reported before
  // the sets nested in it, and several missing fields of one set share a single message.
  const Case cases[] = {
      {"one missing field",
       {{"User", {"id"}}},
       "",
       "{ me { name } }",
       {{missing("User", "id"), {"query", "me"}}}},
      {"all missing, in configured order",
       {{"User", {"id", "email"}}},
       "",
       "{ me { name } }",
       {{missing("User", "id,email"), {"query", "me"}}}},
      {"duplicates kept as configured",
       {{"User", {"id", "id"}}},
       "",
       "{ me { name } }",
       {{missing("User", "id,id"), {"query", "me"}}}},
      {"an alias does not hide the name", {{"User", {"id"}}}, "", "{ me { key: id } }", {}},
      {"two selection sets, each with its own path",
       {{"User", {"id"}}},
       "",
       "{ me { name friends { name } } u: user(id: 1) { id } }",
       {{missing("User", "id"), {"query", "me"}},
        {missing("User", "id"), {"query", "me", "friends"}}}},
      {"inline fragment does not count for its parent",
       {{"User", {"id"}}},
       "",
       "{ me { name ... on User { id } } }",
       {{missing("User", "id"), {"query", "me"}}}},
      {"a fragment spread does not count either",
       {{"User", {"id"}}},
       "",
       "{ me { name ...F } } fragment F on User { id name }",
       {{missing("User", "id"), {"query", "me"}}}},
      {"fragment definitions are not checked themselves",
       {{"User", {"id"}}},
       "",
       "{ me { id } } fragment F on User { name }",
       {}},
      {"only the named operation",
       {{"User", {"id"}}},
       "B",
       "query A { me { name } } query B { me { email } }",
       {{missing("User", "id"), {"query", "me"}}}},
      {"root type and mutation path",
       {{"Mutation", {"createUser"}}, {"User", {"id"}}},
       "",
       "mutation { updateEmail(id: 1, email: \"e\") { name } }",
       {{missing("Mutation", "createUser"), {"mutation"}},
        {missing("User", "id"), {"mutation", "updateEmail"}}}},
      {"types without an entry pass", {{"Product", {"sku"}}}, "", "{ me { name } }", {}},
  };
  RequiredFieldsChecker checker;  // reused across cases, as from a pool
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op;
    parse(c.query, op);
    // An empty operation name is used where the document holds one operation; the case with two
    // names the one to check, and the other's missing id must not show up.
    checker.Check(c.operationName, &shop(), &op, c.required);
    const Report& r = checker.report();
    EXPECT_TRUE(r.internalErrors.empty());
    // Fatal, because the loop below indexes the errors by the expected count and would read past
    // the end if there were fewer.
    ASSERT_EQ(r.externalErrors.size(), c.want.size()) << r.Text();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.externalErrors[i].message, c.want[i].message);
      EXPECT_EQ(r.externalErrors[i].path, c.want[i].path);
      EXPECT_TRUE(r.externalErrors[i].locations.empty());
    }
  }
}

TEST(RequiredFieldsChecker, NothingToCheckOrAbsentDocuments) {
  RequiredFieldsChecker checker;
  ast::Document op;
  parse("{ me { name } }", op);
  controlplane::RequireFieldsConfig required{{"User", {"id"}}};
  // Leaves one error behind on purpose, so that the next check, which has no requirements, shows
  // that the report was cleared.
  checker.Check("", &shop(), &op, required);
  ASSERT_EQ(checker.report().externalErrors.size(), 1u);

  // Each check starts with an empty report.
  checker.Check("", &shop(), &op, {});
  EXPECT_FALSE(checker.report().HasErrors());

  // The same requirement produced an external error above. With no definition the check stops
  // early, so only the internal error remains.
  checker.Check("", nullptr, &op, required);
  EXPECT_EQ(checker.report().internalErrors,
            std::vector<std::string>{"RequiredFieldsChecker: definition is nil. Aborting check"});
  EXPECT_TRUE(checker.report().externalErrors.empty());
  checker.Check("", &shop(), nullptr, required);
  EXPECT_EQ(checker.report().internalErrors,
            std::vector<std::string>{"RequiredFieldsChecker: operation is nil. Aborting check"});
}

}  // namespace
}  // namespace tarvo::gql::required
