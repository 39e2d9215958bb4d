// A small schema, a configuration built in code and helpers that drive the
// agent the way a host does, shared by the agent's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libs/jwtlib/jwtlib.h"
#include "sidecar/offline/offline.h"

namespace tarvo::sidecar::agenttest {

// Turns a JSON configuration and a schema into a running agent and reduces what the agent yields
// to values a test can compare. Tests start from BaseConfig, change the JSON in place and hand it
// to Harness. A request then goes either through Run, which leaves the whole flow to RunCheck, or
// through RunRaw, which calls the agent's steps itself so that a test can alter the request data
// first. Both report failures to gtest without ending the test. A failed construction leaves
// Harness without an agent, so ok() must be asserted before anything else on it is used.
inline constexpr const char* kSchema = R"(schema { query: Query mutation: Mutation }
type Query {
  user(id: ID!): User
  me: User
  users: [User!]!
  product(id: ID!): Product
}
type Mutation { updateUser(id: ID!, name: String): User }
type User {
  id: ID!
  name: String!
  email: String
  ssn: String
  friends: [User!]!
}
type Product {
  id: ID!
  name: String!
  title: String @deprecated(reason: "Use name.")
}
)";

// Service section with the identity paths every test uses; the anonymous
// profile has no limits unless a test adds them.
inline nlohmann::json BaseConfig() {
  nlohmann::json cfg;
  cfg["service"] = {
      {"pathTraceId", "header.X-Trace-Id"},
      {"pathUserProfile", "jwt.user_profile"},
      {"pathUserRole", "jwt.user_roles"},
      {"pathUserId", "jwt.sub"},
      {"pathClientInfo", "header.X-Client-Version"},
      {"anonymousProfile", "anonymous"},
      {"anonymousRoles", nlohmann::json::array({"public"})},
      {"enableExtensionsOutput", true},
      {"failureMode", "open"},
  };
  // Both profiles carry a name and nothing else, so SecurityProfile finds them and a test adds its
  // limits in place.
  cfg["security"] = {{"profiles", nlohmann::json::array({
                                      {{"name", "anonymous"}},
                                      {{"name", "customer"}},
                                  })}};
  return cfg;
}

// Adds an access section: the public role may read user { id name } only,
// the customer role also reads email and the mutation.
inline void AddAccess(nlohmann::json& cfg, const std::string& anonymousMode = "full",
                      const std::string& customerMode = "full") {
  // Assigning replaces a whole access section set earlier. Introspection is set per profile while
  // readable fields are set per role, so a caller needs both a profile and a role to be fully
  // described.
  cfg["access"] = {
      {"profiles", nlohmann::json::array({
                       {{"name", "anonymous"}, {"introspectionMode", anonymousMode}},
                       {{"name", "customer"}, {"introspectionMode", customerMode}},
                   })},
      {"roles", nlohmann::json::array({
                    {{"name", "public"},
                     {"fullAccess", false},
                     {"access", "query {\n  user: User\n}\ntype User { id name }\n"}},
                    {{"name", "customer"},
                     {"fullAccess", false},
                     {"access",
                      "query {\n  user: User\n  me: User\n}\nmutation {\n  updateUser: User\n}\n"
                      "type User { id name email }\n"}},
                    {{"name", "admin"}, {"fullAccess", true}, {"access", ""}},
                })},
  };
}

// Profile `name` of the security section, created when missing.
inline nlohmann::json& SecurityProfile(nlohmann::json& cfg, const std::string& name) {
  // The loop variable has to be a reference, because callers write their limits through the result
  // into cfg.
  for (auto& p : cfg["security"]["profiles"]) {
    if (p["name"] == name) return p;
  }
  // Adding an element can move the others in the array, so a reference from an earlier call must
  // not be used after this point.
  cfg["security"]["profiles"].push_back({{"name", name}});
  return cfg["security"]["profiles"].back();
}

// A signing failure is recorded and an empty string returned; a fatal assertion is not possible in
// a function that returns a value. The claims reach the agent through the jwt paths of BaseConfig,
// so {"sub": "x"} supplies the user id.
inline std::string Token(const nlohmann::json& claims, const std::string& secret = "unused",
                         const std::string& alg = "HS256") {
  Result<std::string> t = jwtlib::Sign(alg, claims, secret);
  EXPECT_TRUE(t) << (t ? "" : t.error().Text());
  return t ? t.value() : std::string();
}

// Owns one agent for the length of a test. State such as used rate limit allowance carries over
// between calls on the same harness, so cases that must not affect each other need their own.
class Harness {
 public:
  explicit Harness(const nlohmann::json& cfg, SidecarConfig sc = {},
                   const std::string& schema = kSchema) {
    // A null cfg becomes an empty string here, since dump() would turn it into the text "null".
    Result<std::unique_ptr<offline::LocalAgent>> r =
        offline::LocalAgent::New(schema, cfg.is_null() ? std::string() : cfg.dump(), sc);
    if (!r) {
      ADD_FAILURE() << "LocalAgent::New: " << r.error().Text();
      return;
    }
    agent_ = std::move(r).value();
  }

  bool ok() const { return agent_ != nullptr; }
  offline::LocalAgent& local() { return *agent_; }
  Sidecar& agent() { return *agent_->agent; }
  offline::MemorySink& sink() { return agent_->sink; }

  // When RunCheck fails, the test goes on with a default-constructed output.
  offline::CheckOutput Run(const offline::CheckInput& in) {
    Result<offline::CheckOutput> out = offline::RunCheck(*agent_, in);
    if (!out) {
      ADD_FAILURE() << "RunCheck: " << out.error().Text();
      return {};
    }
    return std::move(out).value();
  }

  // The same flow for a request a test builds by hand (a body that is not
  // JSON, a bad "variables" parameter, a preset record).
  struct Raw {
    RequestOutcome outcome = OutcomeForward;
    // Read after ProcessRequest, so it shows whether the body was rewritten.
    std::string requestBody;
    // Stays unset for a forwarded request that was given no server body.
    std::optional<std::string> response;
    std::optional<gql::Error> responseError;
    querydata::QueryDataInput record;
  };
  // The request is taken by value, so the caller's own copy keeps its body and can be compared
  // with requestBody afterwards.
  Raw RunRaw(httpmsg::Request req, const std::optional<std::string>& serverBody = std::nullopt,
             const std::function<void(RequestData&)>& prepare = nullptr) {
    Raw out;
    std::shared_ptr<RequestData> data = agent().NewRequestData(req);
    // Runs after NewRequestData has filled the data and before the first step, so a preset
    // operation type is what processing starts from.
    if (prepare) prepare(*data);
    const std::string id = data->QueryData.Id;
    data->TimerStart();
    out.outcome = agent().ProcessRequest(req, *data);
    data->TimerStop();
    out.requestBody = req.Body;
    // One of four endings applies. ProcessResponse stands in for FinishRequestProcessing when
    // there is a server body; the other three call the latter themselves. The wait below needs one
    // of them to have run.
    if (out.outcome == OutcomeIntrospection) {
      out.response = agent().SubstituteIntrospection(req, *data).Body;
      agent().FinishRequestProcessing(*data);
    } else if (out.outcome == OutcomeBlock) {
      out.response = agent().makeErrorResponse(*data).Body;
      agent().FinishRequestProcessing(*data);
    } else if (serverBody) {
      httpmsg::Response resp;
      resp.Header = http::Header{{"Content-Type", "application/json"}};
      // Points at the local request, which outlives the ProcessResponse call.
      resp.Req = &req;
      resp.SetBody(*serverBody);
      out.responseError = agent().ProcessResponse(data, resp);
      out.response = resp.Body;
    } else {
      agent().FinishRequestProcessing(*data);
    }
    // Records arrive from post-processing rather than from this thread, hence the wait of up to
    // ten seconds. If none comes, the record in the result stays default-constructed.
    std::optional<querydata::QueryDataInput> rec =
        sink().WaitFor(id, std::chrono::milliseconds(10000));
    if (!rec) {
      ADD_FAILURE() << "no record for " << id;
    } else {
      out.record = std::move(*rec);
    }
    return out;
  }

 private:
  std::unique_ptr<offline::LocalAgent> agent_;
};

inline httpmsg::Request PostBody(const std::string& body,
                                 const std::string& contentType = "application/json") {
  httpmsg::Request req;
  req.Method = "POST";
  req.RequestURI = "/graphql";
  req.RemoteAddr = "127.0.0.1:40000";
  // An empty contentType leaves the header out altogether instead of sending it with no value.
  if (!contentType.empty()) req.Header.Set("Content-Type", contentType);
  req.SetBody(body);
  return req;
}

// Labels keep the order in which the steps were recorded; a record without a stopwatch gives an
// empty list.
inline std::vector<std::string> Labels(const querydata::QueryDataInput& record) {
  std::vector<std::string> out;
  if (record.Stopwatch) {
    for (const auto& s : record.Stopwatch->Steps) out.emplace_back(s.Label);
  }
  return out;
}

inline std::vector<std::string> Messages(const gql::Errors& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors.Errors) out.push_back(e.Message);
  return out;
}

// A record with no error list and one with an empty list give the same result.
inline std::vector<std::string> Messages(const querydata::QueryDataInput& record) {
  return record.Errors ? Messages(*record.Errors) : std::vector<std::string>{};
}

// Missing text gives null and malformed text a discarded value. Neither is an object, so one
// is_object() assertion catches both.
inline nlohmann::json ParseJSON(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json();
  return nlohmann::json::parse(*text, nullptr, false);
}

}  // namespace tarvo::sidecar::agenttest
