/*
 * Decodes and encodes URL query strings and reads the query and cookies out of a request. A raw
 * query taken from the request target goes through Values::Parse, which splits it into pairs and
 * unescapes them; Encode reverses this through QueryEscape. Lookups scan the pairs in order, so
 * the first of repeated names wins. Slicing works on views of the caller's text, and copies are
 * made only for decoded or returned strings.
 */
#include "sidecar/httpmsg/httpmsg.h"

#include "libs/utf8/ascii.h"

namespace tarvo::sidecar::httpmsg {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must exist before they are read: "%41" gives 4 * 16 + 1 = 65, "A", while a
      // trailing "%4" is copied through.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && ascii::HexValue(s[i + 1]) >= 0 &&
               ascii::HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(ascii::HexValue(s[i + 1]) * 16 + ascii::HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and indexes kHex within range, giving
  // "%E9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Values Values::Parse(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Advances before the empty-part check, so that "a=1&&b=2" skips the gap and still moves on.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "%26" or "%3D" stays data and doesn't act as a
    // separator.
    v.Add(QueryUnescape(name), QueryUnescape(value));
  }
  return v;
}

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (k == name) return v;
  }
  return {};
}

bool Values::Has(std::string_view name) const {
  for (const auto& kv : list_) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, v] : list_) {
    // Each pair writes at least "=", so a non-empty out means a pair precedes, even one with an
    // empty name.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::string_view Request::RawQuery() const {
  std::string_view uri = RequestURI;
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view raw = uri.substr(q + 1);
  // A fragment never reaches a server, but a host may pass one through.
  size_t hash = raw.find('#');
  // With no "#", hash is npos and the whole rest is kept. The view points into RequestURI and is
  // valid only while that string is unchanged.
  return raw.substr(0, hash);
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      // The length check keeps a lone quote from counting as both opening and closing.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::sidecar::httpmsg
