// What the flow does to the operation: fields the schema lacks, fields access
// control removes, and the profile's limits.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_fixture.h"
#include "controlplane/model/config.h"
#include "gql/analyze/analyze.h"
#include "gql/schema/schema_parser/parser.h"
#include "gql/toolkit/parser.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Runs single operations through the agent offline and checks what comes out: the outcome, the
// recorded errors, the request record, the rewritten body and the response to the client. Each
// test finishes editing its JSON configuration before it builds a Harness from it, then calls Run
// once or more on that one Harness. The query helper takes the rewritten operation out of the
// forwarded body; a body that is not an object fails the test and yields null, as does a body
// without a query. Converting that null to a string throws, so a caller that wants a plain failure
// tests is_string first.
nlohmann::json ForwardedQuery(const std::string& body) {
  nlohmann::json b = nlohmann::json::parse(body, nullptr, false);
  EXPECT_TRUE(b.is_object()) << body;
  return b.is_object() ? b["query"] : nlohmann::json();
}

TEST(Fields, FieldTheSchemaLacksIsRemovedAndReported) {
  // Both runs must remove the field and give the same reason and path; only the message tells
  // which configuration was in force. With access control on, the unknown field must still be
  // reported once, not once by each check.
  for (bool access : {false, true}) {
    SCOPED_TRACE(access ? "access control configured" : "no access control");
    nlohmann::json cfg = BaseConfig();
    if (access) AddAccess(cfg);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckInput in;
    in.Query = "query Q($id: ID!) { user(id: $id) { id nope name } }";
    in.OperationName = "Q";
    in.Variables = nlohmann::json{{"id", "7"}};
    in.Response = R"({"data":{"user":{"id":"7","name":"A"}}})";
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, "forward");
    EXPECT_EQ(out.Record.Status, "PASSED");
    // This has to be an ASSERT, since the next line reads element 0.
    ASSERT_EQ(out.Errors.Errors.size(), 1u) << out.ToJSON();
    const gql::Error& e = out.Errors.Errors[0];
    EXPECT_EQ(e.Message, access ? "invalid access" : "invalid field");
    EXPECT_EQ(e.GetReason(), "INVALID_ACCESS");
    EXPECT_EQ(e.Path.String(), "user.nope");

    nlohmann::json body = nlohmann::json::parse(out.RequestBody, nullptr, false);
    ASSERT_TRUE(body.is_object()) << out.RequestBody;
    // The conversion to std::string throws if the query is not a JSON string, which also ends the
    // test as failed.
    const std::string q = body["query"];
    EXPECT_EQ(q.find("nope"), std::string::npos) << q;
    EXPECT_NE(q.find("name"), std::string::npos) << q;
    EXPECT_EQ(body["operationName"], "Q");
    EXPECT_EQ(body["variables"], in.Variables);
    // The rewritten body ends in a newline. Calling back() needs a body that is not empty, which
    // the is_object assertion above has already shown.
    EXPECT_EQ(out.RequestBody.back(), '\n');
    EXPECT_EQ(out.Record.QueryOutput.find("nope"), std::string::npos);
    // The record keeps both sides of the rewrite: the input still has the field the client asked
    // for, the output only what was forwarded.
    EXPECT_NE(out.Record.QueryInput.find("nope"), std::string::npos);

    // The client sees the error, the server's data untouched.
    nlohmann::json resp = ParseJSON(out.Response);
    ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
    EXPECT_EQ(resp["data"]["user"]["id"], "7");
    // On a mutable json object, operator[] adds null for a missing key instead of failing. A
    // response without errors therefore stops here as "not an array".
    ASSERT_TRUE(resp["errors"].is_array());
    EXPECT_EQ(resp["errors"].size(), 1u);
  }
}

TEST(Fields, AccessControlRemovesFieldsTheRoleMayNotRead) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckInput in;
  in.Query = "{ user(id: 1) { id name email ssn } }";
  offline::CheckOutput out = h.Run(in);
  EXPECT_EQ(out.Outcome, "forward");
  std::vector<std::string> paths;
  for (const auto& e : out.Errors.Errors) {
    EXPECT_EQ(e.Message, "invalid access");
    paths.push_back(e.Path.String());
  }
  // Sorted so that the test does not depend on the order in which the two fields are removed.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"user.email", "user.ssn"}));
  const std::string q = ForwardedQuery(out.RequestBody);
  EXPECT_EQ(q.find("email"), std::string::npos) << q;
  EXPECT_EQ(q.find("ssn"), std::string::npos) << q;

  // A full-access role is never filtered, even beside a restricted one.
  in.Token = Token({{"user_roles", {"public", "admin"}}});
  // Same Harness and same query, with only the token changed, so the surviving ssn field can come
  // only from the roles in the token.
  out = h.Run(in);
  EXPECT_TRUE(out.Errors.Errors.empty()) << out.ToJSON();
  EXPECT_NE(ForwardedQuery(out.RequestBody).get<std::string>().find("ssn"), std::string::npos);
}

TEST(Fields, EmptyOperationAfterFilteringIsBlocked) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  // users is the only root field, so once it is removed nothing remains to forward and the request
  // must be blocked rather than sent empty.
  offline::CheckOutput out = h.Run({.Query = "{ users { id } }"});
  EXPECT_EQ(out.Outcome, "block");
  EXPECT_EQ(out.Record.Status, "BLOCKED");
  std::vector<std::string> m = Messages(out.Errors);
  // Searches the list instead of comparing it whole, because the removal of the field may be
  // reported beside this message.
  EXPECT_NE(std::find(m.begin(), m.end(), "empty operation"), m.end()) << out.ToJSON();
}

// One row of the limits table. The limits are merged into the anonymous profile, and messages is
// the complete list of expected errors in order. An empty list also means that the request must be
// forwarded with status PASSED; any entry means it must be blocked.
struct LimitCase {
  const char* name;
  nlohmann::json limits;
  std::string query;
  std::vector<std::string> messages;
};

TEST(Limits, Table) {
  // Depth counts nested fields down to the leaf: in user, friends, id the leaf is at 3. A limit of
  // 3 passes and a limit of 2 fails, so only a value above the limit is an error. Root queries
  // count the top-level fields, me and user giving 2, and aliases count each alias, a and b giving
  // 2.
  const LimitCase cases[] = {
      {"depth equal to the limit passes",
       {{"maxDepth", 3}},
       "{ user(id: 1) { friends { id } } }",
       {}},
      {"depth one over the limit",
       {{"maxDepth", 2}},
       "{ user(id: 1) { friends { id } } }",
       {"query has depth 3 which is greater than configured max depth 2"}},
      {"depth and height both over, in that order",
       {{"maxDepth", 1}, {"maxHeight", 1}},
       "{ user(id: 1) { friends { id } } }",
       {"query has depth 3 which is greater than configured max depth 1",
        "query has height 3 which is greater than configured max height 1"}},
      {"nameless operation",
       {{"requireOperationName", true}},
       "{ me { id } }",
       {"nameless operations are not allowed"}},
      {"root queries",
       {{"maxRootQueries", 1}},
       "query Q { me { id } user(id: 1) { id } }",
       {"query has 2 root queries which is greater than configured max root queries of 1"}},
      {"aliases",
       {{"maxAliases", 1}},
       "query Q { a: me { id } b: me { id } }",
       {"query has 2 aliases which is greater than configured max aliases 1"}},
      {"request size",
       {{"maxRequestSizeBytes", 10}},
       "{ me { id } }",
       {"request has size %BODY% which is greater than configured max size 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json cfg = BaseConfig();
    // update replaces only the keys the row names, so the other settings of the profile stay as
    // the base configuration has them.
    SecurityProfile(cfg, "anonymous").update(c.limits);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckOutput out = h.Run({.Query = c.query});
    // The request size is the whole body's length.
    std::vector<std::string> messages = c.messages;
    for (auto& m : messages) {
      if (size_t at = m.find("%BODY%"); at != std::string::npos) {
        // The 6 is the length of the %BODY% marker. The size is taken from a request built from
        // the same query, so the expected text follows the body format instead of holding a fixed
        // number.
        m.replace(at, 6, std::to_string(offline::BuildRequest({.Query = c.query}).Body.size()));
      }
    }
    EXPECT_EQ(Messages(out.Errors), messages) << out.ToJSON();
    EXPECT_EQ(out.Outcome, c.messages.empty() ? "forward" : "block");
    EXPECT_EQ(out.Record.Status, c.messages.empty() ? "PASSED" : "BLOCKED");
  }
}

// A blocked request still runs every later check and is still rewritten.
TEST(Limits, BlockedByDepthStillRecordsLaterLimitsAndRewritesBody) {
  nlohmann::json cfg = BaseConfig();
  // Both limits are broken at once: user, friends, id makes depth 3 against 1, and user beside me
  // makes 2 root queries against 1.
  SecurityProfile(cfg, "anonymous").update({{"maxDepth", 1}, {"maxRootQueries", 1}});
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckOutput out =
      h.Run({.Query = "query Q { user(id: 1) { friends { id nope } } me { id } }"});
  EXPECT_EQ(out.Outcome, "block");
  EXPECT_EQ(out.Record.Status, "BLOCKED");
  // The order is part of the expectation: the unknown field first, then depth, then root queries.
  // Dropping nope does not lower the depth, because id stays beside it on the third level.
  EXPECT_EQ(Messages(out.Errors),
            (std::vector<std::string>{
                "invalid field", "query has depth 3 which is greater than configured max depth 1",
                "query has 2 root queries which is greater than configured max root queries of "
                "1"}));
  const std::string q = ForwardedQuery(out.RequestBody);
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.find("nope"), std::string::npos) << q;
  std::vector<std::string> labels = Labels(out.Record);
  ASSERT_FALSE(labels.empty());
  // The body rewrite must be the last step recorded, even though the request was already due to be
  // blocked. The ASSERT before it guards back() against an empty list.
  EXPECT_EQ(labels.back(), "update request body");
  // Blocked requests report no output query.
  EXPECT_EQ(out.Record.QueryOutput, "");
}

TEST(Limits, RequiredFieldMissing) {
  nlohmann::json cfg = BaseConfig();
  // requireFields maps a type name to the fields that must be selected wherever the operation
  // selects from that type; here User needs id.
  SecurityProfile(cfg, "anonymous")["requireFields"] = {{"User", {"id"}}};
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckOutput out = h.Run({.Query = "{ user(id: 1) { name } }"});
  EXPECT_EQ(out.Outcome, "block");
  ASSERT_EQ(out.Errors.Errors.size(), 1u) << out.ToJSON();
  EXPECT_EQ(out.Errors.Errors[0].GetReason(), "MISSING_REQUIRED_FIELD");
  // Adding id is the only change from the query above, which ties the block to the missing field.
  out = h.Run({.Query = "{ user(id: 1) { id name } }"});
  EXPECT_EQ(out.Outcome, "forward");
}

// The deprecated-field observer, the argument rules and the required fields
// look at the operation in one shared walk; each finding must still come out
// as if each check had walked alone: all of them, in step order, and a fault
// of the argument rules (a variable the request lacks) recorded at its step
// after the others' findings were made.
TEST(Checks, SharedWalkKeepsEveryFindingInStepOrder) {
  // A schema of its own, because the cases need a String argument for the pattern rule and a
  // deprecated field for the observer.
  const std::string schema = R"(schema { query: Query }
type Query {
  user(id: ID!, note: String): User
  product(id: ID!): Product
}
type User { id: ID! name: String! }
type Product { id: ID! title: String @deprecated(reason: "Use id.") }
)";
  nlohmann::json cfg = BaseConfig();
  // The pattern applies to arguments of type String and admits lower-case letters only: "ok"
  // matches, "BAD" does not.
  cfg["security"]["validation"] = {{"arguments", {{"String", "^[a-z]*$"}}}};
  SecurityProfile(cfg, "anonymous")["requireFields"] = {{"User", {"id"}}};
  // json::array makes the list explicit, since nlohmann reads plain nested braces as an object or
  // an array depending on their shape.
  cfg["observe"] = {{"profiles", nlohmann::json::array(
                                     {{{"name", "anonymous"}, {"deprecatedExtension", true}}})}};
  Harness h(cfg, {}, schema);
  ASSERT_TRUE(h.ok());
  // Compared as parsed JSON further down, so the order of keys in this text does not matter.
  const std::string deprecated =
      R"([{"field":"title","message":"field is deprecated","type":"Product"}])";
  struct Case {
    const char* name;
    offline::CheckInput in;
    const char* outcome;
    std::vector<std::string> reasons;  // of the recorded errors, in order
    const char* internalReason;        // of the record
  };
  // The last case also selects user without id, yet expects no recorded errors: once the argument
  // rules have faulted, the required-field finding must not be recorded. The fault shows only in
  // the record's internal reason, and the request is still forwarded.
  const Case cases[] = {
      {"every check passes, a deprecated field is selected",
       {.Query = "query Q { user(id: 1, note: \"ok\") { id name } product(id: 2) { title } }"},
       "forward",
       {},
       "NONE"},
      {"argument rule and required fields both fail",
       {.Query = "query Q { user(id: 1, note: \"BAD\") { name } product(id: 2) { title } }"},
       "block",
       {"REQUEST_VALIDATION_ERROR", "MISSING_REQUIRED_FIELD"},
       "NONE"},
      {"variable missing for a checked argument",
       {.Query = "query Q($n: String) { user(id: 1, note: $n) { name } product(id: 2) { title } }"},
       "forward",
       {},
       "REQUEST_PANIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offline::CheckInput in = c.in;
    in.Response = R"({"data":{"user":{"id":"1","name":"a"},"product":{"title":"t"}}})";
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, c.outcome) << out.ToJSON();
    std::vector<std::string> reasons;
    for (const gql::Error& e : out.Errors.Errors) reasons.emplace_back(e.GetReason());
    EXPECT_EQ(reasons, c.reasons) << out.ToJSON();
    EXPECT_EQ(out.Record.InternalReason, c.internalReason);
    // A blocked request never gets the server's answer, so the observer's extension is checked for
    // forwarded cases only.
    if (out.Outcome == "forward") {
      // The observer's finding reaches the client even when a later step faulted.
      nlohmann::json resp = ParseJSON(out.Response);
      ASSERT_TRUE(resp.is_object()) << out.Response.value_or("");
      EXPECT_EQ(resp["extensions"]["tarvo"]["observe"], nlohmann::json::parse(deprecated));
    }
  }
}

// A thread keeps the analysis of the operations it saw last, under the
// printed operation, its name and the schema. Every case runs three times
// (the first analysis may be kept from an earlier test, the later ones come
// from what was kept) and must give the same request, answer and record
// each time, and the same measures as an analysis of the forwarded operation
// made from scratch.
TEST(Fields, RepeatedOperationsAreMeasuredAlike) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  schema::SchemaDocument schemaDoc;
  // Parse returns something that tests true on failure, hence ASSERT_FALSE. This document serves
  // only the from-scratch analysis below; the Harness loads its own schema.
  ASSERT_FALSE(schema::Parse(schema::Source{"test", kSchema}, schemaDoc));
  const std::string customer =
      Token({{"sub", "u1"}, {"user_profile", "customer"}, {"user_roles", {"customer"}}});
  const std::string twoOps = "query A { user(id: 1) { id name } } query B { me { id email } }";
  struct Case {
    const char* name;
    std::string query;
    std::string operationName;
    std::string token;
    std::string response;
  };
  // The rows are chosen to collide. One text is sent under two tokens, where filtering can leave
  // different operations, and the two-operation text is sent with the names A, B and none. An
  // analysis kept for one row must not answer for another.
  const Case cases[] = {
      {"plain", "{ user(id: 1) { id name friends { id } } }", "", "",
       R"({"data":{"user":{"id":"1","name":"A","friends":[{"id":"2"},{"id":"3"}]}}})"},
      {"fields the public role may not read", "{ user(id: 1) { id email } me { id } }", "", "",
       R"({"data":{"user":{"id":"1"}}})"},
      {"the same text for the customer", "{ user(id: 1) { id email } me { id } }", "", customer,
       R"({"data":{"user":{"id":"1","email":"a@b"},"me":{"id":"1"}}})"},
      {"first of two operations", twoOps, "A", customer, R"({"data":{"user":{"id":"1"}}})"},
      {"second of two operations", twoOps, "B", customer,
       R"({"data":{"me":{"id":"1","email":"a@b"}}})"},
      {"two operations, none named", twoOps, "", customer, R"({"data":null})"},
      {"directives and aliases", "{ a: user(id: 1) @include(if: true) { id b: name } }", "",
       customer, R"({"data":{"a":{"id":"1","b":"A"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      offline::CheckInput in;
      in.Query = c.query;
      in.OperationName = c.operationName;
      in.Token = c.token;
      in.Response = c.response;
      offline::CheckOutput out = h.Run(in);
      const querydata::QueryDataInput& r = out.Record;
      // Each request has a trace id of its own.
      nlohmann::json response = ParseJSON(out.Response);
      // The contains test keeps operator[] from adding an extensions member to a response that has
      // none, which would change what is compared.
      if (response.is_object() && response.contains("extensions")) {
        response["extensions"]["tarvo"].erase("trace_id");
      }
      // Everything compared goes into one object, and its dump is a stable text because nlohmann
      // sorts object keys. A single string comparison per run then covers all of it. Absent
      // metrics become an empty string, so their presence is compared too.
      nlohmann::json seen = {
          {"outcome", out.Outcome},
          {"request", out.RequestBody},
          {"errors", Messages(out.Errors)},
          {"response", response},
          {"status", r.Status},
          {"reason", r.InternalReason},
          {"shape", r.QueryOutput},
          {"measures", {r.OperationName, r.OperationType, r.Depth, r.Height, r.Directives}},
          {"count", r.CountTotal},
          {"metrics", r.Metrics ? controlplane::MarshalJSON(*r.Metrics) : ""},
      };
      if (run == 0) {
        first = seen.dump();
      } else {
        EXPECT_EQ(seen.dump(), first);
      }
      // The forwarded operation, measured from scratch.
      const nlohmann::json forwarded = ForwardedQuery(out.RequestBody);
      // get<std::string>() throws on any other type, so a missing query is caught here first.
      ASSERT_TRUE(forwarded.is_string());
      const std::string text = forwarded.get<std::string>();
      gql::ast::Document doc;
      gql::Report report;
      ASSERT_TRUE(gql::ParseDocument(text, doc, report)) << report.Text();
      gql::Report analysisReport;
      const gql::analyze::RequestVisitorOutput want =
          gql::analyze::AnalyzeRequest(c.operationName, doc, schemaDoc, &analysisReport);
      // An operation that cannot be analysed has no measures to compare: the record must show
      // depth 0. The continue skips only the rest of this run; the remaining runs still have to
      // match the first.
      if (analysisReport.HasErrors()) {
        EXPECT_EQ(r.Depth, 0);
        continue;
      }
      EXPECT_EQ(r.Depth, want.Depth);
      EXPECT_EQ(r.Height, want.Height);
      EXPECT_EQ(r.Directives, want.DirectiveCount);
      EXPECT_EQ(r.OperationName, want.OperationName);
      auto [metric, err] =
          gql::analyze::AnalyzeResponse(c.operationName, doc, schemaDoc, c.response, nullptr);
      // The optional is dereferenced on the next line, which is undefined when it is empty. The
      // expected metrics come from the server's response as given in the case, not from the answer
      // the client receives.
      ASSERT_TRUE(r.Metrics.has_value());
      EXPECT_EQ(controlplane::MarshalJSON(*r.Metrics), controlplane::MarshalJSON(metric.Metric));
    }
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
