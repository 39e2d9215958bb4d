// The request flow as a whole: its steps, the failure modes, how statuses
// rise, and faults inside a step.
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent_fixture.h"
#include "sidecar/reqdata/catalogue.h"

namespace tarvo::sidecar::agenttest {
namespace {

using Strings = std::vector<std::string>;

// Follows whole requests through the agent and reads from their records which steps were timed,
// how each failure mode decides, and when the rate limit blocks. Expected step lists are joined
// with Concat from a fixed head, middle and tail, with optional checks placed between them where
// they run. The failure tests use RunRaw, because they need a body that is not JSON or an
// operation type set beforehand. The status tests need no agent: they call recordGQLError on a
// bare RequestData.
Strings Concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The head stops where the access check goes in when access control is configured, and the middle
// stops where the profile's own limits begin.
const Strings kHead = {"gql request style check", "read request body", "get profile and user id",
                       "check if introspection", "parse request"};
// These steps are timed even when nothing is configured for them: BaseConfig has no rate limit
// section, yet the credits step is expected.
const Strings kMiddle = {"analyze request", "check rate limit credits", "validation"};
const Strings kTail = {"update request body"};

// The configure function edits a fresh BaseConfig, and the expected list must match in full, so an
// additional step fails the case too.
struct LabelCase {
  const char* name;
  std::function<void(nlohmann::json&)> configure;
  Strings expected;
};

TEST(FlowTimer, LabelsOfAForwardedRequest) {
  const LabelCase cases[] = {
      {"profile without limits", [](nlohmann::json&) {}, Concat({kHead, kMiddle, kTail})},
      {"depth and height only",
       [](nlohmann::json& c) {
         auto& p = SecurityProfile(c, "anonymous");
         p["maxDepth"] = 5;
         p["maxHeight"] = 50;
       },
       Concat({kHead, kMiddle, {"check max depth", "check max height"}, kTail})},
      {"every check; aliases leave no step",
       [](nlohmann::json& c) {
         // Every value is wide enough for the query sent below, which has a name, one root field,
         // depth 2 and the required id. The steps therefore show up without blocking the request.
         auto& p = SecurityProfile(c, "anonymous");
         p["requireOperationName"] = true;
         p["maxRequestSizeBytes"] = 4096;
         p["maxDepth"] = 5;
         p["maxHeight"] = 50;
         p["maxDirectives"] = 3;
         p["maxRootQueries"] = 3;
         p["maxRootMutations"] = 1;
         p["maxAliases"] = 2;
         p["requireFields"] = {{"User", {"id"}}};
       },
       Concat({kHead,
               kMiddle,
               {"check operation name", "check request size", "check max depth", "check max height",
                "check max directives", "check max root queries", "check max root mutations",
                "check required fields presence"},
               kTail})},
      {"aliases alone leave no step",
       [](nlohmann::json& c) { SecurityProfile(c, "anonymous")["maxAliases"] = 2; },
       Concat({kHead, kMiddle, kTail})},
      {"access control configured",
       [](nlohmann::json& c) {
         // The query reads id and name only, which the public role may, so the access step is
         // added and the outcome stays forward.
         AddAccess(c);
         SecurityProfile(c, "anonymous")["maxDepth"] = 5;
       },
       Concat({kHead, {"check access"}, kMiddle, {"check max depth"}, kTail})},
      {"caller without profile",
       [](nlohmann::json& c) {
         // No security profile is called nobody, so the depth limit set on anonymous does not
         // apply and its step is missing from the expected list.
         c["service"]["anonymousProfile"] = "nobody";
         SecurityProfile(c, "anonymous")["maxDepth"] = 5;
       },
       Concat({kHead, kMiddle, kTail})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    c.configure(cfg);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckInput in;
    in.Query = "query Q { user(id: 1) { id name } }";
    in.OperationName = "Q";
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, "forward");
    EXPECT_EQ(out.Record.Status, "PASSED");
    EXPECT_EQ(Labels(out.Record), c.expected);
  }
}

TEST(FlowTimer, ResponsePhaseStepsFollowTheRequestPhase) {
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  offline::CheckInput in;
  in.Query = "{ user(id: 1) { id } }";
  in.Response = R"({"data":{"user":{"id":"1"}}})";
  offline::CheckOutput out = h.Run(in);
  // One record holds the steps of both phases. The response checks appear although no PII rule,
  // response size or rate limit is configured.
  Strings expected = Concat({kHead,
                             kMiddle,
                             kTail,
                             {"get response body", "check pii", "check max response size",
                              "update ratelimit", "response attach errors"}});
  EXPECT_EQ(Labels(out.Record), expected);
}

// Three ways to make a request fail: a body that cannot be parsed, an agent built from an empty
// schema, and a token whose sub claim is a number, which causes a fault inside a step.
enum class Input { NotJSON, NoSchema, NumericSub };

struct ModeCase {
  const char* name;
  const char* mode;
  Input input;
  const char* presetType;  // nullptr: as made by NewRequestData
  RequestOutcome outcome;
  const char* status;
  const char* reason;
};

TEST(FailureMode, Table) {
  // The mode query_only blocks when the operation is known to be a mutation and forwards
  // otherwise. An unreadable body leaves the type unknown unless it is preset. The last row sends
  // a mutation, but the fault comes before the analysis, so it is forwarded as well.
  const ModeCase cases[] = {
      {"open, body not JSON", "open", Input::NotJSON, nullptr, OutcomeForward, "EXCEPTION",
       "REQUEST_READ_ERROR"},
      {"block, body not JSON", "block", Input::NotJSON, nullptr, OutcomeBlock, "BLOCKED",
       "REQUEST_READ_ERROR"},
      {"query_only, unknown type", "query_only", Input::NotJSON, nullptr, OutcomeForward,
       "EXCEPTION", "REQUEST_READ_ERROR"},
      {"query_only, mutation", "query_only", Input::NotJSON, "MUTATION", OutcomeBlock, "BLOCKED",
       "REQUEST_READ_ERROR"},
      {"query_only, query", "query_only", Input::NotJSON, "QUERY", OutcomeForward, "EXCEPTION",
       "REQUEST_READ_ERROR"},
      {"open, no schema", "open", Input::NoSchema, nullptr, OutcomeForward, "EXCEPTION",
       "MISSING_SCHEMA"},
      {"block, no schema", "block", Input::NoSchema, nullptr, OutcomeBlock, "BLOCKED",
       "MISSING_SCHEMA"},
      {"open, fault in a step", "open", Input::NumericSub, nullptr, OutcomeForward, "EXCEPTION",
       "REQUEST_PANIC"},
      {"block, fault in a step", "block", Input::NumericSub, nullptr, OutcomeBlock, "BLOCKED",
       "REQUEST_PANIC"},
      {"query_only, fault before analysis", "query_only", Input::NumericSub, nullptr,
       OutcomeForward, "EXCEPTION", "REQUEST_PANIC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    cfg["service"]["failureMode"] = c.mode;
    // An empty schema does not stop the agent from being built; the lack of one shows up on each
    // request, which is why ok() must hold here too.
    Harness h(cfg, {}, c.input == Input::NoSchema ? std::string() : std::string(kSchema));
    ASSERT_TRUE(h.ok());
    httpmsg::Request req;
    switch (c.input) {
      case Input::NotJSON:
        req = PostBody("this is not json");
        break;
      case Input::NoSchema:
        req = offline::BuildRequest({.Query = "{ me { id } }"});
        break;
      case Input::NumericSub:
        req = offline::BuildRequest(
            {.Query = "mutation { updateUser(id: 1) { id } }", .Token = Token({{"sub", 42}})});
        break;
    }
    std::function<void(RequestData&)> prepare;
    // Without a preset, prepare stays empty and RunRaw skips it. The lambda keeps its own copy of
    // the string.
    if (c.presetType) {
      prepare = [t = std::string(c.presetType)](RequestData& d) { d.QueryData.OperationType = t; };
    }
    // The server body is used for forwarded requests only. They pass through the response phase
    // too, so the status and reason checked below have to survive it.
    Harness::Raw raw = h.RunRaw(req, R"({"data":{"me":null}})", prepare);
    EXPECT_EQ(raw.outcome, c.outcome);
    EXPECT_EQ(raw.record.Status, c.status);
    EXPECT_EQ(raw.record.InternalReason, c.reason);
    ASSERT_TRUE(raw.record.ErrorReasonsMap);
    // The internal reason must appear in the map with a single entry of -1; at() throws when the
    // reason is absent.
    EXPECT_EQ(raw.record.ErrorReasonsMap->Map.at(c.reason), std::vector<int32_t>{-1});
    if (c.input == Input::NumericSub) {
      ASSERT_TRUE(raw.record.InternalError);
      // Only the prefix is compared, as the rest of the text depends on the fault itself.
      EXPECT_TRUE(raw.record.InternalError->starts_with("panic during request processing: "))
          << *raw.record.InternalError;
      EXPECT_TRUE(raw.record.InternalStack);
    }
    if (c.outcome == OutcomeBlock) {
      nlohmann::json resp = ParseJSON(raw.response);
      ASSERT_TRUE(resp.is_object()) << raw.response.value_or("");
      EXPECT_TRUE(resp["data"].is_null());
      EXPECT_EQ(raw.record.QueryOutput, "");
    } else {
      // Forwarded as it came: the body was never rewritten.
      EXPECT_EQ(raw.requestBody, req.Body);
    }
  }
}

// A status before recording, the error recorded, and the status expected afterwards.
struct RiseCase {
  const char* initial;
  gql::Error error;
  const char* expected;
};

TEST(StatusWeight, RecordingNeverLowersAStatus) {
  gql::Error serverError{.Message = "boom"};
  serverError.SetReason("SERVER_ERROR");
  // Each error brings a status of its own and the heavier one stays. The rows give the order NONE,
  // PASSED, BLOCKED, EXCEPTION: a depth error lifts PASSED to BLOCKED but leaves EXCEPTION alone,
  // and a server error lifts NONE no further than PASSED.
  const RiseCase cases[] = {
      {"BLOCKED", serverError, "BLOCKED"},
      {"EXCEPTION", serverError, "EXCEPTION"},
      {"EXCEPTION", MaxDepthExceededError(3, 2), "EXCEPTION"},
      {"PASSED", MaxDepthExceededError(3, 2), "BLOCKED"},
      {"NONE", serverError, "PASSED"},
      {"NONE", InvalidAccessError(gql::Path{"user", "email"}), "PASSED"},
      {"BLOCKED", PiiViolationError, "BLOCKED"},
  };
  for (const auto& c : cases) {
    // Fresh data for each row, so the list must hold exactly the one error just recorded,
    // including in rows where the status does not change.
    RequestData d;
    d.QueryData.Status = c.initial;
    recordGQLError(d, c.error);
    EXPECT_EQ(d.QueryData.Status, c.expected) << c.initial << " + " << c.error.GetReason();
    ASSERT_TRUE(d.QueryData.Errors);
    EXPECT_EQ(d.QueryData.Errors->Errors.size(), 1u);
  }
  RequestData d;
  gql::Error none{.Message = "x"};
  none.SetReason("NONE");
  // The reason NONE and a reason outside the catalogue are both refused with an exception, so an
  // error needs a real reason set before it is recorded.
  EXPECT_THROW(recordGQLError(d, none), std::logic_error);
  gql::Error unknown{.Message = "x"};
  unknown.SetReason("NOT_A_REASON");
  EXPECT_THROW(recordGQLError(d, unknown), std::logic_error);
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest

namespace tarvo::sidecar::agenttest {
namespace {

TEST(RateLimit, ExceededCallsBlock) {
  nlohmann::json cfg = BaseConfig();
  // One call of query.user per minute is allowed, while the credits are set high so that the call
  // limit is the one to be reached.
  cfg["rateLimit"] = {
      {"profiles", nlohmann::json::array({{
                       {"name", "anonymous"},
                       {"extensionOutput", false},
                       {"calls", {{{"path", "query.user"}, {"allowance", 1}, {"period", "1m"}}}},
                       {"credits", {{{"allowance", 1000}, {"period", "1h"}}}},
                       {"headerOutput", false},
                   }})}};
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckInput in{.Query = "{ user(id: 1) { id } }",
                         .Response = R"({"data":{"user":null}})"};
  std::vector<std::string> outcomes;
  // All three calls use one harness and one caller, so they draw on the same allowance. The first
  // must pass and the third must be blocked; the second is not checked.
  for (int i = 0; i < 3; ++i) outcomes.push_back(h.Run(in).Outcome);
  EXPECT_EQ(outcomes[0], "forward");
  EXPECT_EQ(outcomes.back(), "block");
  offline::CheckOutput out = h.Run(in);
  // Exactly one message is expected, so the credits must not add an error of their own.
  EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"rate limit exceeded"});
  EXPECT_EQ(out.Record.Status, "BLOCKED");
  // Another caller has its own allowance.
  in.RemoteAddr = "10.0.0.9:1";
  // Address and user id both differ from those of the first caller, so the check holds whichever
  // of them the allowance is counted by.
  in.Token = Token({{"sub", "someone-else"}});
  EXPECT_EQ(h.Run(in).Outcome, "forward");
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
