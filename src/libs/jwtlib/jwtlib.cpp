/*
 * Creates and checks compact tokens of three base64url segments signed with HMAC. decode splits
 * the text and parses the header and claims; ParseUnverified stops there, while Parse goes on to
 * the algorithm, the key, the signature and the time claims, in that order. When one of these
 * later checks fails, the result carries the decoded token as well as the error, so having a token
 * does not mean it was accepted. Sign builds the same form with the same digest and HMAC helpers.
 */
#include "libs/jwtlib/jwtlib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <limits>

#include "libs/json/json.h"

namespace tarvo::jwtlib {

const Error ErrTokenMalformed = Error::Sentinel("token is malformed");
const Error ErrTokenUnverifiable = Error::Sentinel("token is unverifiable");
const Error ErrTokenSignatureInvalid = Error::Sentinel("signature is invalid");
const Error ErrTokenAlgorithmInvalid = Error::Sentinel("signing method is not supported");
const Error ErrTokenExpired = Error::Sentinel("token is expired");
const Error ErrTokenNotValidYet = Error::Sentinel("token is not valid yet");
const Error ErrTokenUsedBeforeIssued = Error::Sentinel("token used before issued");
const Error ErrTokenInvalidClaims = Error::Sentinel("token has invalid claims");

// Tells token failures from other errors, also when the sentinel is wrapped. A new sentinel has to
// be added to this list to be recognised.
bool IsValidationError(const Error& err) {
  if (!err) return false;
  for (const Error* s : {&ErrTokenMalformed, &ErrTokenUnverifiable, &ErrTokenSignatureInvalid,
                         &ErrTokenAlgorithmInvalid, &ErrTokenExpired, &ErrTokenNotValidYet,
                         &ErrTokenUsedBeforeIssued, &ErrTokenInvalidClaims}) {
    if (err.Is(*s)) return true;
  }
  return false;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet stay -1, among them "=", "+" and "/", so padded or standard
// base64 text is refused. The loop stops at 64 to leave out the array's terminating zero byte.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

// Names match exactly, including case. Both Parse and Sign rely on the null result to refuse other
// algorithms.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// An empty result means the computation failed, since a real digest is never empty.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer with length 0 is not accepted by every OpenSSL
  // version, so point at something even when the key is empty.
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  if (!HMAC(md, k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len)) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Error malformed(const char* why) { return Error::Wrap(why, ErrTokenMalformed); }

// Bad base64url, bad JSON and JSON that is not an object all give nullopt; the caller names the
// segment.
std::optional<nlohmann::json> decodeObject(std::string_view segment) {
  auto bytes = Base64URLDecode(segment);
  if (!bytes) return std::nullopt;
  // Outside input: read with the nesting limit of every outside document.
  Result<nlohmann::json> v = json::ParseBounded(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v).value();
}

// Splits and decodes; the signature segment is only checked for valid
// encoding here.
ParseResult decode(std::string_view raw) {
  ParseResult r;
  // Exactly two dots are required. In "aa.bbb.c" they sit at 2 and 6, so the middle segment is the
  // 6 - 2 - 1 = 3 characters from offset 3.
  size_t first = raw.find('.');
  size_t second = first == std::string_view::npos ? first : raw.find('.', first + 1);
  if (second == std::string_view::npos || raw.find('.', second + 1) != std::string_view::npos) {
    r.error = malformed("token contains an invalid number of segments");
    return r;
  }
  std::string_view h = raw.substr(0, first);
  std::string_view c = raw.substr(first + 1, second - first - 1);
  std::string_view s = raw.substr(second + 1);
  auto header = decodeObject(h);
  if (!header) {
    r.error = malformed("could not decode the header");
    return r;
  }
  auto claims = decodeObject(c);
  if (!claims) {
    r.error = malformed("could not decode the claims");
    return r;
  }
  // An empty signature decodes to empty bytes and passes here; Parse rejects it later by its
  // length.
  if (!Base64URLDecode(s)) {
    r.error = malformed("could not decode the signature");
    return r;
  }
  Token t;
  t.Raw = std::string(raw);
  t.Header = std::move(*header);
  t.Claims = std::move(*claims);
  // A missing or non-text "alg" leaves Method without a name from the header, and the token can
  // still be decoded unverified.
  if (auto it = t.Header.find("alg"); it != t.Header.end() && it->is_string()) {
    t.Method = it->get<std::string>();
  }
  r.token = std::move(t);
  return r;
}

double secondsSinceEpoch(const ParseOptions& o) {
  auto now = o.now ? *o.now : std::chrono::system_clock::now();
  return std::chrono::duration<double>(now.time_since_epoch()).count();
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left over gives two characters and no padding: "M" is 77, or 01001101, which splits
  // into 010011 and 010000, that is 19 and 16, written "TQ".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// Collects six bits per character and emits a byte once eight are there; older bits shifted out of
// acc are already used. A length of 4n + 1 leaves six bits, too few for a byte. "TQ" gives 19 * 64
// + 16 = 1232, whose upper eight bits are 77 ("M") and whose lower four are zero. "TR" gives 1233
// and is refused.
std::optional<std::string> Base64URLDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int8_t v = kDecode[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Absent claims pass, and leeway widens the window at both ends. With leeway 5 and exp 100 the
// token holds at 104.9 and is expired at 105; with nbf 100 it is accepted from 95 on. When several
// claims fail, exp is reported before nbf and nbf before iat.
Error VerifyTimeClaims(const nlohmann::json& claims, const ParseOptions& options) {
  if (!claims.is_object()) return malformed("claims are not an object");
  const double now = secondsSinceEpoch(options);
  const double leeway = static_cast<double>(options.leeway.count());
  auto number = [&](const char* name, std::optional<double>& out) -> Error {
    auto it = claims.find(name);
    if (it == claims.end()) return {};
    // A claim that is present but null fails here, whereas ClaimsFromJSON reads null as absent.
    if (!it->is_number()) {
      return Error::Wrap(std::string("claim \"") + name + "\" is not a number",
                         ErrTokenInvalidClaims);
    }
    out = it->get<double>();
    return {};
  };
  std::optional<double> exp, nbf, iat;
  if (Error e = number("exp", exp)) return e;
  if (Error e = number("nbf", nbf)) return e;
  if (Error e = number("iat", iat)) return e;
  if (exp && !(now < *exp + leeway)) return ErrTokenExpired;
  if (nbf && now + leeway < *nbf) return ErrTokenNotValidYet;
  if (iat && now + leeway < *iat) return ErrTokenUsedBeforeIssued;
  return {};
}

ParseResult ParseUnverified(std::string_view token) { return decode(token); }

ParseResult Parse(std::string_view token, std::optional<std::string_view> secret,
                  const ParseOptions& options) {
  ParseResult r = decode(token);
  if (!r.token) return r;
  Token& t = *r.token;
  // The algorithm comes from the token, so only ever honour the HMAC family:
  // anything else ("none", public-key algorithms used with the secret as a
  // "public key") would let the sender pick a check it can pass.
  const EVP_MD* md = digestFor(t.Method);
  if (!md) {
    r.error = ErrTokenAlgorithmInvalid;
    return r;
  }
  // An empty HMAC key is known to everybody; treat it as no key at all.
  if (!secret || secret->empty()) {
    r.error = ErrTokenUnverifiable;
    return r;
  }
  // The signature covers the header and claims segments exactly as received. Encoding the parsed
  // JSON again could give different bytes and break the match.
  size_t lastDot = token.rfind('.');
  std::string want = hmac(md, *secret, token.substr(0, lastDot));
  // Dereferencing is fine because decode has already accepted this segment as base64url.
  std::string got = *Base64URLDecode(token.substr(lastDot + 1));
  // Without the empty test a failed HMAC would match a token with an empty signature. The sizes
  // are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  if (want.empty() || got.size() != want.size() ||
      CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    r.error = ErrTokenSignatureInvalid;
    return r;
  }
  // Comes after the signature check, so a forged token gets the signature error whatever its times
  // are.
  if (Error e = VerifyTimeClaims(t.Claims, options)) {
    r.error = e;
    return r;
  }
  t.Valid = true;
  return r;
}

Result<std::string> Sign(std::string_view alg, const nlohmann::json& claims,
                         std::string_view secret) {
  const EVP_MD* md = digestFor(alg);
  if (!md) return ErrTokenAlgorithmInvalid;
  nlohmann::json header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  std::string out = Base64URLEncode(json::Marshal(header));
  out += '.';
  out += Base64URLEncode(json::Marshal(claims));
  // Must run while out holds just "header.claims", the text Parse computes its HMAC over; the
  // second dot is added afterwards.
  std::string sig = hmac(md, secret, out);
  out += '.';
  // For HS256 the 32 signature bytes become 43 characters.
  out += Base64URLEncode(sig);
  return out;
}

// ---- registered claims ----

Error RegisteredClaims::Valid(int64_t now) const {
  // Zero times count as absent and pass. Issue time is tested before not-before here, the reverse
  // of VerifyTimeClaims, so a token failing both gets a different error.
  if (!VerifyExpiresAt(now, false)) return ErrTokenExpired;
  if (!VerifyIssuedAt(now, false)) return ErrTokenUsedBeforeIssued;
  if (!VerifyNotBefore(now, false)) return ErrTokenNotValidYet;
  return {};
}

bool RegisteredClaims::VerifyAudience(std::string_view cmp, bool required) const {
  if (Audience.empty()) return !required;
  bool found = false;
  for (const auto& a : Audience) {
    // Walk every entry so the time taken does not depend on the match.
    found |= a.size() == cmp.size() && CRYPTO_memcmp(a.data(), cmp.data(), a.size()) == 0;
  }
  return found;
}

// The expiry second itself is already too late, while VerifyIssuedAt and VerifyNotBefore accept a
// now equal to their claim. None of the three applies a leeway.
bool RegisteredClaims::VerifyExpiresAt(int64_t now, bool required) const {
  if (ExpiresAt == 0) return !required;
  return now < ExpiresAt;
}

bool RegisteredClaims::VerifyIssuedAt(int64_t now, bool required) const {
  if (IssuedAt == 0) return !required;
  return now >= IssuedAt;
}

bool RegisteredClaims::VerifyIssuer(std::string_view cmp, bool required) const {
  if (Issuer.empty()) return !required;
  // The size test comes first because CRYPTO_memcmp reads cmp.size() bytes from both texts.
  return Issuer.size() == cmp.size() && CRYPTO_memcmp(Issuer.data(), cmp.data(), cmp.size()) == 0;
}

bool RegisteredClaims::VerifyNotBefore(int64_t now, bool required) const {
  if (NotBefore == 0) return !required;
  return now >= NotBefore;
}

}  // namespace tarvo::jwtlib
