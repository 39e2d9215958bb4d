// Request bodies a client may send to get around the agent: with failure mode
// "open" a body the agent cannot read is forwarded unchecked, so everything
// the standard decoder reads must be read here too and go through every
// check, and nothing may end the host's process. The flow runs on a thread
// with a small stack, as a host's thread may be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "libs/json/json.h"
#include "libs/json/small_stack.h"

namespace tarvo::sidecar::agenttest {
namespace {

using tarvo::testing::Nested;
using tarvo::testing::RunOnSmallStack;

// Access control (the public role reads user { id name }), so that a request
// that is read shows it went through the checks: its email field is removed.
nlohmann::json checkedConfig() {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  return cfg;
}

struct HostileCase {
  const char* name;
  std::string body;
  RequestOutcome outcome;
  const char* status;
  const char* reason;                // the record's internal reason
  std::vector<std::string> reasons;  // of the recorded errors
};

std::vector<std::string> reasonsOf(const querydata::QueryDataInput& record) {
  std::vector<std::string> out;
  if (record.Errors) {
    for (const auto& e : record.Errors->Errors) out.push_back(e.GetReason());
  }
  return out;
}

TEST(HostileInput, BodiesTheStandardDecoderReadsGoThroughEveryCheck) {
  const std::string withEmail = "{ user(id: 1) { id email } }";
  const HostileCase cases[] = {
      {"a byte that is not UTF-8 in a query comment",
       "{\"query\":\"# \xff\\n" + withEmail + "\"}",
       OutcomeForward,
       "PASSED",
       "NONE",
       {"INVALID_ACCESS"}},
      {"an unpaired surrogate in a variable",
       R"({"query":"query Q($id: ID!) { user(id: $id) { id email } }","variables":{"id":"\ud800"}})",
       OutcomeForward,
       "PASSED",
       "NONE",
       {"INVALID_ACCESS"}},
      {"bytes after the object",
       "{\"query\":\"" + withEmail + "\"} and then {\"query\":\"x\"",
       OutcomeForward,
       "PASSED",
       "NONE",
       {"INVALID_ACCESS"}},
      {"a later member that matches without regard to case",
       R"({"query":"{ user(id: 1) { id } }","QUERY":")" + withEmail + "\"}",
       OutcomeForward,
       "PASSED",
       "NONE",
       {"INVALID_ACCESS"}},
      {"null reads as a request without a query",
       "null",
       OutcomeBlock,
       "BLOCKED",
       "NONE",
       {"REQUEST_PARSE_ERROR"}},
      {"variables 50,000 deep",
       R"({"query":")" + withEmail + R"(","variables":{"v":)" + Nested(50000, "[", "", "]") + "}}",
       OutcomeForward,
       "EXCEPTION",
       "REQUEST_READ_ERROR",
       {}},
      {"a member of no interest 50,000 deep",
       R"({"query":")" + withEmail + R"(","x":)" + Nested(50000, R"({"a":)", "1", "}") + "}",
       OutcomeForward,
       "EXCEPTION",
       "REQUEST_READ_ERROR",
       {}},
  };
  Harness h(checkedConfig());
  ASSERT_TRUE(h.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::Raw raw;
    RunOnSmallStack([&] { raw = h.RunRaw(PostBody(c.body)); });
    EXPECT_EQ(raw.outcome, c.outcome);
    EXPECT_EQ(raw.record.Status, c.status);
    EXPECT_EQ(raw.record.InternalReason, c.reason);
    EXPECT_EQ(reasonsOf(raw.record), c.reasons);
    if (c.outcome == OutcomeForward && c.reason == std::string("NONE")) {
      // Rewritten without the removed field.
      EXPECT_EQ(raw.requestBody.find("email"), std::string::npos) << raw.requestBody;
      EXPECT_NE(raw.requestBody.find("user"), std::string::npos) << raw.requestBody;
    }
  }
}

// The same limit for variables in the query parameters of a GET.
TEST(HostileInput, DeepGetVariables) {
  Harness h(checkedConfig());
  ASSERT_TRUE(h.ok());
  struct Case {
    size_t depth;  // of the variables object, itself the first level
    const char* status;
    const char* reason;
  };
  for (const Case& c :
       {Case{json::kMaxDepth + 1, "EXCEPTION", "REQUEST_READ_ERROR"},
        Case{50000, "EXCEPTION", "REQUEST_READ_ERROR"}, Case{3, "PASSED", "NONE"}}) {
    SCOPED_TRACE(c.depth);
    RunOnSmallStack([&] {
      Result<nlohmann::json> vars =
          offline::ReadVariables(R"({"v":)" + Nested(c.depth - 1, "[", "", "]") + "}");
      ASSERT_TRUE(vars.ok()) << vars.error().Text();
      offline::CheckInput in;
      in.Get = true;
      in.Query = "{ user(id: 1) { id email } }";
      in.Variables = std::move(vars).value();
      Harness::Raw raw = h.RunRaw(offline::BuildRequest(in));
      EXPECT_EQ(raw.outcome, OutcomeForward);
      EXPECT_EQ(raw.record.Status, c.status);
      EXPECT_EQ(raw.record.InternalReason, c.reason);
    });
  }
}

// Variables as deep as the standard decoder reads are read, checked and
// forwarded whole, on a small stack.
TEST(HostileInput, VariablesAtTheLimitAreForwardedWhole) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  // The body is the first level and the variables object the second.
  const std::string vars = R"({"v":)" + Nested(json::kMaxDepth - 2, "[", "", "]") + "}";
  RunOnSmallStack([&] {
    Harness::Raw raw = h.RunRaw(PostBody(R"({"query":"{ me { id } }","variables":)" + vars + "}"));
    EXPECT_EQ(raw.outcome, OutcomeForward);
    EXPECT_EQ(raw.record.Status, "PASSED");
    EXPECT_EQ(raw.record.InternalReason, "NONE");
    EXPECT_NE(raw.requestBody.find(R"("variables":)" + vars), std::string::npos);
  });
}

// tarvo check --variables with a file nested 100,000 deep: the file is read,
// the body written, and the agent refuses to read it; nothing recurses.
TEST(HostileInput, CheckWithVariables100000Deep) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  RunOnSmallStack([&] {
    Result<nlohmann::json> vars =
        offline::ReadVariables(R"({"v":)" + Nested(100000, "[", "", "]") + "}");
    ASSERT_TRUE(vars.ok()) << vars.error().Text();
    for (bool get : {false, true}) {
      SCOPED_TRACE(get ? "GET" : "POST");
      offline::CheckInput in;
      in.Get = get;
      in.Query = "{ me { id } }";
      in.Variables = json::Copy(*vars);
      offline::CheckOutput out = h.Run(in);
      EXPECT_EQ(out.Outcome, "forward");
      EXPECT_EQ(out.Record.Status, "EXCEPTION");
      EXPECT_EQ(out.Record.InternalReason, "REQUEST_READ_ERROR");
      EXPECT_FALSE(out.ToJSON().empty());
    }
  });
  for (const char* bad : {"[1]", "{\"v\":1} x", "not json"}) {
    EXPECT_FALSE(offline::ReadVariables(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
