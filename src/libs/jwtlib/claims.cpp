/*
 * Converts between a token's JSON claims and the CustomClaims struct. ClaimsFromJSON passes claims
 * by name to the typed readers, which leave their target untouched when the claim is missing or
 * null, so the struct's defaults stand. AppendJSON goes the other way and leaves out empty texts,
 * zero numbers and empty lists, which makes "absent" and "empty" the same thing here. A claim
 * added to one direction has to be added to the other to survive a round trip.
 */
#include <cctype>
#include <cmath>
#include <limits>

#include "libs/json/json.h"
#include "libs/jwtlib/jwtlib.h"

namespace tarvo::jwtlib {
namespace {

// Names the JSON type that was found, not the value, so the claim's content does not end up in the
// message.
Error wrongType(std::string_view key, std::string_view want, const nlohmann::json& v) {
  return Error::New("claim \"" + std::string(key) + "\": want " + std::string(want) + ", got " +
                    v.type_name());
}

Error readText(const nlohmann::json& claims, std::string_view key, std::string& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "a text", *it);
  out = it->get<std::string>();
  return {};
}

Error readInt(const nlohmann::json& claims, std::string_view key, bool allowFraction,
              int64_t& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // The library keeps large positive integers as unsigned. Without this test
    // 9223372036854775808, one above the int64_t maximum, would turn negative in the conversion
    // below.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error::New("claim \"" + std::string(key) + "\": number out of range");
    }
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    // Converting a double outside the int64_t range is undefined, so the limits sit just below
    // 2^63, about 9.223e18. The cast drops the fraction: 1700000000.75 becomes 1700000000. Without
    // allowFraction 7.0 still passes as 7, but 7.5 is refused.
    double d = it->get<double>();
    // Time claims may carry fractions of a second; ids may not.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18 ||
        (!allowFraction && d != std::trunc(d))) {
      return Error::New("claim \"" + std::string(key) + "\": number out of range");
    }
    out = static_cast<int64_t>(d);
    return {};
  }
  return wrongType(key, "a number", *it);
}

Error readTextList(const nlohmann::json& claims, std::string_view key, bool allowSingle,
                   std::vector<std::string>& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return {};
  if (allowSingle && it->is_string()) {
    out.clear();
    // A single empty text means no entries, not a list with one empty entry.
    if (!it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    return {};
  }
  if (!it->is_array()) return wrongType(key, "a list of texts", *it);
  // Collected aside so that a bad element halfway leaves out as it was.
  std::vector<std::string> list;
  for (const auto& e : *it) {
    if (!e.is_string()) return wrongType(key, "a list of texts", *it);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts the canonical 36-character form and the bare 32 hex digits, in
// either case; returns the canonical lower-case form.
std::optional<std::string> canonicalUUID(std::string_view s) {
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      // Dash positions count within the 36-character text. A dash anywhere else is copied into hex
      // and fails the digit check below.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (s[i] != '-') return std::nullopt;
      } else {
        hex += s[i];
      }
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    int v = hexValue(hex[i]);
    if (v < 0) return std::nullopt;
    // These positions count hex digits without dashes, so text offsets 8, 13, 18 and 23 become 8,
    // 12, 16 and 20.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789abcdef"[v];
  }
  return out;
}

}  // namespace

Result<CustomClaims> ClaimsFromJSON(const nlohmann::json& claims) {
  if (!claims.is_object()) return Error::New("claims are not an object");
  CustomClaims c;
  TARVO_TRY(Status(readTextList(claims, "aud", true, c.Audience)));
  TARVO_TRY(Status(readInt(claims, "exp", true, c.ExpiresAt)));
  TARVO_TRY(Status(readText(claims, "jti", c.Id)));
  TARVO_TRY(Status(readInt(claims, "iat", true, c.IssuedAt)));
  TARVO_TRY(Status(readText(claims, "iss", c.Issuer)));
  TARVO_TRY(Status(readInt(claims, "nbf", true, c.NotBefore)));
  TARVO_TRY(Status(readText(claims, "sub", c.Subject)));
  TARVO_TRY(Status(readText(claims, "user_profile", c.UserProfile)));
  TARVO_TRY(Status(readTextList(claims, "user_roles", false, c.UserRoles)));
  TARVO_TRY(Status(readInt(claims, "user_id", false, c.UserID)));
  TARVO_TRY(Status(readText(claims, "user_name", c.UserName)));
  TARVO_TRY(Status(readInt(claims, "org_id", false, c.OrgID)));
  std::string token;
  TARVO_TRY(Status(readText(claims, "token", token)));
  if (!token.empty()) {
    auto u = canonicalUUID(token);
    if (!u) return Error::New("claim \"token\": invalid UUID \"" + token + "\"");
    // The nil UUID is the empty value.
    if (*u != "00000000-0000-0000-0000-000000000000") c.Token = *u;
  }
  TARVO_TRY(Status(readText(claims, "tokenType", c.TokenType)));
  TARVO_TRY(Status(readText(claims, "encryption_key", c.EncryptionKey)));
  return c;
}

// Checks the token's structure and claim types, but neither the signature nor the times. The
// result tells what the token says, not that a holder of the key issued it.
Result<CustomClaims> ParseClaimsUnverified(std::string_view token) {
  ParseResult r = ParseUnverified(token);
  if (!r.token) return r.error;
  return ClaimsFromJSON(r.token->Claims);
}

// One audience is written as a plain text and several as a list; readTextList accepts both forms
// for "aud". withSecrets decides about encryption_key alone.
void CustomClaims::AppendJSON(json::Writer& w, bool withSecrets) const {
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  auto integer = [&](const char* key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  w.BeginObject();
  if (Audience.size() == 1) {
    w.Key("aud").String(Audience[0]);
  } else if (!Audience.empty()) {
    w.Key("aud").BeginArray();
    for (const auto& a : Audience) w.String(a);
    w.EndArray();
  }
  integer("exp", ExpiresAt);
  text("jti", Id);
  integer("iat", IssuedAt);
  text("iss", Issuer);
  integer("nbf", NotBefore);
  text("sub", Subject);
  text("user_profile", UserProfile);
  if (!UserRoles.empty()) {
    w.Key("user_roles").BeginArray();
    for (const auto& r : UserRoles) w.String(r);
    w.EndArray();
  }
  integer("user_id", UserID);
  text("user_name", UserName);
  integer("org_id", OrgID);
  text("token", Token);
  text("tokenType", TokenType);
  if (withSecrets) text("encryption_key", EncryptionKey);
  w.EndObject();
}

std::string CustomClaims::ToJSON() const {
  std::string out;
  json::Writer w(out);
  AppendJSON(w, true);
  return out;
}

// Leaves out encryption_key, so reading this text back gives claims without it; ToJSON keeps it.
std::string CustomClaims::String() const {
  std::string out;
  json::Writer w(out);
  AppendJSON(w, false);
  return out;
}

}  // namespace tarvo::jwtlib
