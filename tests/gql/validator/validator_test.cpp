/*
 * Checks the validator that matches operation names, field aliases and String argument values
 * against regular expressions from the configuration. Update turns a configuration into a rule set
 * for the service a context resolves to, and later Validate calls for that service use it.
 * Validate walks the operation and returns the first violation as an error, returns nothing if the
 * operation complies, and throws if it meets an argument it cannot judge. Most tests go through
 * Validator with a null context; one drives requestValidator directly with rules built by hand.
 */
#include "gql/validator/validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gql/toolkit/parser.h"
#include "libs/log/log.h"

namespace tarvo::gql::validator {
namespace {

// The arguments of user differ in type so that the tests can tell which ones a String rule
// reaches: name, nick and tags, through the non-null and list wrappers, but not id or n.
constexpr std::string_view kSchema = R"(
type Query {
  user(id: ID!, name: String, nick: String!, tags: [String], n: Int, o: In): User
  me: User
}
type User { id: ID! name(format: String): String friends: [User] }
input In { a: String }
directive @tag(label: String) on FIELD
)";

// Parsed once and then only read, so the tests and the reader threads below can share it; C++
// makes concurrent first calls wait for the initialisation.
const ast::Document& schema() {
  static ast::Document* doc = [] {
    auto* d = new ast::Document();
    Report report;
    Parser().Parse(kSchema, *d, report);
    EXPECT_FALSE(report.HasErrors()) << report.Text();
    return d;
  }();
  return *doc;
}

void parse(std::string_view text, ast::Document& doc) {
  Report report;
  Parser().Parse(text, doc, report);
  ASSERT_FALSE(report.HasErrors()) << report.Text();
}

// Builds a configuration from up to three patterns. The argument section is created only for a
// non-empty str; otherwise Arguments keeps its default.
controlplane::ValidationConfig config(std::string op, std::string alias, std::string str) {
  controlplane::ValidationConfig c;
  c.OperationName = std::move(op);
  c.AliasName = std::move(alias);
  if (!str.empty()) c.Arguments = controlplane::ArgumentsValidationConfig{std::move(str)};
  return c;
}

struct Case {
  const char* name;
  controlplane::ValidationConfig config;
  std::string query;
  // An initialiser of {} makes this a JSON null, which the loop turns into a null pointer; {{"n",
  // "bob"}} makes an object with one key.
  nlohmann::json variables;
  // Expected violation message and path; empty message: no violation.
  std::string message;
  // Holds just the innermost field, by its name and not its alias: a bad alias Who on me.name
  // gives {"name"}. It is empty for an operation name, which lies outside any field.
  std::vector<std::string> path;
};

TEST(Validator, Violations) {
  // Patterns are searched for, not matched whole: "abc" accepts "xabcx" and "^abc$" rejects it.
  // Values are compared after decoding, so the indented block string is tested as plain "y". A
  // variable is judged by its supplied value under the type of the argument it fills, so the text
  // "NO" given for the list tags is checked as a String. With two bad values, only "first" is
  // reported.
  const Case cases[] = {
      {"operation name fails",
       config("^[A-Z]", "", ""),
       "query getUsers { me { id } }",
       {},
       "operation name 'getUsers' does not comply with rule '^[A-Z]'",
       {}},
      {"operation name passes",
       config("^[A-Z]", "", ""),
       "query GetUsers { me { id } }",
       {},
       "",
       {}},
      {"anonymous operation is not checked", config("^[A-Z]", "", ""), "{ me { id } }", {}, "", {}},
      {"alias fails with the field's path",
       config("", "^[a-z]+$", ""),
       "{ me { Who: name } }",
       {},
       "alias name 'Who' does not comply with rule '^[a-z]+$'",
       {"name"}},
      {"field without alias is not checked", config("", "^x", ""), "{ me { name } }", {}, "", {}},
      {"string argument fails; the value is quoted, not the name",
       config("", "", "^[a-z]+$"),
       R"({ user(id: 1, name: "Bob") { id } })",
       {},
       "argument name 'Bob' does not comply with rule '^[a-z]+$'",
       {"user"}},
      {"unanchored search accepts a match inside",
       config("", "", "abc"),
       R"({ user(id: 1, name: "xabcx") { id } })",
       {},
       "",
       {}},
      {"anchored pattern rejects the same value",
       config("", "", "^abc$"),
       R"({ user(id: 1, name: "xabcx") { id } })",
       {},
       "argument name 'xabcx' does not comply with rule '^abc$'",
       {"user"}},
      {"ID and Int arguments are skipped",
       config("", "", "^never$"),
       R"({ user(id: "x", n: 3) { id } })",
       {},
       "",
       {}},
      {"non-null String is validated",
       config("", "", "^[a-z]+$"),
       R"({ user(id: 1, nick: "A1") { id } })",
       {},
       "argument name 'A1' does not comply with rule '^[a-z]+$'",
       {"user"}},
      {"list of String holding a variable text",
       config("", "", "^[a-z]+$"),
       "query Q($t: [String]) { user(id: 1, tags: $t) { id } }",
       {{"t", "NO"}},
       "argument name 'NO' does not comply with rule '^[a-z]+$'",
       {"user"}},
      {"variable text passes",
       config("", "", "^[a-z]+$"),
       "query Q($n: String) { user(id: 1, name: $n) { id } }",
       {{"n", "bob"}},
       "",
       {}},
      {"escapes are decoded before matching",
       config("", "", "^a\"b$"),
       R"({ user(id: 1, name: "a\"b") { id } })",
       {},
       "",
       {}},
      {"block string value",
       config("", "", "^x$"),
       "{ user(id: 1, name: \"\"\"\n    y\n  \"\"\") { id } }",
       {},
       "argument name 'y' does not comply with rule '^x$'",
       {"user"}},
      {"only the first of two violations",
       config("", "", "^ok$"),
       R"({ a: user(id: 1, name: "first") { id } b: user(id: 2, name: "second") { id } })",
       {},
       "argument name 'first' does not comply with rule '^ok$'",
       {"user"}},
      {"nested field argument takes the innermost field's path",
       config("", "", "^ok$"),
       R"({ me { name(format: "bad") } })",
       {},
       "argument name 'bad' does not comply with rule '^ok$'",
       {"name"}},
      {"directive argument is checked under the last entered field",
       config("", "", "^ok$"),
       R"({ me { id @tag(label: "bad") } })",
       {},
       "argument name 'bad' does not comply with rule '^ok$'",
       {"id"}},
      {"fragment definitions are walked too",
       config("", "", "^ok$"),
       R"({ me { ...F } } fragment F on User { name(format: "bad") })",
       {},
       "argument name 'bad' does not comply with rule '^ok$'",
       {"name"}},
      {"operation name is checked before its fields",
       config("^Q", "", "^ok$"),
       R"(query X { user(id: 1, name: "bad") { id } })",
       {},
       "operation name 'X' does not comply with rule '^Q'",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new validator per case keeps one case's rules from reaching the next.
    Validator v;
    // Update and Validate must be given contexts of the same service, here null for both;
    // otherwise the rules would not be found.
    v.Update(nullptr, &c.config);
    ast::Document op;
    parse(c.query, op);
    std::optional<gql::Error> err =
        v.Validate(nullptr, schema(), op, c.variables.is_null() ? nullptr : &c.variables);
    // The message decides the outcome: when it is empty there is no error object whose path or
    // reason could be checked.
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err->Message;
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message, c.message);
    EXPECT_EQ(err->Path.Items(), c.path);
    EXPECT_EQ(err->GetReason(), "REQUEST_VALIDATION_ERROR");
  }
}

// These inputs are reported by exception, not as violations. The texts are compared in full, so
// rewording a message breaks this test.
TEST(Validator, Exceptions) {
  struct Ex {
    const char* name;
    std::string query;
    nlohmann::json variables;
    std::string what;
  };
  // The first two cases differ in what Validate receives: an empty object, then a null pointer,
  // with the same result. A list literal for tags throws, although a variable holding plain text
  // is accepted for the same argument.
  const Ex cases[] = {
      {"missing variable", "query Q($n: String) { user(id: 1, name: $n) { id } }",
       nlohmann::json::object(),
       "Validator : required variable is not provided. This must to be handled before."},
      {"no variables at all",
       "query Q($n: String) { user(id: 1, name: $n) { id } }",
       {},
       "Validator : required variable is not provided. This must to be handled before."},
      {"number in a variable",
       "query Q($n: String) { user(id: 1, name: $n) { id } }",
       {{"n", 5}},
       "Validator : wrong variable type is provided. This must to be handled before."},
      {"list literal",
       R"({ user(id: 1, tags: ["a"]) { id } })",
       {},
       "Validator : not supported type of argument is passed."},
      {"null literal",
       "{ user(id: 1, name: null) { id } }",
       {},
       "Validator : not supported type of argument is passed."},
      {"enum literal",
       "{ user(id: 1, name: RED) { id } }",
       {},
       "Validator : not supported type of argument is passed."},
      {"argument unknown to the schema",
       R"({ user(id: 1, bogus: "x") { id } })",
       {},
       "Validator : input value definition is not found."},
  };
  // Shared by the cases on purpose, so each call also shows that the exception before it left the
  // validator usable.
  Validator v;
  auto cfg = config("", "", "^[a-z]+$");
  v.Update(nullptr, &cfg);
  for (const Ex& c : cases) {
    SCOPED_TRACE(c.name);
    ast::Document op;
    parse(c.query, op);
    try {
      (void)v.Validate(nullptr, schema(), op, c.variables.is_null() ? nullptr : &c.variables);
      // Reached only if Validate returned. The failure is recorded without ending the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  // A thrown validation leaves nothing behind for the next one on this thread.
  ast::Document op;
  parse(R"({ user(id: 1, name: "ok") { id } })", op);
  EXPECT_FALSE(v.Validate(nullptr, schema(), op, nullptr));
}

// Goes through three states: never configured, configured, and switched off again. Both states
// without rules must skip the walk altogether.
TEST(Validator, NoConfigurationValidatesNothing) {
  Validator v;
  ast::Document op;
  // An argument the schema lacks would throw if the operation were walked.
  parse(R"(query lower { user(bogus: "x") { id } })", op);
  EXPECT_FALSE(v.Validate(nullptr, schema(), op, nullptr));
  auto cfg = config("^[A-Z]", "", "");
  v.Update(nullptr, &cfg);
  EXPECT_TRUE(v.Rules(nullptr));
  v.Update(nullptr, nullptr);  // a configuration without validation switches it off
  EXPECT_FALSE(v.Rules(nullptr));
  EXPECT_FALSE(v.Validate(nullptr, schema(), op, nullptr));
}

// Rules are kept per service; the resolver says which one a request belongs to.
class ByPointer final : public Resolver {
 public:
  // Reads the context as the address of an int64_t holding the service id, so callers must pass
  // nothing else; null maps to service 0.
  int64_t Resolve(Context c) const override { return c ? *static_cast<const int64_t*>(c) : 0; }
};

TEST(Validator, RulesPerService) {
  Validator v(std::make_shared<ByPointer>());
  int64_t one = 1, two = 2;
  auto strict = config("^[A-Z]", "", "");
  v.Update(&one, &strict);
  ast::Document op;
  parse("query lower { me { id } }", op);
  EXPECT_TRUE(v.Validate(&one, schema(), op, nullptr));
  // The same operation passes for service two, which was never given rules.
  EXPECT_FALSE(v.Validate(&two, schema(), op, nullptr));
}

// A pattern RE2 rejects is never installed; the other rules of the same
// configuration still work, and the pattern is named in an error log line.
TEST(Validator, BrokenPatternDropsOnlyItsRule) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to the local lines and mu, so it has to be taken out before this function
  // ends. That is done right after Update, ahead of the first ASSERT, which could return early and
  // leave a sink with dangling references.
  log::SetSink([&](log::Level, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  log::Level before = log::GetLevel();
  // Lower levels are kept out so that the exact count of lines below holds; the earlier level is
  // put back afterwards.
  log::SetLevel(log::Level::Error);

  Validator v;
  // The first pattern lacks a closing parenthesis and the last has a reversed range. Only the
  // alias pattern in the middle compiles.
  auto cfg = config("(unclosed", "^[a-z]+$", "[z-a]");
  v.Update(nullptr, &cfg);

  log::SetSink(nullptr);
  log::SetLevel(before);

  auto rules = v.Rules(nullptr);
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->OperationName);
  EXPECT_TRUE(rules->ScalarTypesRules.empty());
  ASSERT_TRUE(rules->AliasName);

  ast::Document op;
  // The operation name and the argument value are there to show that no rule is left for them; the
  // alias Bad is what must be reported.
  parse(R"(query anything { Bad: user(id: 1, name: "any") { id } })", op);
  auto err = v.Validate(nullptr, schema(), op, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "alias name 'Bad' does not comply with rule '^[a-z]+$'");

  // One line per rejected pattern, the operation name's before the argument's.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("(unclosed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[z-a]"), std::string::npos) << lines[1];
}

TEST(Validator, PerFieldRuleBeatsTheGlobalOne) {
  ValidatorRules rules;
  // A rule keeps the pattern's text next to the compiled expression, as error messages quote the
  // text.
  auto rule = [](const char* p) { return Rule{p, std::make_shared<re2::RE2>(p)}; };
  rules.ScalarTypesRules.emplace("String", rule("^[a-z]+$"));
  // Keyed by field name, then argument name, whereas the scalar rules are keyed by type name.
  rules.ArgumentsRules["user"].emplace("name", rule("^[A-Z]+$"));
  requestValidator rv;
  ast::Document op;
  // "ABC" would fail the String rule but passes because the rule for user.name replaces it; nick
  // has no rule of its own and falls back to the String rule, which "abc" meets.
  parse(R"({ user(id: 1, name: "ABC", nick: "abc") { id } })", op);
  EXPECT_FALSE(rv.Validate(schema(), op, nullptr, rules));
  parse(R"({ user(id: 1, name: "abc") { id } })", op);
  auto err = rv.Validate(schema(), op, nullptr, rules);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "argument name 'abc' does not comply with rule '^[A-Z]+$'");
  EXPECT_FALSE(err->Extensions);  // the reason is set by Validator only
}

// Updates replace the rule set while requests validate: each validation sees
// one whole set, never a torn one.
TEST(Validator, UpdateConcurrentWithValidate) {
  Validator v;
  auto lower = config("", "", "^[a-z]+$");
  auto upper = config("", "", "^[A-Z]+$");
  v.Update(nullptr, &lower);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Each thread has its own operation, so that the validator and the read-only schema are what
      // the threads share.
      ast::Document op;
      parse(R"({ user(id: 1, name: "abc") { id } })", op);
      while (!done.load()) {
        auto err = v.Validate(nullptr, schema(), op, nullptr);
        if (err && err->Message != "argument name 'abc' does not comply with rule '^[A-Z]+$'") {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Cycles through the states: i = 0 removes the rules, 1 sets upper, 2 lower, 3 removes, 4 sets
    // lower, 5 upper.
    v.Update(nullptr, i % 3 == 0 ? nullptr : (i % 2 ? &upper : &lower));
  }
  // Must come before the joins, since the readers loop until they see it, and the joins must come
  // before the locals they refer to go away.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// A null result stands for no validation, whether the whole security section or only its
// validation part is absent. Update takes the same form of pointer, with null switching validation
// off.
TEST(Validator, ValidationOfConfig) {
  controlplane::Config c;
  EXPECT_EQ(ValidationOf(c), nullptr);
  c.Security.emplace();
  EXPECT_EQ(ValidationOf(c), nullptr);
  c.Security->Validation = config("^Q", "", "");
  ASSERT_NE(ValidationOf(c), nullptr);
  EXPECT_EQ(ValidationOf(c)->OperationName, "^Q");
}

}  // namespace
}  // namespace tarvo::gql::validator
