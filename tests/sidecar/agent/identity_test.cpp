// Who the caller is, as the request flow works it out: client tokens checked
// with a secret, profile and roles from claims or headers, ids from headers.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "agent_fixture.h"

namespace tarvo::sidecar::agenttest {
namespace {

// Each test sets up an agent through Harness from BaseConfig(), sends it a small query, and
// compares the record it leaves with the identity the request carried. Identity comes in as a
// token or as headers, and the configuration's path settings choose which header is read. The
// token table sets a secret and expects a refusal to reach the client as a block. The later tests
// follow the identity further, into profile limits, role-based field removal and the failure mode.
// Configuration is read when the Harness is built, so a test edits its copy of the JSON before
// that.
constexpr const char* kSecret = "s3cret-for-tests";

// Whole seconds since the epoch, the unit in which a JWT carries its exp and nbf claims.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The trailing dot leaves an empty signature, so the text still has the three parts of a signed
// token and is not refused merely for its form.
std::string UnsignedToken(const nlohmann::json& claims) {
  return jwtlib::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
         jwtlib::Base64URLEncode(claims.dump()) + ".";
}

// Line breaks at the end are dropped because an editor's final newline would otherwise become part
// of the token's signature. A file that can't be opened gives an empty string, which the example
// row would then show as a blocked request, as for "no token".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// When passes is false the loop stops after the error checks, so profile and userId are left empty
// in those rows and are not compared.
struct TokenCase {
  const char* name;
  std::string secret;  // the agent's
  std::string token;
  bool passes;
  std::optional<std::string> profile;
  std::optional<std::string> userId;
};

TEST(ClientToken, CheckedWithTheConfiguredSecret) {
  const nlohmann::json customer = {{"sub", "u1"}, {"user_profile", "customer"}};
  nlohmann::json expired = customer;
  // An hour on either side of now keeps the outcome clear of the time the test takes and of small
  // clock differences.
  expired["exp"] = Now() - 3600;
  nlohmann::json notYet = customer;
  notYet["nbf"] = Now() + 3600;
  nlohmann::json fresh = customer;
  fresh["exp"] = Now() + 3600;
  // The "signature cut off" row reuses this token up to and including its last dot. Header and
  // claims are thus those of the row that passes, and the missing signature alone must cause the
  // refusal.
  const std::string good = Token(fresh, kSecret);
  const TokenCase cases[] = {
      {"no token", kSecret, "", false, {}, {}},
      {"expired", kSecret, Token(expired, kSecret), false, {}, {}},
      {"not yet valid", kSecret, Token(notYet, kSecret), false, {}, {}},
      {"alg none", kSecret, UnsignedToken(customer), false, {}, {}},
      {"other secret", kSecret, Token(customer, "another secret"), false, {}, {}},
      {"malformed", kSecret, "abc.def", false, {}, {}},
      {"signature cut off", kSecret, good.substr(0, good.rfind('.') + 1), false, {}, {}},
      {"valid HS256", kSecret, good, true, "customer", "u1"},
      {"valid HS512", kSecret, Token(customer, kSecret, "HS512"), true, "customer", "u1"},
      // Made by a separate script with the standard library only.
      {"example token", "example-secret",
       ReadFile(std::string(TARVO_SOURCE_DIR) + "/examples/agent/customer.jwt"), true, "customer",
       "usr_1001"},
      // Without a secret the claims are read unchecked.
      {"no secret, alg none", "", UnsignedToken(customer), true, "customer", "u1"},
      {"no secret, expired", "", Token(expired, kSecret), true, "customer", "u1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarConfig sc;
    sc.SidecarJWTSecret = c.secret;
    // The secret belongs to the agent's own configuration, so each row needs a new Harness.
    Harness h(BaseConfig(), sc);
    ASSERT_TRUE(h.ok());
    offline::CheckInput in;
    in.Query = "{ user(id: 1) { id } }";
    in.Token = c.token;
    offline::CheckOutput out = h.Run(in);
    if (!c.passes) {
      EXPECT_EQ(out.Outcome, "block");
      EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"invalid jwt secret"});
      // An assertion rather than an expectation, since the next line indexes the first error.
      ASSERT_FALSE(out.Errors.Errors.empty());
      EXPECT_EQ(out.Errors.Errors[0].GetReason(), "INVALID_TOKEN");
      EXPECT_EQ(out.Record.Status, "BLOCKED");
      // The client gets a GraphQL answer with null data and the message; the reason INVALID_TOKEN
      // is checked in the error list above, not in this answer.
      nlohmann::json resp = ParseJSON(out.Response);
      ASSERT_TRUE(resp.is_object());
      EXPECT_TRUE(resp["data"].is_null());
      EXPECT_EQ(resp["errors"][0]["message"], "invalid jwt secret");
      continue;
    }
    EXPECT_EQ(out.Outcome, "forward");
    EXPECT_EQ(out.Record.Status, "PASSED");
    EXPECT_EQ(out.Record.Profile, c.profile);
    EXPECT_EQ(out.Record.UserId, c.userId);
  }
}

// For the optional fields, no value and an empty value are different results: an unsupported user
// id path records no user id, while a request with no sub claim records an empty one.
struct IdentityCase {
  const char* name;
  std::function<void(nlohmann::json&)> configure;
  nlohmann::json claims;  // null: no token
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> userId;
};

TEST(Identity, ProfileRolesAndUserIdInTheRecord) {
  auto none = [](nlohmann::json&) {};
  const IdentityCase cases[] = {
      {"anonymous", none, nullptr, {}, "anonymous", std::vector<std::string>{"public"}, ""},
      {"claims",
       none,
       nlohmann::json{{"sub", "u9"}, {"user_profile", "customer"}, {"user_roles", {"x", "y"}}},
       {},
       "customer",
       std::vector<std::string>{"x", "y"},
       "u9"},
      {"one role as text",
       none,
       nlohmann::json{{"user_roles", "solo"}},
       {},
       "anonymous",
       std::vector<std::string>{"solo"},
       ""},
      {"profile not configured",
       none,
       nlohmann::json{{"user_profile", "gold"}},
       {},
       std::nullopt,
       std::vector<std::string>{},
       ""},
      {"roles from a header, split without trimming",
       [](nlohmann::json& c) { c["service"]["pathUserRole"] = "header.X-Roles"; },
       nullptr,
       {{"X-Roles", "a, b"}},
       "anonymous",
       std::vector<std::string>{"a", " b"},
       ""},
      {"profile from a header",
       [](nlohmann::json& c) { c["service"]["pathUserProfile"] = "header.X-Profile"; },
       nullptr,
       {{"X-Profile", "customer"}},
       "customer",
       std::vector<std::string>{"public"},
       ""},
      {"user id from a header is not supported",
       [](nlohmann::json& c) { c["service"]["pathUserId"] = "header.X-User"; },
       nullptr,
       {{"X-User", "u1"}},
       "anonymous",
       std::vector<std::string>{"public"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that a header path set by one configure function doesn't carry
    // over to the next row.
    nlohmann::json cfg = BaseConfig();
    c.configure(cfg);
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckInput in;
    in.Query = "{ user(id: 1) { id } }";
    // Without claims no token is sent at all. The request is still forwarded because this test
    // sets no secret; with one, a missing token is blocked, as the token table shows.
    if (!c.claims.is_null()) in.Token = Token(c.claims);
    in.Headers = c.headers;
    offline::CheckOutput out = h.Run(in);
    EXPECT_EQ(out.Outcome, "forward");
    EXPECT_EQ(out.Record.Status, "PASSED") << out.ToJSON();
    EXPECT_EQ(out.Record.Profile, c.profile);
    // Order and spaces count here: the header "a, b" must give "a" and " b", with the space kept.
    EXPECT_EQ(out.Record.Roles, c.roles);
    EXPECT_EQ(out.Record.UserId, c.userId);
  }
}

// An unknown profile is not an error: the request goes on without limits.
TEST(Identity, UnknownProfileGoesOnWithoutLimits) {
  nlohmann::json cfg = BaseConfig();
  // The query breaks both limits, as it nests friends inside friends under user and has no
  // operation name. Passing under the profile "gold" therefore shows that the anonymous limits
  // aren't used as a fallback.
  SecurityProfile(cfg, "anonymous")["maxDepth"] = 1;
  SecurityProfile(cfg, "anonymous")["requireOperationName"] = true;
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckInput in;
  in.Query = "{ user(id: 1) { friends { friends { id } } } }";
  in.Token = Token({{"user_profile", "gold"}});
  offline::CheckOutput out = h.Run(in);
  EXPECT_EQ(out.Outcome, "forward");
  EXPECT_EQ(out.Record.Status, "PASSED");
  // Tests that the optional holds no value: the name "gold" from the token isn't recorded.
  EXPECT_FALSE(out.Record.Profile);
  EXPECT_TRUE(out.Errors.Errors.empty()) << out.ToJSON();

  in.Token.clear();  // the anonymous profile does carry the limits
  // Agent and query are the same as before and the token alone is gone, so the block can be put
  // down to the anonymous profile's limits.
  out = h.Run(in);
  EXPECT_EQ(out.Outcome, "block");
  EXPECT_EQ(out.Record.Profile, "anonymous");
}

// A role that is not configured ends role resolution: roles before it apply,
// roles after it do not.
TEST(Identity, MissingRoleStopsRoleResolution) {
  nlohmann::json cfg = BaseConfig();
  AddAccess(cfg);
  Harness h(cfg);
  ASSERT_TRUE(h.ok());
  offline::CheckInput in;
  in.Query = "{ user(id: 1) { id email } }";
  in.Response = R"({"data":{"user":{"id":"1"}}})";

  // The baseline: with both roles resolved, email is allowed and no error is recorded. The next
  // request differs from it by the unknown role between them.
  in.Token = Token({{"user_profile", "customer"}, {"user_roles", {"public", "customer"}}});
  offline::CheckOutput out = h.Run(in);
  EXPECT_TRUE(out.Errors.Errors.empty()) << out.ToJSON();

  in.Token = Token({{"user_profile", "customer"}, {"user_roles", {"public", "ghost", "customer"}}});
  out = h.Run(in);
  EXPECT_EQ(out.Outcome, "forward");
  EXPECT_EQ(out.Record.Profile, "customer");
  // The record keeps the roles as the token claimed them, including "ghost" and the "customer"
  // role that was not applied.
  EXPECT_EQ(out.Record.Roles, (std::vector<std::string>{"public", "ghost", "customer"}));
  // A refused field is recorded as an error but doesn't block: the request goes on as PASSED with
  // email taken out of the forwarded body.
  EXPECT_EQ(Messages(out.Errors), std::vector<std::string>{"invalid access"});
  EXPECT_EQ(out.Record.Status, "PASSED");
  EXPECT_EQ(out.RequestBody.find("email"), std::string::npos) << out.RequestBody;

  // The first role missing: nobody's access document applies, nothing is filtered.
  in.Token = Token({{"user_profile", "customer"}, {"user_roles", {"ghost", "public"}}});
  out = h.Run(in);
  EXPECT_TRUE(out.Errors.Errors.empty()) << out.ToJSON();
}

// The header paths that work have two parts, such as "header.X-Roles". "header.X.Y" is found
// invalid when a request comes in, not when the Harness is built, so h.ok() still holds and the
// failure mode decides the outcome.
TEST(Identity, HeaderPathWithThreePartsIsAnException) {
  for (const char* mode : {"open", "block"}) {
    SCOPED_TRACE(mode);
    nlohmann::json cfg = BaseConfig();
    cfg["service"]["pathUserProfile"] = "header.X.Y";
    cfg["service"]["failureMode"] = mode;
    Harness h(cfg);
    ASSERT_TRUE(h.ok());
    offline::CheckOutput out = h.Run({.Query = "{ user(id: 1) { id } }"});
    EXPECT_EQ(out.Outcome, std::string(mode) == "open" ? "forward" : "block");
    EXPECT_EQ(out.Record.Status, std::string(mode) == "open" ? "EXCEPTION" : "BLOCKED");
    // The internal reason is the same in both modes; the failure mode changes just the outcome and
    // the status.
    EXPECT_EQ(out.Record.InternalReason, "MISSING_PROFILE");
    ASSERT_TRUE(out.Record.InternalError);
    EXPECT_NE(out.Record.InternalError->find("invalid header configuration:header.X.Y"),
              std::string::npos)
        << *out.Record.InternalError;
    // This exception carries its text but no stack, unlike the unreadable GET variables in the
    // intake tests, which record both.
    EXPECT_FALSE(out.Record.InternalStack);
  }
}

struct HeaderIdCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;
  std::optional<std::string> traceId;  // none: a new UUID
  std::string clientVersion;
  std::string clientAddr;
};

TEST(Identity, TraceIdClientVersionAndAddress) {
  const HeaderIdCase cases[] = {
      {"headers set",
       {{"X-Trace-Id", "abc"}, {"X-Client-Version", "2.1"}},
       "10.0.0.7:5123",
       "abc",
       "2.1",
       "10.0.0.7"},
      {"no headers", {}, "10.0.0.7", std::nullopt, "unknown", "10.0.0.7"},
      {"blank headers",
       {{"X-Trace-Id", "  "}, {"X-Client-Version", " "}},
       "",
       std::nullopt,
       "unknown",
       ""},
  };
  // One agent serves all rows, since they differ in the request and not in the configuration.
  Harness h(BaseConfig());
  ASSERT_TRUE(h.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offline::CheckInput in;
    in.Query = "{ me { id } }";
    in.Headers = c.headers;
    in.RemoteAddr = c.remoteAddr;
    in.Response = R"({"data":{"me":null}})";
    offline::CheckOutput out = h.Run(in);
    if (c.traceId) {
      EXPECT_EQ(out.Record.TraceId, *c.traceId);
    } else {
      // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters. Index 14 comes after 8
      // digits, a hyphen, 4 digits and another hyphen, and holds the version, so '4' means a
      // random UUID.
      EXPECT_EQ(out.Record.TraceId.size(), 36u) << out.Record.TraceId;
      EXPECT_EQ(out.Record.TraceId[14], '4') << out.Record.TraceId;
    }
    EXPECT_EQ(out.Record.ClientVersion, c.clientVersion);
    EXPECT_EQ(out.Record.ClientAddr, c.clientAddr);
    // The trace id is the one handed back to the client.
    nlohmann::json resp = ParseJSON(out.Response);
    // Has to stop the test here, because indexing a JSON value such as a string or a list by key
    // throws.
    ASSERT_TRUE(resp.is_object());
    EXPECT_EQ(resp["extensions"]["tarvo"]["trace_id"], out.Record.TraceId);
  }
}

}  // namespace
}  // namespace tarvo::sidecar::agenttest
