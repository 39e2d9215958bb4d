// Introspection is answered by the agent itself, as the caller's access
// profile allows.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Sends introspection queries through a Harness and compares the reply with the full introspection
// text held by the agent's local manager. The mode test builds a new agent for each table row. The
// snapshot test instead keeps one agent and holds on to its first ServiceInfo, so the answers
// stored there can be counted before and after a configuration change. QueryTypeFields reduces a
// reply to the field names of its Query type, in reply order, and gives an empty list when the
// reply has no schema object.
std::vector<std::string> QueryTypeFields(const nlohmann::json& resp) {
  std::vector<std::string> out;
  const nlohmann::json& schema = resp["data"]["__schema"];
  if (!schema.is_object()) return out;
  for (const auto& t : schema["types"]) {
    if (t["name"] != "Query") continue;
    for (const auto& f : t["fields"]) out.push_back(f["name"]);
  }
  return out;
}

// Full means the manager's text unchanged, Block means null data with one error, and UserOnly
// means a schema cut down to what the `user` field needs.
enum class Answer { Full, Block, UserOnly };

struct IntroCase {
  const char* name;
  std::function<void(nlohmann::json&)> configure;
  nlohmann::json claims;  // null: anonymous
  std::string query;
  Answer answer;
};

TEST(Introspection, AnswerByMode) {
  // Builds the configure step for a row. The inner lambda copies the pointer, which stays valid
  // because the callers pass string literals.
  auto modes = [](const char* anonymous) {
    return [anonymous](nlohmann::json& c) { AddAccess(c, anonymous); };
  };
  const std::string schemaQuery = "{ __schema { queryType { name } } }";
  const IntroCase cases[] = {
      {"no access section", [](nlohmann::json&) {}, nullptr, schemaQuery, Answer::Full},
      {"mode full, only queryType selected", modes("full"), nullptr, schemaQuery, Answer::Full},
      {"caller without profile",
       [](nlohmann::json& c) {
         // The access section says block, but the anonymous caller is then pointed at the name
         // "nobody". The full answer expected here shows that the block setting does not reach
         // such a caller.
         AddAccess(c, "block");
         c["service"]["anonymousProfile"] = "nobody";
       },
       nullptr, schemaQuery, Answer::Full},
      {"profile without access settings", modes("block"), nlohmann::json{{"user_profile", "x"}},
       schemaQuery, Answer::Full},
      {"mode block", modes("block"), nullptr, schemaQuery, Answer::Block},
      {"mode block, __schema inside a string argument", modes("block"), nullptr,
       R"({ user(id: "__schema") { id } })", Answer::Block},
      {"mode partial", modes("partial"), nullptr, schemaQuery, Answer::UserOnly},
      {"mode partial, roles without access documents", modes("partial"),
       nlohmann::json{{"user_roles", {"admin"}}}, schemaQuery, Answer::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    c.configure(cfg);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    // Taken from the same agent that answers below, and required to be non-empty so that the
    // equality check cannot pass on two empty strings.
    const std::string full = h.local().manager->GetIntrospectionStr();
    ASSERT_FALSE(full.empty());
    offline::CheckInput in;
    in.Query = c.query;
    if (!c.claims.is_null()) in.Token = Token(c.claims);
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, "introspection");
    // Introspection never reaches the server.
    nlohmann::json resp = ParseJSON(out.Response);
    ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
    switch (c.answer) {
      case Answer::Full:
        // The whole text is expected although the query selects just queryType.name: a full answer
        // does not follow the selection.
        EXPECT_EQ(out.Response, full);
        EXPECT_EQ(out.Record.Status, "PASSED");
        EXPECT_TRUE(out.Errors.Errors.empty());
        break;
      case Answer::Block:
        EXPECT_TRUE(resp["data"].is_null());
        ASSERT_TRUE(resp["errors"].is_array());
        ASSERT_EQ(resp["errors"].size(), 1u);
        EXPECT_EQ(resp["errors"][0]["message"], "introspection is blocked");
        EXPECT_EQ(resp["extensions"]["tarvo"]["status"], "BLOCKED");
        EXPECT_EQ(out.Record.Status, "BLOCKED");
        EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"introspection is blocked"});
        break;
      case Answer::UserOnly: {
        EXPECT_EQ(QueryTypeFields(resp), std::vector<std::string>{"user"}) << *out.Response;
        EXPECT_LT(out.Response->size(), full.size());
        // Checking the Query fields alone is not enough. Once `product` is gone from Query, the
        // Product type must be gone from the type list as well, while User stays because `user`
        // still returns it.
        bool hasUser = false, hasProduct = false;
        for (const auto& t : resp["data"]["__schema"]["types"]) {
          hasUser = hasUser || t["name"] == "User";
          hasProduct = hasProduct || t["name"] == "Product";
        }
        EXPECT_TRUE(hasUser);
        EXPECT_FALSE(hasProduct);
        EXPECT_EQ(out.Record.Status, "PASSED");
        break;
      }
    }
  }
}

// A filtered answer is made once per snapshot and role set: callers naming
// the same roles in any order share it, and a new configuration answers
// anew.
TEST(Introspection, FilteredAnswerIsKeptPerSnapshotAndRoleSet) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg, "partial", "partial");
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  service::LocalManager& manager = *h.local().manager;
  const std::string query = "{ __schema { queryType { name } } }";
  auto ask = [&](std::vector<std::string> roles) {
    offline::CheckInput in;
    in.Query = query;
    in.Token = Token({{"user_profile", "customer"}, {"user_roles", roles}});
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, "introspection");
    return out.Response.value_or("");
  };
  // Taken before the configuration changes, so the last check can read the store of this snapshot
  // and not of its successor.
  const service::ServiceInfoPtr first = manager.ServiceInfo();
  const std::string both = ask({"public", "customer"});
  EXPECT_EQ(QueryTypeFields(ParseJSON(both)), (std::vector<std::string>{"user", "me"}));
  // Another order and a repeated name still reduce to the set {customer, public}, so the text is
  // the same and the count below stays at 1. The set {public} asked for next is a new one and
  // raises it to 2.
  EXPECT_EQ(ask({"customer", "public", "customer"}), both);
  EXPECT_EQ(first->Introspection.Size(), 1u);
  const std::string one = ask({"public"});
  EXPECT_EQ(QueryTypeFields(ParseJSON(one)), std::vector<std::string>{"user"});
  EXPECT_EQ(first->Introspection.Size(), 2u);

  // The public role now reads `me` too: the next snapshot answers by it.
  cfg["access"]["roles"][0]["access"] = "query { user: User me: User } type User { id }";
  ASSERT_TRUE(manager.ApplyConfigJSON(cfg.dump()));
  // This has to be read before the next ask, which would add an entry to the new snapshot.
  EXPECT_EQ(manager.ServiceInfo()->Introspection.Size(), 0u);
  EXPECT_EQ(QueryTypeFields(ParseJSON(ask({"public"}))), (std::vector<std::string>{"user", "me"}));
  // Still 2: the last ask was stored in the new snapshot and left the old one as it was.
  EXPECT_EQ(first->Introspection.Size(), 2u);
}

TEST(Introspection, FullAnswerListsEveryQueryField) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  // Only type names are selected, yet QueryTypeFields can read each field of Query, because the
  // full answer ignores the selection.
  offline::CheckOutput out = h.Run({.Query = "{ __schema { types { name } } }"});
  EXPECT_EQ(QueryTypeFields(ParseJSON(out.Response)),
            (std::vector<std::string>{"user", "me", "users", "product"}));
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
