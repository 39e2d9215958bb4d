/*
 * Checks how the caller of a request is identified: reading and verifying the token, selecting
 * claims, and resolving profile, roles, user id, trace id and client version through configured
 * dotted paths. The table tests build a signed token or a header, put the path into a service
 * configuration and compare the outcome. Three outcomes are kept apart: a value, a verification
 * error carried beside the value, and a fault for a claim of an unusable type. LogCapture replaces
 * the process-wide log sink while it lives, so two of them must not overlap.
 */
#include "sidecar/identity/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/json/json.h"
#include "libs/json/small_stack.h"
#include "libs/log/log.h"

namespace tarvo::sidecar::identity {
namespace {

using Strings = std::vector<std::string>;

// Signs with HS256. If signing fails, the test is marked as failed and an empty text comes back,
// so callers go on without a token instead of dereferencing a failed result.
std::string tokenWith(const nlohmann::json& claims, std::string_view secret = "client-secret") {
  auto t = jwtlib::Sign("HS256", claims, secret);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

// Sets no cookie, so the header is the only place the token can come from.
httpmsg::Request bearer(const std::string& token) {
  httpmsg::Request r;
  r.Header.Set("Authorization", "Bearer " + token);
  return r;
}

// Fills in the service part; a Config without one is a case of its own in the profile test.
controlplane::Config serviceConfig(controlplane::ConfigService svc) {
  controlplane::Config cfg;
  cfg.Service = std::move(svc);
  return cfg;
}

// Captures log lines as JSON objects at debug level.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay where it was built; a copy
  // would receive no lines.
  LogCapture() {
    log::Configure(log::Config{"debug", "json", true});
    log::SetSink([this](log::Level, std::string_view line) {
      // The last argument turns parse exceptions off, so a line that isn't JSON is stored as a
      // discarded value instead of throwing through the logger.
      lines_.push_back(nlohmann::json::parse(line, nullptr, false));
    });
  }
  ~LogCapture() {
    // The sink is removed before lines_ is destroyed, as it writes there. The settings then go
    // back to those of the environment, not to whatever was in force before the constructor ran.
    log::SetSink(nullptr);
    log::Configure(log::ConfigFromEnvironment());
  }
  const std::vector<nlohmann::json>& lines() const { return lines_; }
  // Returns the messages in the order they were logged, so a comparison with an expected list
  // checks order and number as well as text.
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.value("level", "") == level) out.push_back(l.value("_msg", ""));
    }
    return out;
  }

 private:
  std::vector<nlohmann::json> lines_;
};

TEST(IdentityReadToken, AuthorizationHeaderThenCookie) {
  struct Case {
    const char* name;
    // Pairs in a list rather than a map, so that a case can repeat a header name and fix the order
    // in which the headers are added.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer abc"}}, "abc"},
      {"empty header, cookie", {{"Authorization", ""}, {"Cookie", "token=xyz"}}, "xyz"},
      {"only the prefix, cookie",
       {{"Authorization", "Bearer "}, {"Cookie", "a=1; token=xyz"}},
       "xyz"},
      {"no bearer prefix", {{"Authorization", "abc"}}, "abc"},
      {"every prefix removed", {{"Authorization", "Bearer Bearer abc"}}, "abc"},
      {"prefix inside removed", {{"Authorization", "a Bearer b"}}, "a b"},
      {"prefix is case-sensitive", {{"Authorization", "bearer abc"}}, "bearer abc"},
      {"first header wins",
       {{"Authorization", "Bearer one"}, {"Authorization", "Bearer two"}},
       "one"},
      {"header beats cookie", {{"Authorization", "Bearer h"}, {"Cookie", "token=c"}}, "h"},
      {"nothing", {}, ""},
      {"other cookie only", {{"Cookie", "session=1"}}, ""},
  };
  for (const auto& c : cases) {
    httpmsg::Request r;
    // Add keeps repeated names as separate entries, which the "first header wins" case depends on.
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    EXPECT_EQ(ReadToken(r), c.want) << c.name;
  }
}

// No part is dropped: n dots give n + 1 parts. "a..b." has three dots and so four parts, two of
// them empty, and an empty path is one empty part rather than an empty list.
TEST(IdentityParsePath, SplitsAtEveryDot) {
  EXPECT_EQ(ParsePath(""), Strings{""});
  EXPECT_EQ(ParsePath("jwt.a.b"), (Strings{"jwt", "a", "b"}));
  EXPECT_EQ(ParsePath("header.X-Trace"), (Strings{"header", "X-Trace"}));
  EXPECT_EQ(ParsePath("a..b."), (Strings{"a", "", "b", ""}));
}

// Shared by the test that selects values and the one that expects faults. The elements of roles
// are matched by position with the texts in SelectsTextsAndLists, so a change here needs the same
// change there. In a brace list, {{"k", 1}} becomes an object because its element is a pair
// starting with a text, while {1, "x"} becomes an array.
const nlohmann::json kClaims = {
    {"user_profile", "gold"},
    {"roles",
     {"a",
      1,
      1e6,
      1.5,
      true,
      123456,
      1234567,
      1e-5,
      0.0001,
      100000,
      -2.5,
      1e21,
      12345678901234567890ull,
      0.30000000000000004,
      nullptr,
      {{"k", 1}},
      {1, "x"}}},
    {"nested", {{"inner", {{"v", "deep"}}}}},
    {"n", 5},
    {"b", true},
    {"o", nlohmann::json::object()},
    {"nul", nullptr},
    {"empty", ""},
    {"none", nlohmann::json::array()},
};

// ReadTokenContent where it must succeed.
TokenContent readOK(std::string_view token, const Strings& path,
                    std::optional<std::string_view> secret) {
  Result<TokenContent> got = ReadTokenContent(token, path, secret);
  // Success means only that the claim was usable; a verification error still travels in Err, for
  // the caller to check. The streamed text is evaluated only when the check fails, so error() is
  // not asked of a good result.
  EXPECT_TRUE(got.ok()) << got.error().Text();
  return got.ok() ? std::move(*got) : TokenContent{};
}

TEST(IdentityReadTokenContent, SelectsTextsAndLists) {
  const std::string token = tokenWith(kClaims);
  struct Case {
    Strings path;
    TokenValue want;
  };
  // A missing, null or unreachable claim gives monostate, while an empty text and an empty list
  // count as present values. The path {""} looks for a claim whose name is empty, which kClaims
  // lacks. The 20-digit number in roles comes out as 1.2345678901234567e+19, with fewer digits
  // than it went in.
  const Case cases[] = {
      {{"user_profile"}, std::string("gold")},
      {{"nested", "inner", "v"}, std::string("deep")},
      {{"nested", "missing"}, std::monostate{}},
      {{"user_profile", "x"}, std::monostate{}},  // a text on the way
      {{"missing", "x"}, std::monostate{}},
      {{"nul"}, std::monostate{}},
      {{"empty"}, std::string()},
      {{"none"}, Strings{}},
      {{""}, std::monostate{}},
      // Each element in its default text form: shortest numbers, exponent form
      // below 1e-4 and from 1e+06 on.
      {{"roles"},
       Strings{"a", "1", "1e+06", "1.5", "true", "123456", "1.234567e+06", "1e-05", "0.0001",
               "100000", "-2.5", "1e+21", "1.2345678901234567e+19", "0.30000000000000004", "<nil>",
               "map[k:1]", "[1 x]"}},
  };
  for (const auto& c : cases) {
    // Without a secret the value is still selected, but Err is set; that side is checked in
    // ReportsTheVerificationErrorBesideTheValue.
    TokenContent got = readOK(token, c.path, std::nullopt);
    EXPECT_EQ(got.Value, c.want) << ::testing::PrintToString(c.path);
  }
}

TEST(IdentityReadTokenContent, OtherValueTypesAreFaults) {
  const std::string token = tokenWith(kClaims);
  // The fault depends on where the path ends: {"nested", "inner"} stops at an object, whereas the
  // longer path through the same object to "v" reads a text in the test above.
  const std::pair<Strings, const char*> cases[] = {
      {{"n"}, "unsupported data type number"},
      {{"b"}, "unsupported data type boolean"},
      {{"o"}, "unsupported data type object"},
      {{"nested", "inner"}, "unsupported data type object"},
  };
  for (const auto& [path, msg] : cases) {
    Result<TokenContent> got = ReadTokenContent(token, path, std::nullopt);
    // Has to be fatal, because the next lines call error(), which needs a failed result.
    ASSERT_FALSE(got.ok()) << "no fault for " << path[0];
    EXPECT_TRUE(got.error().Is(ErrUnusableClaim));
    EXPECT_EQ(got.error().Message(), msg);
  }
}

// A token is outside input: its claims are read as deep as any outside
// document may nest, and list elements are written out whole, without
// recursion. Deeper claims make the token malformed. On a small stack.
TEST(IdentityReadTokenContent, DeeplyNestedClaimsOnASmallStack) {
  using tarvo::testing::Nested;
  tarvo::testing::RunOnSmallStack([] {
    // Assembles the token as text: header, claims and an empty signature, joined by dots. The
    // first list element is the number 1 inside elementDepth arrays, the second a small object;
    // for depth 2 the list starts [[[1]],{"a":...
    auto tokenOf = [](size_t elementDepth) {
      const std::string claims =
          R"({"r":[)" + Nested(elementDepth, "[", "1", "]") + R"(,{"a":{"b":[2,null,1e6]}}]})";
      return jwtlib::Base64URLEncode(R"({"alg":"HS256"})") + "." + jwtlib::Base64URLEncode(claims) +
             ".";
    };
    // The claims object is level 1 and the list level 2.
    const size_t inner = json::kMaxDepth - 2;
    TokenContent got = readOK(tokenOf(inner), {"r"}, std::nullopt);
    const auto* list = std::get_if<Strings>(&got.Value);
    // A fatal check returns from the lambda only, and it guards the dereferences that follow.
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], Nested(inner, "[", "1", "]"));
    EXPECT_EQ((*list)[1], "map[a:map[b:[2 <nil> 1e+06]]]");

    // The list and the claims object take two levels, so inner reached kMaxDepth exactly. One
    // level more shows that the bound is exact, and 200000 that the refusal does not use stack in
    // proportion to the depth.
    for (size_t depth : {inner + 1, size_t{200000}}) {
      TokenContent over = readOK(tokenOf(depth), {"r"}, std::nullopt);
      // Too much nesting is not a fault of the call: it succeeds with no value and reports the
      // malformed token in Err.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(over.Value)) << depth;
      EXPECT_TRUE(over.Err.Is(jwtlib::ErrTokenMalformed)) << over.Err.Text();
    }
  });
}

TEST(IdentityReadTokenContent, ReportsTheVerificationErrorBesideTheValue) {
  const std::string token = tokenWith({{"p", "gold"}}, "right");
  TokenContent ok = readOK(token, {"p"}, "right");
  EXPECT_FALSE(ok.Err) << ok.Err.Text();
  EXPECT_EQ(ok.Value, TokenValue(std::string("gold")));

  // A wrong secret does not hold the claim back. The value is still "gold", and only Err tells
  // that the signature did not match.
  TokenContent bad = readOK(token, {"p"}, "wrong");
  EXPECT_TRUE(bad.Err.Is(jwtlib::ErrTokenSignatureInvalid));
  EXPECT_EQ(bad.Value, TokenValue(std::string("gold")));

  // Having no secret also leaves a validation error beside the value, so a caller that only wants
  // the claim must expect Err to be set.
  TokenContent none = readOK(token, {"p"}, std::nullopt);
  EXPECT_TRUE(jwtlib::IsValidationError(none.Err));
  EXPECT_EQ(none.Value, TokenValue(std::string("gold")));

  // One part where a token has three, so there are no claims to read and the value stays at its
  // default, monostate.
  TokenContent malformed = readOK("abc", {"p"}, "right");
  EXPECT_TRUE(malformed.Err.Is(jwtlib::ErrTokenMalformed));
  EXPECT_EQ(malformed.Value, TokenValue());
}

TEST(IdentityClientToken, BlocksOnlyTokenValidationFailures) {
  const std::string secret = "client-secret";
  // The exp claim counts seconds since 1970. The 60-second margins on either side keep the valid
  // and expired cases stable however slowly the test runs.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The closing dot leaves the signature part empty. The claims decode well, so the refusal has to
  // come from the algorithm.
  const std::string unsigned_ = jwtlib::Base64URLEncode(R"({"alg":"none"})") + "." +
                                jwtlib::Base64URLEncode(R"({"sub":"x"})") + ".";
  struct Case {
    const char* name;
    httpmsg::Request req;
    const Error* want;  // nullptr: goes on
  };
  httpmsg::Request none;
  httpmsg::Request cookie;
  cookie.Header.Set("Cookie", "token=" + tokenWith({{"sub", "x"}}, secret));
  const Case cases[] = {
      {"valid", bearer(tokenWith({{"sub", "x"}, {"exp", now + 60}}, secret)), nullptr},
      {"valid in the cookie", cookie, nullptr},
      // A claim that would be a fault if read does not matter to the check.
      {"odd claim", bearer(tokenWith({{"", 5}}, secret)), nullptr},
      {"missing", none, &jwtlib::ErrTokenMalformed},
      {"malformed", bearer("a.b"), &jwtlib::ErrTokenMalformed},
      {"wrong secret", bearer(tokenWith({{"sub", "x"}}, "other")),
       &jwtlib::ErrTokenSignatureInvalid},
      {"expired", bearer(tokenWith({{"exp", now - 60}}, secret)), &jwtlib::ErrTokenExpired},
      {"unsigned", bearer(unsigned_), &jwtlib::ErrTokenAlgorithmInvalid},
  };
  for (const auto& c : cases) {
    Error err = CheckClientToken(c.req, secret);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_TRUE(err.Is(*c.want)) << c.name << ": " << err.Text();
      // Each refusal must also belong to the validation class, so that a caller who asks only for
      // the class stops these requests too.
      EXPECT_TRUE(jwtlib::IsValidationError(err)) << c.name;
    }
  }
}

TEST(IdentityProfile, ResolvesFromTokenOrHeader) {
  const std::string gold = tokenWith({{"user_profile", "gold"}, {"meta", {{"p", "silver"}}}});
  const std::string bare = tokenWith({{"sub", "x"}, {"user_profile", ""}});
  httpmsg::Request withHeader;
  withHeader.Header.Set("X-Profile", "bronze");
  struct Case {
    const char* name;
    std::string path;
    httpmsg::Request req;
    std::string want;
  };
  // The two sources treat absence differently. A claim that is missing or empty falls back to
  // AnonymousProfile, but a header path gives back what the header holds, so a missing header
  // yields an empty name and not "anon".
  const Case cases[] = {
      {"jwt claim, no secret needed", "jwt.user_profile", bearer(gold), "gold"},
      {"ctx is the same", "ctx.user_profile", bearer(gold), "gold"},
      {"nested claim", "jwt.meta.p", bearer(gold), "silver"},
      {"claim missing", "jwt.tier", bearer(gold), "anon"},
      {"claim empty", "jwt.user_profile", bearer(bare), "anon"},
      {"no token", "jwt.user_profile", httpmsg::Request{}, "anon"},
      {"header", "header.X-Profile", withHeader, "bronze"},
      {"header missing gives empty", "header.X-Profile", httpmsg::Request{}, ""},
      {"one part", "user_profile", bearer(gold), "anon"},
      {"unknown source", "query.p", bearer(gold), "anon"},
  };
  for (const auto& c : cases) {
    controlplane::ConfigService svc;
    svc.PathUserProfile = c.path;
    svc.AnonymousProfile = "anon";
    auto cfg = serviceConfig(svc);
    // No secret is configured, so reading the token brings a verification error along; it must not
    // stop the claim from being used.
    auto got = resolveProfileName(c.req, &cfg);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // Without a configuration, or with one that lacks the service part, the name is empty rather
  // than "anon", since the anonymous name is itself part of the service settings.
  auto none = resolveProfileName(bearer(gold), nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  controlplane::Config noService;
  EXPECT_EQ(*resolveProfileName(bearer(gold), &noService), "");
}

TEST(IdentityProfile, FailuresAndFaults) {
  controlplane::ConfigService svc;
  // Three parts, while a header path takes exactly one name after "header". This is an error,
  // unlike an unknown source, which falls back to the anonymous profile.
  svc.PathUserProfile = "header.X.Y";
  auto cfg = serviceConfig(svc);
  auto got = resolveProfileName(httpmsg::Request{}, &cfg);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "invalid header configuration:header.X.Y");

  const std::string token = tokenWith({{"list", {"a"}}, {"num", 3}});
  // The list is of a type ReadTokenContent accepts but of the wrong shape for a profile; the
  // number is refused on reading already. Both are ErrUnusableClaim and differ only in the
  // message.
  const std::pair<const char*, const char*> faults[] = {
      {"jwt.list", "profile claim: want a text, got a list of texts"},
      {"jwt.num", "unsupported data type number"},
  };
  for (const auto& [path, msg] : faults) {
    cfg.Service->PathUserProfile = path;
    auto fault = resolveProfileName(bearer(token), &cfg);
    ASSERT_FALSE(fault.ok()) << path;
    EXPECT_TRUE(fault.error().Is(ErrUnusableClaim)) << path;
    EXPECT_EQ(fault.error().Message(), msg);
  }
}

TEST(IdentityRoles, ResolvesFromTokenOrHeader) {
  const std::string token = tokenWith({{"roles", {"admin", "dev"}},
                                       {"role", "ops"},
                                       {"nums", {1000000, 2}},
                                       {"empty", nlohmann::json::array()},
                                       {"blank", ""}});
  auto withRoles = [](const char* v) {
    httpmsg::Request r;
    r.Header.Set("X-Roles", v);
    return r;
  };
  struct Case {
    const char* name;
    std::string path;
    httpmsg::Request req;
    Strings want;
  };
  // The anonymous roles replace an empty result: an empty list, text or header, a missing claim or
  // header, or no path. A header is split at commas without trimming, and "a," keeps its empty
  // second role because the list is not empty. The number 1000000 turns into "1e+06", the same
  // text form as for list elements above.
  const Case cases[] = {
      {"jwt list", "jwt.roles", bearer(token), {"admin", "dev"}},
      {"jwt text", "ctx.role", bearer(token), {"ops"}},
      {"jwt numbers", "jwt.nums", bearer(token), {"1e+06", "2"}},
      {"jwt empty list", "jwt.empty", bearer(token), {"guest", "viewer"}},
      {"jwt empty text", "jwt.blank", bearer(token), {"guest", "viewer"}},
      {"jwt missing", "jwt.nope", bearer(token), {"guest", "viewer"}},
      {"header", "header.X-Roles", withRoles("a,b"), {"a", "b"}},
      {"header not trimmed", "header.X-Roles", withRoles("a, b"), {"a", " b"}},
      {"header trailing comma", "header.X-Roles", withRoles("a,"), {"a", ""}},
      {"header empty", "header.X-Roles", withRoles(""), {"guest", "viewer"}},
      {"header missing", "header.X-Roles", httpmsg::Request{}, {"guest", "viewer"}},
      {"no path", "", bearer(token), {"guest", "viewer"}},
  };
  for (const auto& c : cases) {
    controlplane::ConfigService svc;
    svc.PathUserRole = c.path;
    svc.AnonymousRoles = {"guest", "viewer"};
    auto cfg = serviceConfig(svc);
    auto got = resolveRolesNames(c.req, &cfg);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  controlplane::ConfigService svc;
  // The X-Roles header is present in the request, so the error comes from the number of path parts
  // alone.
  svc.PathUserRole = "header.X-Roles.extra";
  auto cfg = serviceConfig(svc);
  auto bad = resolveRolesNames(withRoles("a"), &cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid header configuration:header.X-Roles.extra");
  // The anonymous roles live in the configuration, so without one there is nothing to fall back
  // on.
  EXPECT_TRUE(resolveRolesNames(withRoles("a"), nullptr)->empty());
}

TEST(IdentityUserId, OnlyFromTheToken) {
  const std::string token = tokenWith({{"sub", "u-1"}, {"num", 42}, {"list", {"a"}}});
  httpmsg::Request withHeader = bearer(token);
  // The header is really there, so the header.X-User case shows that it is ignored and not merely
  // missing.
  withHeader.Header.Set("X-User", "h-1");
  struct Case {
    const char* name;
    std::string path;
    // nullopt means that the path names no supported source; an empty text means that the path was
    // good but the claim was absent.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"jwt text", "jwt.sub", "u-1"},
      {"ctx text", "ctx.sub", "u-1"},
      {"claim missing is the empty text", "jwt.nope", ""},
      {"header is not supported", "header.X-User", std::nullopt},
      {"one part", "sub", std::nullopt},
      {"unset", "", std::nullopt},
  };
  for (const auto& c : cases) {
    controlplane::ConfigService svc;
    svc.PathUserId = c.path;
    auto cfg = serviceConfig(svc);
    auto got = getUserID(withHeader, &cfg);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto none = getUserID(withHeader, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);

  controlplane::ConfigService svc;
  const std::pair<const char*, const char*> faults[] = {
      {"jwt.num", "unsupported data type number"},
      {"jwt.list", "user id claim: want a text, got a list of texts"},
  };
  for (const auto& [path, msg] : faults) {
    svc.PathUserId = path;
    // serviceConfig takes its argument by value, so a changed path needs a new cfg.
    auto cfg = serviceConfig(svc);
    auto fault = getUserID(withHeader, &cfg);
    ASSERT_FALSE(fault.ok()) << path;
    EXPECT_TRUE(fault.error().Is(ErrUnusableClaim)) << path;
    EXPECT_EQ(fault.error().Message(), msg);
  }
}

bool isUUIDv4(const std::string& s) {
  // Built on the first call and kept, as the thread test matches 20000 ids and constructing a
  // std::regex is costly. The 4 that opens the third group is the version, and 8, 9, a or b in the
  // fourth the variant.
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST(IdentityTraceId, HeaderOrNewUUID) {
  httpmsg::Request req;
  req.Header.Set("X-Trace", "abc");
  // Whitespace alone counts as empty, but it is not stripped from a value that has text: " t1 "
  // comes back with both spaces.
  req.Header.Set("X-Blank", " \t ");
  req.Header.Set("X-Padded", " t1 ");
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" means a new UUID
    std::vector<std::string> errors;
  };
  // A new id is not always logged as an error: a three-part path and an unset one are silent,
  // while an empty header and a two-part path from another source log one line each.
  const Case cases[] = {
      {"header", "header.X-Trace", "abc", {}},
      {"value kept as sent", "header.X-Padded", " t1 ", {}},
      {"blank header",
       "header.X-Blank",
       "",
       {"The value of the header 'X-Blank' is empty. Creating new trace_id."}},
      {"missing header",
       "header.X-None",
       "",
       {"The value of the header 'X-None' is empty. Creating new trace_id."}},
      {"not a header path",
       "jwt.trace",
       "",
       {"Unable to get trace_id by path 'jwt.trace'. Creating new trace_id."}},
      {"three parts", "header.X.Trace", "", {}},
      {"unset", "", "", {}},
  };
  for (const auto& c : cases) {
    controlplane::ConfigService svc;
    svc.PathTraceId = c.path;
    auto cfg = serviceConfig(svc);
    // Made anew for each case, so that the errors of one case cannot show up in the next.
    LogCapture logs;
    std::string got = getTraceID(req, &cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(isUUIDv4(got)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(logs.messages("error"), c.errors) << c.name;
  }
  std::string a = getTraceID(req, nullptr), b = getTraceID(req, nullptr);
  EXPECT_TRUE(isUUIDv4(a)) << a;
  EXPECT_NE(a, b);
}

// Trace ids come from a generator per thread: they must stay distinct across
// threads, and a forked child must not repeat its parent's next ids.
TEST(IdentityTraceId, NewTraceIDsAreDistinctAcrossThreadsAndForks) {
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start: each thread appends to its own inner vector and the outer one
  // never moves, so no lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewTraceID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      ASSERT_TRUE(isUUIDv4(id)) << id;
      ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
  }

  (void)NewTraceID();  // this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The worker threads are joined by now. fork copies only the calling thread, so a lock held by
  // another one would stay locked in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no test checks and leaves through _exit, so it neither returns into the test
  // runner nor flushes output buffers copied from the parent. Its exit status tells whether the
  // whole id was written.
  if (child == 0) {
    const std::string id = NewTraceID();
    const ssize_t n = ::write(fds[1], id.data(), id.size());
    ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // After the fork both processes hold the same generator state; unless the child's is renewed,
  // this id equals the one the child makes.
  const std::string parent = NewTraceID();
  char buf[64] = {};
  // The parent has closed its own write end, so a child that dies without writing gives end of
  // file here instead of blocking the test. The 36 characters of an id fit in buf.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A failed or empty read becomes an empty text, which fails the UUID check and so cannot pass as
  // a mere difference.
  const std::string fromChild(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_TRUE(isUUIDv4(fromChild)) << fromChild;
  EXPECT_NE(fromChild, parent);
}

TEST(IdentityClientVersion, HeaderOrUnknown) {
  httpmsg::Request req;
  req.Header.Set("X-Client-Version", "2.4.1");
  struct Case {
    const char* name;
    std::string path;
    httpmsg::Request req;
    std::string want;
    // An absent version is logged at debug level, where an absent trace id is logged as an error.
    std::vector<std::string> debug;
  };
  const Case cases[] = {
      {"header", "header.X-Client-Version", req, "2.4.1", {}},
      {"missing header",
       "header.X-Client-Version",
       httpmsg::Request{},
       "unknown",
       {"The value of the header 'X-Client-Version' is empty."}},
      {"not a header path",
       "jwt.version",
       req,
       "unknown",
       {"Unable to get client version by path 'jwt.version'"}},
      {"unset", "", req, "unknown", {}},
  };
  for (const auto& c : cases) {
    controlplane::ConfigService svc;
    svc.PathClientInfo = c.path;
    auto cfg = serviceConfig(svc);
    LogCapture logs;
    EXPECT_EQ(getClientVersion(c.req, &cfg), c.want) << c.name;
    EXPECT_EQ(logs.messages("debug"), c.debug) << c.name;
  }
  EXPECT_EQ(getClientVersion(req, nullptr), "unknown");
}

TEST(IdentityFetchPayload, LogsPathAndValue) {
  LogCapture logs;
  auto v = fetchPayloadFromJwtToken(bearer(tokenWith({{"r", {"a", "b"}}})), {"r"});
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(*v, TokenValue(Strings{"a", "b"}));
  // Reading without a secret yields a verification error, yet only this one line may be logged, at
  // whatever level.
  ASSERT_EQ(logs.lines().size(), 1u);
  const auto& line = logs.lines()[0];
  EXPECT_EQ(line["_msg"], "fetchPayloadFromJwtToken");
  EXPECT_EQ(line["path"], nlohmann::json({"r"}));
  EXPECT_EQ(line["out"], nlohmann::json({"a", "b"}));
}

TEST(IdentityServiceToken, TravelsInTheContext) {
  httpmsg::Context empty;
  // A context without a token is no error: the result has an empty text and a null Claims pointer,
  // which callers must test before use.
  ServiceToken none = ReadServiceTokenFromContext(empty);
  EXPECT_EQ(none.Token, "");
  EXPECT_EQ(none.Claims, nullptr);

  auto claims = std::make_shared<jwtlib::CustomClaims>();
  claims->UserID = 9;
  std::stop_source stop;
  httpmsg::Context ctx;
  // Set before the service token is added, so that the stop request below shows whether the new
  // context took it over.
  ctx.stop = stop.get_token();
  httpmsg::Context with = ContextWithServiceToken(ctx, "svc-token", claims);
  ServiceToken got = ReadServiceTokenFromContext(with);
  EXPECT_EQ(got.Token, "svc-token");
  ASSERT_NE(got.Claims, nullptr);
  EXPECT_EQ(got.Claims->UserID, 9);
  // The rest of the context is kept.
  stop.request_stop();
  EXPECT_TRUE(with.Done());
  // ContextWithServiceToken returns a new context and leaves the one passed in as it was.
  EXPECT_EQ(ReadServiceTokenFromContext(ctx).Claims, nullptr);
}

TEST(IdentitySentinels, Texts) {
  EXPECT_EQ(ErrConfigurationNotFound.Text(), "configuration not found");
  EXPECT_EQ(ErrProfileNotFound.Text(), "profile not found");
  EXPECT_EQ(ErrRoleNotFound.Text(), "role not found");
  EXPECT_EQ(Error::Wrap("profile 'gold'", ErrProfileNotFound).Text(),
            "profile 'gold': profile not found");
}

}  // namespace
}  // namespace tarvo::sidecar::identity
