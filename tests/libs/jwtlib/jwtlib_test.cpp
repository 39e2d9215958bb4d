/*
 * Tests jwtlib's parsing, signing, base64url coding and claims decoding, in part against a
 * separate Python program, so that a mistake shared by the library's own encoder and decoder
 * cannot cancel out. Tokens travel both ways: the script makes cases with the verdict wanted,
 * which Parse must reach, and its verify mode judges tokens made by Sign. The script's cases are
 * fetched once and shared by the tests that need them. The other tests sign tokens or build claims
 * in place, and errors are mostly matched with Is against the library's global error values rather
 * than by text.
 */
#include "libs/jwtlib/jwtlib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace tarvo::jwtlib {
namespace {

const std::string kScript = TARVO_SOURCE_DIR "/tests/libs/jwtlib/make_tokens.py";

// Gives what the command writes to standard output. A failed popen gives an empty string and the
// exit status is not passed on, so callers notice a failed command only by the output they get.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Whole seconds since the Unix epoch, the unit of JWT time claims. The script gets this as its
// argument, so its tokens can be dated relative to the moment of the run.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The maker's cases, made once per run (it generates an RSA key).
const nlohmann::json& makerCases() {
  // With exceptions turned off, unusable output gives a discarded value instead of a throw inside
  // the static initialiser. Callers must therefore check is_array() before they index the result.
  static const nlohmann::json cases = nlohmann::json::parse(
      run("python3 " + kScript + " " + std::to_string(nowSeconds())), nullptr, false);
  return cases;
}

// Gives the address of a library error for a verdict word, or nullptr for a word not in the table.
// "ok" is not in it, so the caller handles that verdict first.
const Error* sentinelFor(const std::string& want) {
  static const std::map<std::string, const Error*> m = {
      {"malformed", &ErrTokenMalformed},  {"signature", &ErrTokenSignatureInvalid},
      {"alg", &ErrTokenAlgorithmInvalid}, {"expired", &ErrTokenExpired},
      {"notyet", &ErrTokenNotValidYet},   {"issued", &ErrTokenUsedBeforeIssued},
      {"claims", &ErrTokenInvalidClaims}, {"unverifiable", &ErrTokenUnverifiable},
  };
  auto it = m.find(want);
  return it == m.end() ? nullptr : it->second;
}

// Tokens made by the standard library of another language (and the openssl
// command for a real RS256 signature), verdicts as that side intends them.
TEST(JwtParse, TokensFromAnIndependentMaker) {
  const auto& cases = makerCases();
  ASSERT_TRUE(cases.is_array());
  // Keeps the loop from passing on an empty or cut-short list.
  ASSERT_GT(cases.size(), 20u);
  // Each case must hold name, want, secret, token and claims, because operator[] on a const json
  // object requires the key to exist and does not insert it. A member without a value has to be
  // null instead.
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const std::string want = c["want"];
    // Stays nullopt when the case has no text secret, which is a different input from an empty
    // secret.
    std::optional<std::string> secret;
    if (c["secret"].is_string()) secret = c["secret"].get<std::string>();
    ParseResult r = Parse(c["token"].get<std::string>(), secret);
    if (want == "ok") {
      EXPECT_FALSE(r.error) << name << ": " << r.error.Text();
      ASSERT_TRUE(r.token) << name;
      EXPECT_TRUE(r.token->Valid) << name;
    } else {
      const Error* s = sentinelFor(want);
      ASSERT_NE(s, nullptr) << want;
      EXPECT_TRUE(r.error.Is(*s)) << name << ": got \"" << r.error.Text() << "\"";
      EXPECT_TRUE(IsValidationError(r.error)) << name;
      if (r.token) {
        EXPECT_FALSE(r.token->Valid) << name;
      }
    }
    // A well-formed token hands back its claims even when it fails.
    if (c["claims"].is_object()) {
      ASSERT_TRUE(r.token) << name;
      EXPECT_EQ(r.token->Claims, c["claims"]) << name;
      // ParseUnverified decodes without judging, so it reports no error even for a token that
      // Parse rejects, and in turn it never marks the token Valid.
      ParseResult u = ParseUnverified(c["token"].get<std::string>());
      ASSERT_TRUE(u.token) << name;
      EXPECT_FALSE(u.error) << name;
      EXPECT_FALSE(u.token->Valid) << name;
    } else if (want == "malformed") {
      EXPECT_FALSE(r.token) << name;
      EXPECT_FALSE(ParseUnverified(c["token"].get<std::string>()).token) << name;
    }
  }
}

TEST(JwtSign, IndependentVerifierAcceptsOurTokens) {
  std::string tokens;
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    auto tok = Sign(alg, {{"sub", "a<b>&c"}, {"n", 1.5}}, "k3y");
    ASSERT_TRUE(tok.ok());
    // The leading space makes each token a separate shell argument. Base64url text and dots need
    // no quoting.
    tokens += " " + *tok;
  }
  // One output line per token, so three algorithms give three lines. The second call, with another
  // secret, shows that the script really tells a good signature from a bad one.
  EXPECT_EQ(run("python3 " + kScript + " verify k3y" + tokens), "1\n1\n1\n");
  EXPECT_EQ(run("python3 " + kScript + " verify other" + tokens), "0\n0\n0\n");
  EXPECT_TRUE(Sign("none", nlohmann::json::object(), "k").error().Is(ErrTokenAlgorithmInvalid));
  EXPECT_TRUE(Sign("RS256", nlohmann::json::object(), "k").error().Is(ErrTokenAlgorithmInvalid));
}

// The edges of the time checks, at a fixed verification time.
TEST(JwtParse, TimeClaimBoundaries) {
  // A fixed time makes one-second edges exact; with the real clock, "equal to now" could already
  // be past when Parse runs.
  const int64_t now = 1'700'000'000;
  ParseOptions at;
  at.now = std::chrono::system_clock::time_point(std::chrono::seconds(now));
  struct Case {
    const char* name;
    nlohmann::json claims;
    std::chrono::seconds leeway;
    const Error* want;  // nullptr: valid
  };
  // The end of validity is exclusive and the starts are inclusive: exp equal to now is expired,
  // while nbf or iat equal to now passes. Leeway widens both sides, so with 5 seconds exp = now
  // still passes and so does nbf = now + 3. An exp of 0 is a real, long past time, and null is a
  // wrong type, so neither counts as an absent claim.
  const Case cases[] = {
      {"exp one second ahead", {{"exp", now + 1}}, {}, nullptr},
      {"exp equal to now", {{"exp", now}}, {}, &ErrTokenExpired},
      {"exp equal to now within leeway", {{"exp", now}}, std::chrono::seconds(5), nullptr},
      {"exp fraction ahead", {{"exp", now + 0.25}}, {}, nullptr},
      {"exp zero", {{"exp", 0}}, {}, &ErrTokenExpired},
      {"nbf equal to now", {{"nbf", now}}, {}, nullptr},
      {"nbf one second ahead", {{"nbf", now + 1}}, {}, &ErrTokenNotValidYet},
      {"nbf ahead within leeway", {{"nbf", now + 3}}, std::chrono::seconds(5), nullptr},
      {"iat equal to now", {{"iat", now}}, {}, nullptr},
      {"iat one second ahead", {{"iat", now + 1}}, {}, &ErrTokenUsedBeforeIssued},
      {"exp null", {{"exp", nullptr}}, {}, &ErrTokenInvalidClaims},
      {"nbf as text", {{"nbf", "1"}}, {}, &ErrTokenInvalidClaims},
  };
  for (const auto& c : cases) {
    auto tok = Sign("HS256", c.claims, "secret");
    ASSERT_TRUE(tok.ok());
    // A fresh copy for each case keeps the fixed time and stops one case's leeway from reaching
    // the next.
    ParseOptions o = at;
    o.leeway = c.leeway;
    ParseResult r = Parse(*tok, "secret", o);
    if (!c.want) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error.Text();
    } else {
      EXPECT_TRUE(r.error.Is(*c.want)) << c.name << ": " << r.error.Text();
    }
  }
}

TEST(JwtParse, SignatureIsCheckedBeforeTimeClaims) {
  // An exp of 1 is one second after the epoch, so the token is expired on a real clock. Under the
  // wrong key it fails on two counts, and the signature must be the one reported.
  auto tok = Sign("HS256", {{"exp", 1}}, "secret");
  ASSERT_TRUE(tok.ok());
  EXPECT_TRUE(Parse(*tok, "wrong").error.Is(ErrTokenSignatureInvalid));
  EXPECT_TRUE(Parse(*tok, "secret").error.Is(ErrTokenExpired));
}

TEST(JwtErrors, OnlyTokenFailuresAreValidationErrors) {
  EXPECT_FALSE(IsValidationError(Error()));
  EXPECT_FALSE(IsValidationError(Error::New("token is expired")));  // same text, other error
  EXPECT_TRUE(IsValidationError(Error::Wrap("client", ErrTokenExpired)));
  EXPECT_EQ(ErrTokenExpired.Text(), "token is expired");
}

TEST(JwtBase64, StrictUnpaddedUrlAlphabet) {
  // The last pair reaches both characters that differ from plain base64: the bits of fb ff split
  // into 62, 63 and 60, written as "-", "_" and "8".
  const std::pair<std::string, std::string> round[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [raw, enc] : round) {
    EXPECT_EQ(Base64URLEncode(raw), enc);
    EXPECT_EQ(Base64URLDecode(enc), raw) << enc;
  }
  // Padding, other alphabets, impossible lengths, white space, and non-zero
  // leftover bits ("Zh" and "Zm9" next to the canonical "Zg" and "Zm8").
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9", "+/8", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(CustomClaimsJson, DecodesEveryMemberAndLeavesEmptyOnesOut) {
  nlohmann::json in = {
      {"aud", "svc"},
      {"exp", 1700003600},
      {"jti", "id-1"},
      {"iat", 1700000000},
      {"iss", "issuer"},
      {"nbf", 1700000000.5},
      {"sub", "subject"},
      {"user_profile", "gold"},
      {"user_roles", {"admin", "dev"}},
      {"user_id", 42},
      {"user_name", "acme/shop"},
      {"org_id", 7},
      {"token", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
      {"tokenType", "service"},
      {"encryption_key", "c2VjcmV0"},
      {"extra", {1, 2}},
  };
  auto c = ClaimsFromJSON(in);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->UserID, 42);
  EXPECT_EQ(c->OrgID, 7);
  // The fraction of 1700000000.5 is dropped.
  EXPECT_EQ(c->NotBefore, 1700000000);
  EXPECT_EQ(c->Token, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  // Compared as text because the member order is part of the check, and parsing would lose it. The
  // unknown member "extra" does not come back.
  EXPECT_EQ(
      c->ToJSON(),
      R"({"aud":"svc","exp":1700003600,"jti":"id-1","iat":1700000000,"iss":"issuer",)"
      R"("nbf":1700000000,"sub":"subject","user_profile":"gold","user_roles":["admin","dev"],)"
      R"("user_id":42,"user_name":"acme/shop","org_id":7,)"
      R"("token":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","tokenType":"service",)"
      R"("encryption_key":"c2VjcmV0"})");
  // The log form never carries the key.
  EXPECT_EQ(c->String().find("encryption_key"), std::string::npos);
  EXPECT_EQ(c->String().find("c2VjcmV0"), std::string::npos);
  // Shows that the log form has content, so the two absences above mean something.
  EXPECT_NE(c->String().find("\"user_id\":42"), std::string::npos);

  EXPECT_EQ(CustomClaims().ToJSON(), "{}");
  // The all-zero UUID counts as empty and is left out.
  auto nil = ClaimsFromJSON({{"token", "00000000-0000-0000-0000-000000000000"}, {"aud", "a"}});
  ASSERT_TRUE(nil.ok());
  EXPECT_EQ(nil->ToJSON(), R"({"aud":"a"})");
  // One audience is written as a plain string, several as an array.
  auto multi = ClaimsFromJSON({{"aud", {"a", "b"}}});
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ(multi->ToJSON(), R"({"aud":["a","b"]})");
}

TEST(CustomClaimsJson, RejectsMembersOfTheWrongType) {
  // One wrong member per object, so each rejection has a single cause. The last value is 2^64 - 1,
  // which would turn into -1 if it were simply cast to a signed 64-bit integer.
  const nlohmann::json bad[] = {
      {{"user_id", "42"}},
      {{"user_id", 1.5}},
      {{"org_id", true}},
      {{"user_roles", "admin"}},
      {{"user_roles", {"a", 1}}},
      {{"token", "not-a-uuid"}},
      {{"token", 5}},
      {{"user_profile", {{"a", 1}}}},
      {{"exp", "soon"}},
      {{"user_id", 18446744073709551615ull}},
  };
  for (const auto& b : bad) EXPECT_FALSE(ClaimsFromJSON(b).ok()) << b.dump();
  EXPECT_FALSE(ClaimsFromJSON(nlohmann::json::array()).ok());
}

TEST(CustomClaimsJson, FromAnUnverifiedToken) {
  // Made by the independent maker: HS256 over {"sub":"u1","user_profile":"gold",...}.
  const auto& cases = makerCases();
  ASSERT_TRUE(cases.is_array());
  // Relies on the script listing this token first; a new case must not be put ahead of it.
  auto c = ParseClaimsUnverified(cases[0]["token"].get<std::string>());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->UserProfile, "gold");
  EXPECT_EQ(c->Subject, "u1");
  // Three dot-separated parts, so the count is right and the failure comes from their content.
  auto bad = ParseClaimsUnverified("not.a.token");
  EXPECT_TRUE(bad.error().Is(ErrTokenMalformed)) << bad.error().Text();
}

TEST(RegisteredClaims, Checks) {
  RegisteredClaims c;
  c.ExpiresAt = 100;
  c.IssuedAt = 50;
  c.NotBefore = 60;
  c.Audience = {"a", "b"};
  c.Issuer = "iss";
  // Valid returns an error, so false means accepted.
  EXPECT_FALSE(c.Valid(70));
  EXPECT_TRUE(c.Valid(100).Is(ErrTokenExpired));
  // At 40 both iat (50) and nbf (60) lie ahead, and iat is the one reported. At 55 only nbf is
  // left to fail.
  EXPECT_TRUE(c.Valid(40).Is(ErrTokenUsedBeforeIssued));
  EXPECT_TRUE(c.Valid(55).Is(ErrTokenNotValidYet));
  EXPECT_TRUE(c.VerifyAudience("b", true));
  // The flag says whether the claim is required. It excuses a missing claim, as for the empty
  // claims below, but not a present one that does not match.
  EXPECT_FALSE(c.VerifyAudience("c", false));
  EXPECT_TRUE(c.VerifyIssuer("iss", true));
  EXPECT_FALSE(c.VerifyIssuer("is", true));
  RegisteredClaims empty;
  EXPECT_TRUE(empty.VerifyExpiresAt(1, false));
  EXPECT_FALSE(empty.VerifyExpiresAt(1, true));
  EXPECT_FALSE(empty.VerifyAudience("a", true));
}

}  // namespace
}  // namespace tarvo::jwtlib
