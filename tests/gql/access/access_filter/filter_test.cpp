/*
 * Runs the access filter over small GraphQL documents and compares what is left, and what was
 * reported, as short texts. Most tests are tables: a row gives an access text, a query and
 * variables as JSON, run parses them and calls Filter, and check compares the four texts of an
 * Outcome. Filter changes the parsed document and the variables in place, so both are printed only
 * after the call. The remaining tests call Filter themselves where they need alias paths, a log
 * sink, a small thread stack or the document's name index.
 */
#include "gql/access/access_filter/filter.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "gql/access/access_parser/parser.h"
#include "gql/astprinter/printer.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"
#include "libs/log/log.h"

namespace tarvo::access {
namespace {

// Everything is held as text, so a failed comparison prints the whole difference and a table row
// can spell out its expectation in one place.
struct Outcome {
  std::string query;    // compact text of what is left
  std::string removed;  // "query Q: a.b, c | mutation : x"
  // One entry per removed argument or input member, as "field (path)". The path starts with the
  // argument's name for a literal, as in "createUser (input.role)", and with the variable's name
  // for a value from the JSON, as in "createUser ($input.role)".
  std::vector<std::string> rejected;
  std::string variables;  // compact JSON
};

// Query falls under the default, so a kind other than the two named ones also prints as "query".
std::string kindName(gql::OperationKind k) {
  switch (k) {
    case gql::OperationKind::Mutation:
      return "mutation";
    case gql::OperationKind::Subscription:
      return "subscription";
    default:
      return "query";
  }
}

// Parse faults in either text are reported with the text or report at hand. The variables default
// to an empty object, which prints back as "{}".
Outcome run(const std::string& accessText, const std::string& query,
            const std::string& variables = "{}") {
  ParseResult access = Parse({Source{"role", accessText}});
  EXPECT_FALSE(access.Error) << accessText;
  gql::ast::Document doc;
  gql::Report report;
  EXPECT_TRUE(gql::ParseDocument(query, doc, report)) << report.Text();
  nlohmann::json vars = nlohmann::json::parse(variables);
  FilterResult r = Filter(*access.Document, doc, vars);
  Outcome out;
  out.query = gql::astprinter::PrintString(doc).text;
  // Only operations that lost something have an entry here. An unnamed operation leaves a gap
  // before the colon, as in "query : user.email", and an operation removed as a whole has no
  // paths, so its text ends at the colon, as in "mutation M:".
  for (const auto& [key, paths] : r.Removed) {
    if (!out.removed.empty()) out.removed += " | ";
    out.removed += kindName(key.Kind) + " " + key.Name + ":";
    for (size_t i = 0; i < paths.size(); ++i) out.removed += (i ? ", " : " ") + paths[i].String();
  }
  out.rejected = r.Rejected;
  // The JSON object keeps its keys sorted, so expected texts must list them in that order: input
  // {"v":...,"s":5} comes back as {"s":5,"v":...}.
  out.variables = vars.dump();
  return out;
}

struct Case {
  const char* name;
  const char* access;
  const char* query;
  const char* variables;
  Outcome want;
};

// The four checks are non-fatal, so one row shows all its differences and the rows after it still
// run. The row's name is added because the line number is the same for every row.
void check(const Case& c) {
  Outcome got = run(c.access, c.query, c.variables);
  EXPECT_EQ(got.query, c.want.query) << c.name;
  EXPECT_EQ(got.removed, c.want.removed) << c.name;
  EXPECT_EQ(got.rejected, c.want.rejected) << c.name;
  EXPECT_EQ(got.variables, c.want.variables) << c.name;
}

TEST(AccessFilter, Fields) {
  // A wildcard's depth counts the levels that may still be opened below it. With depth 0, "{ a b {
  // c } d }" keeps the leaves a and d and loses b. With depth 1 under user, the first friends may
  // be opened and its name stays, while the friends inside it is one level too many and is
  // reported as user.friends.friends. Inline fragments add no segment to a path, and __typename
  // passes without being listed.
  const Case cases[] = {
      {"unlisted sub-field",
       "query { user { name } }",
       "query { user { name email } }",
       "{}",
       {"{ user { name } }", "query : user.email", {}, "{}"}},
      {"aliases are reported by field name",
       "query { user { name } }",
       "query Q { u: user { n: name e: email } }",
       "{}",
       {"query Q { u: user { n: name } }", "query Q: user.email", {}, "{}"}},
      {"only root field removed",
       "query { user { name } }",
       "query { account { id } }",
       "{}",
       {"", "query : account", {}, "{}"}},
      {"operation type without entry",
       "query { user { name } }",
       "mutation M { m } query Q { user { name } }",
       "{}",
       {"query Q { user { name } }", "mutation M:", {}, "{}"}},
      {"wildcard keeps everything",
       "query { * }",
       "{ a { b { c { d { e } } } } f }",
       "{}",
       {"{ a { b { c { d { e } } } } f }", "", {}, "{}"}},
      {"wildcard depth 0",
       "query { *(depth: 0) }",
       "{ a b { c } d }",
       "{}",
       {"{ a d }", "query : b", {}, "{}"}},
      {"wildcard below a field",
       "query { user { *(depth: 1) } }",
       "{ user { friends { name friends { name } } } }",
       "{}",
       {"{ user { friends { name } } }", "query : user.friends.friends", {}, "{}"}},
      {"typename everywhere",
       "query { user { name } }",
       "{ __typename user { __typename secret } }",
       "{}",
       {"{ __typename user { __typename } }", "query : user.secret", {}, "{}"}},
      {"field without allowed sub-fields",
       "query { user }",
       "{ user { name ... on User { id } } }",
       "{}",
       {"", "query : user.name, user.id", {}, "{}"}},
      {"type reference supplies sub-fields",
       "query { me: User } type User { name }",
       "{ me { name email } }",
       "{}",
       {"{ me { name } }", "query : me.email", {}, "{}"}},
      {"inline fragments are filtered with the field's set",
       "query { search { name } }",
       "{ search { ... on User { name email } ... on Product { title } } }",
       "{}",
       {"{ search { ... on User { name } } }", "query : search.email, search.title", {}, "{}"}},
      {"fragment spreads are dropped",
       "query { a b }",
       "{ a ...F } fragment F on Query { b }",
       "{}",
       {"{ a } fragment F on Query { b }", "", {}, "{}"}},
  };
  for (const auto& c : cases) check(c);
}

// Fields reached through an alias also carry their path of response keys,
// by position in their operation's list of removed paths.
TEST(AccessFilter, AliasedPathsFollowResponseKeys) {
  // Both expected texts are written out by hand, since the point is how the indexes of one list
  // refer to the other.
  struct AliasCase {
    const char* name;
    const char* access;
    const char* query;
    const char* removed;
    const char* aliased;  // "0=u.e, 2=a.b" over every operation
  };
  // The index counts positions in the removed list, not aliases. In "alias on the parent only"
  // both removals read user.email; the first was reached without an alias and gets no entry, the
  // second came through u and gives "1=u.email".
  const AliasCase cases[] = {
      {"no alias", "query { user { name } }", "{ user { name email } }", "query : user.email", ""},
      {"aliases on the way and at the end", "query { user { name } }",
       "query Q { u: user { n: name e: email } }", "query Q: user.email", "0=u.e"},
      {"alias on the parent only", "query { user { name } }",
       "{ user { email } u: user { name email } }", "query : user.email, user.email", "1=u.email"},
      {"depth exhausted below an alias", "query { user { *(depth: 1) } }",
       "{ user { f: friends { name friends { name } } } }", "query : user.friends.friends",
       "0=user.f.friends"},
      {"field without allowed sub-fields", "query { user }", "{ u: user { n: name id } }",
       "query : user.name, user.id", "0=u.n, 1=u.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseResult access = Parse({Source{"role", c.access}});
    // Fatal here, because the next steps dereference the document; a failure ends the whole test,
    // not just this row.
    ASSERT_FALSE(access.Error);
    gql::ast::Document doc;
    gql::Report report;
    ASSERT_TRUE(gql::ParseDocument(c.query, doc, report)) << report.Text();
    nlohmann::json vars = nlohmann::json::object();
    FilterResult r = Filter(*access.Document, doc, vars);
    std::string removed;
    for (const auto& [key, paths] : r.Removed) {
      removed += kindName(key.Kind) + " " + key.Name + ":";
      for (size_t i = 0; i < paths.size(); ++i) removed += (i ? ", " : " ") + paths[i].String();
    }
    EXPECT_EQ(removed, c.removed);
    std::string aliased;
    for (const auto& [key, byIndex] : r.Aliased) {
      // An alias entry means nothing without the list it indexes, so its operation must be present
      // there and, below, its index must lie inside that list.
      ASSERT_TRUE(r.Removed.count(key));
      for (const auto& [i, path] : byIndex) {
        ASSERT_LT(i, r.Removed.at(key).size());
        // An alias replaces a field name segment by segment, so both paths have the same length:
        // user.email and u.e have two each.
        EXPECT_EQ(path.size(), r.Removed.at(key)[i].size());
        if (!aliased.empty()) aliased += ", ";
        aliased += std::to_string(i) + "=" + path.String();
      }
    }
    EXPECT_EQ(aliased, c.aliased);
  }
}

// An argument list in the access text is a restriction: with none, every argument passes; with
// one, an unlisted argument is removed and reported. If a listed argument's type has an input
// entry, the members of its value are checked as well, in literals and in variables alike. When
// removals leave a variable without any use, its definition and its JSON value go with them.
TEST(AccessFilter, ArgumentsInputsAndVariables) {
  // Lists are looked through at any nesting and show up as indexes: in
  // {"v":[{"a":1},{"a":2,"b":3}]} with only a allowed, the second element loses b, reported as
  // "find ($v[1].b)". An object that loses its last member stays as {}, so the positions of its
  // neighbours do not shift. A value that is neither list nor object, such as 5 for $s, passes
  // unchanged. JSON keys that no operation defines, such as "other", are left alone.
  const Case cases[] = {
      {"unlisted argument",
       "query { user(id: ID) { name } }",
       "{ user(id: 1, name: \"x\") { name } }",
       "{}",
       {"{ user(id: 1) { name } }", "", {"user (name)"}, "{}"}},
      {"no arguments listed allows all",
       "query { user { name } }",
       "{ user(id: 1, name: \"x\") { name } }",
       "{}",
       {"{ user(id: 1, name: \"x\") { name } }", "", {}, "{}"}},
      {"input members in a variable",
       "mutation { createUser(input: NewUser) { id } } input NewUser { name }",
       "mutation ($input: NewUser!) { createUser(input: $input) { id } }",
       R"({"input":{"name":"a","role":"ADMIN"}})",
       {"mutation($input: NewUser!) { createUser(input: $input) { id } }",
        "",
        {"createUser ($input.role)"},
        R"({"input":{"name":"a"}})"}},
      {"input members in literals",
       "mutation { createUser(input: NewUser) { id } } input NewUser { name address { city } }",
       "mutation { createUser(input: {name: \"a\", role: ADMIN, address: {city: \"x\", street: "
       "\"y\"}}) { id } }",
       "{}",
       {"mutation{ createUser(input: {name: \"a\",address: {city: \"x\"}}) { id } }",
        "",
        {"createUser (input.role)", "createUser (input.address.street)"},
        "{}"}},
      {"lists of inputs",
       "query { find(f: F) } input F { a }",
       "query ($v: [F]) { find(f: [{a: 1, b: 2}]) x: find(f: $v) }",
       R"({"v":[{"a":1},{"a":2,"b":3}]})",
       {"query($v: [F]) { find(f: [{a: 1}]) x: find(f: $v) }",
        "",
        {"find (f[0].b)", "find ($v[1].b)"},
        R"({"v":[{"a":1},{"a":2}]})"}},
      {"lists and objects nested in a variable",
       "query { find(f: F) } input F { a { c } }",
       "query ($v: [[F]], $s: F) { find(f: $v) x: find(f: $s) y: find(f: [[{a: {c: 1, d: 2}, b: "
       "3}], {e: 1}]) }",
       R"({"v":[[{"a":{"c":1,"d":2},"b":3}],{"e":1}],"s":5})",
       {"query($v: [[F]], $s: F) { find(f: $v) x: find(f: $s) y: find(f: [[{a: {c: 1}}],{}]) }",
        "",
        {"find ($v[0][0].a.d)", "find ($v[0][0].b)", "find ($v[1].e)", "find (f[0][0].a.d)",
         "find (f[0][0].b)", "find (f[1].e)"},
        R"({"s":5,"v":[[{"a":{"c":1}}],{}]})"}},
      {"members without a sub-set are not checked further",
       "query { find(f: F) } input F { a }",
       "{ find(f: {a: {deep: 1}}) }",
       "{}",
       {"{ find(f: {a: {deep: 1}}) }", "", {}, "{}"}},
      {"removed argument takes its variable",
       "query { user(id: ID) { name } }",
       "query ($id: ID, $n: String) { user(id: $id, name: $n) { name } }",
       R"({"id":1,"n":"x"})",
       {"query($id: ID) { user(id: $id) { name } }", "", {"user (name)"}, R"({"id":1})"}},
      {"variable used by a kept argument stays",
       "query { user(id: ID) { name } other }",
       "query ($n: ID) { user(id: $n, name: $n) { name } other(x: $n) }",
       R"({"n":1})",
       {"query($n: ID) { user(id: $n) { name } other(x: $n) }", "", {"user (name)"}, R"({"n":1})"}},
      {"variable of a removed field goes",
       "query { a }",
       "query ($v: Int) { a b(x: $v) }",
       R"({"v":1,"other":2})",
       {"{ a }", "query : b", {}, R"({"other":2})"}},
  };
  for (const auto& c : cases) check(c);
}

// Variables that a kept selection still refers to must stay defined, or the
// forwarded operation is no longer valid GraphQL.
TEST(AccessFilter, VariablesStillReferencedStay) {
  // A use counts wherever it stands: inside an object literal or in a directive, not only as a
  // direct argument value. Definitions belong to one operation but the JSON is shared, so in the
  // last row A loses its $id along with the argument y, while the value 7 stays because B still
  // reads it.
  const Case cases[] = {
      {"inside an object literal",
       "query { users }",
       "query ($n: String) { users(filter: {name: $n}) }",
       R"({"n":"x"})",
       {"query($n: String) { users(filter: {name: $n}) }", "", {}, R"({"n":"x"})"}},
      {"in a directive",
       "query { a }",
       "query ($s: Boolean!) { a @include(if: $s) }",
       R"({"s":true})",
       {"query($s: Boolean!) { a @include(if: $s) }", "", {}, R"({"s":true})"}},
      {"used by another operation",
       "query { a(x: X) b }",
       "query A ($id: ID) { a(y: $id) } query B ($id: ID) { b(id: $id) }",
       R"({"id":7})",
       {"query A { a } query B($id: ID) { b(id: $id) }", "", {"a (y)"}, R"({"id":7})"}},
  };
  for (const auto& c : cases) check(c);
}

// An argument type without an input entry is not a reason to remove anything: the value passes
// unchanged and a single warning names the type.
TEST(AccessFilter, WarnsAboutArgumentsWithoutInputEntry) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to mu and lines, which are locals, so it must be taken out again
  // before this test returns. The lock covers lines being logged from another thread.
  log::SetSink([&](log::Level, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Saved so that later tests log at the level they had before this one.
  const log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Warn);
  Outcome got = run("query { user(id: ID) { name } }", "{ user(id: 1) { name } }");
  log::SetLevel(before);
  // Level and sink are put back ahead of the checks, because a failing ASSERT returns at once and
  // would leave a sink that refers to dead locals.
  log::SetSink({});
  EXPECT_EQ(got.query, "{ user(id: 1) { name } }");
  // Must hold before lines[0] is read; it also shows that the warning is given once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Input type not found"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ID"), std::string::npos) << lines[0];
}

// Runs fn on a thread with a 256 KiB stack, as small as a host's threads
// may have.
template <class F>
void onSmallStack(F fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets fn
  // through its argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // fn lives in this frame, which is sound only because the thread is joined before the function
  // returns.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Variables arrive as deep as the request reader allows; the walk keeps its
// way down on the heap, and the path text of a removal is made only for it.
TEST(AccessFilter, DeeplyNestedVariablesOnASmallStack) {
  // Depth 1 checks the expected texts on a small case; the larger depths would overflow this stack
  // if the walk used a call per level.
  for (int depth : {1, 20000, 100000}) {
    SCOPED_TRACE(depth);
    onSmallStack([depth] {
      ParseResult access = Parse({Source{"role", "query { find(f: F) } input F { a }"}});
      gql::ast::Document doc;
      gql::Report report;
      ASSERT_TRUE(gql::ParseDocument("query ($v: F) { find(f: $v) }", doc, report));
      // Builds depth lists around one object; for depth 1 the text is {"v":[{"a":1,"b":2}]}.
      nlohmann::json vars =
          nlohmann::json::parse(R"({"v":)" + std::string(depth, '[') + R"({"a":1,"b":2})" +
                                std::string(depth, ']') + "}");
      FilterResult r = Filter(*access.Document, doc, vars);
      // One "[0]" for each list on the way down: depth 1 gives "find ($v[0].b)".
      std::string want = "find ($v";
      for (int i = 0; i < depth; ++i) want += "[0]";
      want += ".b)";
      EXPECT_EQ(r.Rejected, std::vector<std::string>{want});
      const nlohmann::json* bottom = &vars["v"];
      // Follows the lists in a loop, since recursion here would use up the small stack itself. It
      // stops early if a level is not a list of one element, so a wrong result fails the
      // comparison below instead of being indexed out of range.
      for (int i = 0; i < depth && bottom->is_array() && bottom->size() == 1; ++i) {
        bottom = &(*bottom)[0];
      }
      EXPECT_EQ(*bottom, nlohmann::json::parse(R"({"a":1})"));
    });
  }
}

// Covers the three ways an operation can appear in the result: A loses nothing and has no key, B
// loses its only field and has a path, and C and the unnamed subscription have no access entry for
// their type and get a key with an empty list.
TEST(AccessFilter, EveryOperationGetsItsKey) {
  ParseResult access = Parse({Source{"r", "query { a }"}});
  gql::ast::Document doc;
  gql::Report report;
  const std::string q = "query A { a } query B { b } mutation C { c } subscription { s }";
  ASSERT_TRUE(gql::ParseDocument(q, doc, report));
  nlohmann::json vars;  // null: no variables
  FilterResult r = Filter(*access.Document, doc, vars);
  ASSERT_EQ(r.Removed.size(), 3u);
  // The key is the kind together with the name, which for the unnamed subscription below is empty.
  EXPECT_EQ(r.Removed.at({gql::OperationKind::Query, "B"}), std::vector<gql::Path>{gql::Path{"b"}});
  EXPECT_TRUE(r.Removed.at({gql::OperationKind::Mutation, "C"}).empty());
  EXPECT_TRUE(r.Removed.at({gql::OperationKind::Subscription, ""}).empty());
  EXPECT_EQ(gql::astprinter::PrintString(doc).text, "query A { a }");
  // The name index follows the removed operations.
  EXPECT_EQ(doc.FirstByName("B").kind, gql::ast::NodeKind::Unknown);
  EXPECT_EQ(doc.FirstByName("A").kind, gql::ast::NodeKind::OperationDefinition);
}

}  // namespace
}  // namespace tarvo::access
