#include "sidecar/identity/identity.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/utf8/ascii.h"

namespace tarvo::sidecar::identity {

const Error ErrConfigurationNotFound = Error::Sentinel("configuration not found");
const Error ErrProfileNotFound = Error::Sentinel("profile not found");
const Error ErrRoleNotFound = Error::Sentinel("role not found");
const Error ErrUnusableClaim = Error::Sentinel("unusable token claim");

namespace {

const controlplane::ConfigService* serviceOf(const controlplane::Config* cfg) {
  return cfg && cfg->Service ? &*cfg->Service : nullptr;
}

bool isTokenSource(std::string_view first) { return first == "jwt" || first == "ctx"; }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

nlohmann::json valueJson(const TokenValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  return "";
}

// A profile or user id must be a single text; nothing counts as "".
Result<std::string> requireText(const TokenValue& v, std::string_view what) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<std::monostate>(v)) return std::string();
  return Error::Wrap(std::string(what) + ": want a text, got a list of texts", ErrUnusableClaim);
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

std::vector<std::string> ParsePath(std::string_view path) { return splitAll(path, '.'); }

namespace {

// The token as ReadToken gives it, as a view of the header where that is
// the same text ("Bearer " at most once, at the start, and a token left);
// otherwise it is built in scratch.
std::string_view tokenView(const httpmsg::Request& req, std::string& scratch) {
  const auto& values = req.Header.Values("Authorization");
  const std::string_view auth = values.empty() ? std::string_view() : values.front();
  constexpr std::string_view bearer = "Bearer ";
  const size_t first = auth.find(bearer);
  std::string_view token;
  if (first == std::string_view::npos) {
    token = auth;
  } else if (first == 0 && auth.find(bearer, bearer.size()) == std::string_view::npos) {
    token = auth.substr(bearer.size());
  } else {
    scratch.clear();
    scratch.reserve(auth.size());
    size_t start = 0;
    for (;;) {
      size_t i = auth.find(bearer, start);
      if (i == std::string_view::npos) break;
      scratch.append(auth.substr(start, i - start));
      start = i + bearer.size();
    }
    scratch.append(auth.substr(start));
    token = scratch;
  }
  if (!token.empty()) return token;
  scratch = req.Cookie("token").value_or("");
  return scratch;
}

}  // namespace

std::string ReadToken(const httpmsg::Request& req) {
  std::string scratch;
  return std::string(tokenView(req, scratch));
}

namespace {

// A request reads its token up to three times without a secret (profile,
// roles, user id); the last unverified parse of each thread is kept so the
// same token is decoded once. Without a secret the outcome depends on the
// token text alone.
std::shared_ptr<const jwtlib::ParseResult> parseToken(std::string_view token,
                                                      std::optional<std::string_view> secret) {
  if (secret) return std::make_shared<const jwtlib::ParseResult>(jwtlib::Parse(token, secret));
  thread_local std::string lastToken;
  thread_local std::shared_ptr<const jwtlib::ParseResult> last;
  if (last && lastToken == token) return last;
  auto parsed = std::make_shared<const jwtlib::ParseResult>(jwtlib::Parse(token, std::nullopt));
  lastToken.assign(token);
  last = parsed;
  return parsed;
}

// The claim the path leads to; null when a step is missing or not an object.
// Segments is a list of names.
template <class Segments>
const nlohmann::json* claimAt(const nlohmann::json& claims, const Segments& path) {
  const nlohmann::json* cur = &claims;
  for (const auto& name : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string_view(name));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// The names of a dotted path, as views of it, without copies.
class DottedPath {
 public:
  explicit DottedPath(std::string_view path) : path_(path) {}
  class iterator {
   public:
    iterator(std::string_view path, size_t start) : path_(path), start_(start) {}
    std::string_view operator*() const {
      size_t dot = path_.find('.', start_);
      return path_.substr(start_, dot == std::string_view::npos ? dot : dot - start_);
    }
    iterator& operator++() {
      size_t dot = path_.find('.', start_);
      start_ = dot == std::string_view::npos ? std::string_view::npos : dot + 1;
      return *this;
    }
    bool operator!=(const iterator& o) const { return start_ != o.start_; }

   private:
    std::string_view path_;
    size_t start_;
  };
  iterator begin() const { return iterator(path_, 0); }
  iterator end() const { return iterator(path_, std::string_view::npos); }

 private:
  std::string_view path_;
};

template <class Segments>
Result<TokenContent> readContent(std::string_view token, const Segments& path, bool emptyPath,
                                 std::optional<std::string_view> secret) {
  TokenContent out;
  std::shared_ptr<const jwtlib::ParseResult> hold = parseToken(token, secret);
  const jwtlib::ParseResult& parsed = *hold;
  out.Err = parsed.error;
  if (!parsed.token || emptyPath) return out;

  const nlohmann::json* found = claimAt(parsed.token->Claims, path);
  if (!found) return out;
  const nlohmann::json& v = *found;
  if (v.is_null()) return out;
  if (v.is_string()) {
    out.Value = v.get<std::string>();
    return out;
  }
  if (v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    // Each element in its default text form (numbers as the doubles a token
    // holds); nested values are written out whole, without recursion.
    for (const auto& e : v) list.push_back(json::Text(e));
    out.Value = std::move(list);
    return out;
  }
  return Error::Wrap(std::string("unsupported data type ") + v.type_name(), ErrUnusableClaim);
}

// A configuration path split once at its first dot: where the value comes
// from ("jwt", "ctx", "header") and the rest.
struct SourcePath {
  std::string_view source;
  std::string_view rest;
  size_t parts = 1;  // names in the whole path
};

SourcePath splitSource(std::string_view path) {
  SourcePath p;
  size_t dot = path.find('.');
  p.source = path.substr(0, dot);
  if (dot != std::string_view::npos) p.rest = path.substr(dot + 1);
  for (char c : path) p.parts += c == '.' ? 1 : 0;
  return p;
}

// fetchPayloadFromJwtToken for the names of a dotted path.
Result<TokenValue> fetchDotted(const httpmsg::Request& req, std::string_view dotted) {
  std::string scratch;
  auto content = readContent(tokenView(req, scratch), DottedPath(dotted), false, std::nullopt);
  if (!content) return content.error();
  TokenValue& v = content->Value;
  if (auto ev = log::Debug(); ev.Enabled()) {
    ev.Json("path", nlohmann::json(ParsePath(dotted)))
        .Json("out", valueJson(v))
        .Msg("fetchPayloadFromJwtToken");
  }
  return std::move(v);
}

}  // namespace

Result<TokenContent> ReadTokenContent(std::string_view token, const std::vector<std::string>& path,
                                      std::optional<std::string_view> secret) {
  return readContent(token, path, path.empty(), secret);
}

Result<TokenValue> fetchPayloadFromJwtToken(const httpmsg::Request& req,
                                            const std::vector<std::string>& path) {
  auto content = ReadTokenContent(ReadToken(req), path, std::nullopt);
  if (!content) return content.error();
  TokenValue& v = content->Value;
  if (auto ev = log::Debug(); ev.Enabled()) {
    ev.Json("path", path).Json("out", valueJson(v)).Msg("fetchPayloadFromJwtToken");
  }
  return std::move(v);
}

Error CheckClientToken(const httpmsg::Request& req, std::string_view secret) {
  // Only the verdict matters here, so the claims are not looked at: a claim
  // of an unexpected type must not turn a token check into a fault.
  jwtlib::ParseResult r = jwtlib::Parse(ReadToken(req), secret);
  if (jwtlib::IsValidationError(r.error)) return r.error;
  return {};
}

std::string TokenValueText(const TokenValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
    std::string out;
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      out += (*l)[i];
    }
    return out;
  }
  return {};
}

Result<std::string> resolveProfileName(const httpmsg::Request& req,
                                       const controlplane::Config* cfg) {
  const auto* svc = serviceOf(cfg);
  if (!svc) return std::string();
  std::string name = svc->AnonymousProfile;
  const SourcePath p = splitSource(svc->PathUserProfile);
  if (p.parts <= 1) return name;
  if (isTokenSource(p.source)) {
    auto v = fetchDotted(req, p.rest);
    if (!v) return v.error();
    auto text = requireText(*v, "profile claim");
    if (!text) return text.error();
    if (!text->empty()) name = std::move(*text);
  } else if (p.source == "header") {
    if (p.parts != 2) {
      return Error::New("invalid header configuration:" + svc->PathUserProfile);
    }
    name = req.Header.Get(p.rest);
  }
  return name;
}

Result<std::vector<std::string>> resolveRolesNames(const httpmsg::Request& req,
                                                   const controlplane::Config* cfg) {
  const auto* svc = serviceOf(cfg);
  if (!svc) return std::vector<std::string>();
  // The anonymous roles, unless the caller names roles of its own.
  const SourcePath p = splitSource(svc->PathUserRole);
  if (p.parts <= 1) return svc->AnonymousRoles;
  if (isTokenSource(p.source)) {
    auto claim = fetchDotted(req, p.rest);
    if (!claim) return claim.error();
    TokenValue& v = *claim;
    if (auto* l = std::get_if<std::vector<std::string>>(&v); l && !l->empty()) {
      return std::move(*l);
    }
    if (auto* s = std::get_if<std::string>(&v); s && !s->empty()) {
      return std::vector<std::string>{std::move(*s)};
    }
  } else if (p.source == "header") {
    if (p.parts != 2) {
      return Error::New("invalid header configuration:" + svc->PathUserRole);
    }
    std::string value = req.Header.Get(p.rest);
    if (!value.empty()) return splitAll(value, ',');
  }
  return svc->AnonymousRoles;
}

Result<std::optional<std::string>> getUserID(const httpmsg::Request& req,
                                             const controlplane::Config* cfg) {
  const auto* svc = serviceOf(cfg);
  if (!svc) return std::optional<std::string>();
  const SourcePath p = splitSource(svc->PathUserId);
  if (p.parts <= 1 || !isTokenSource(p.source)) return std::optional<std::string>();
  auto v = fetchDotted(req, p.rest);
  if (!v) return v.error();
  auto text = requireText(*v, "user id claim");
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

std::string getTraceID(const httpmsg::Request& req, const controlplane::Config* cfg) {
  const auto* svc = serviceOf(cfg);
  const std::string_view path = svc ? std::string_view(svc->PathTraceId) : std::string_view();
  const SourcePath p = splitSource(path);
  if (p.parts == 2) {
    if (p.source == "header") {
      std::string value = req.Header.Get(p.rest);
      if (!trimSpace(value).empty()) return value;
      log::Error().Msg("The value of the header '" + std::string(p.rest) +
                       "' is empty. Creating new trace_id.");
    } else {
      log::Error().Msg("Unable to get trace_id by path '" + std::string(path) +
                       "'. Creating new trace_id.");
    }
  }
  return NewTraceID();
}

std::string getClientVersion(const httpmsg::Request& req, const controlplane::Config* cfg) {
  const auto* svc = serviceOf(cfg);
  const std::string_view path = svc ? std::string_view(svc->PathClientInfo) : std::string_view();
  const SourcePath p = splitSource(path);
  if (p.parts != 2) return "unknown";
  if (p.source == "header") {
    std::string value = req.Header.Get(p.rest);
    if (!trimSpace(value).empty()) return value;
    if (auto ev = log::Debug(); ev.Enabled()) {
      ev.Msg("The value of the header '" + std::string(p.rest) + "' is empty.");
    }
  } else if (auto ev = log::Debug(); ev.Enabled()) {
    ev.Msg("Unable to get client version by path '" + std::string(path) + "'");
  }
  return "unknown";
}

namespace {

// Trace ids only have to be unique, not secret, and one is made for every
// request that comes without one: asking OpenSSL's generator each time costs
// a lock and a DRBG round, several microseconds (ids that name this instance
// to others still come from it, through NewUUID). Each thread instead draws
// from its own xoshiro256** state, seeded with 256 bits from OpenSSL (the
// system generator as the fallback). A forked child reseeds before its first
// id, so parent and child never repeat each other's sequence.
std::atomic<uint64_t> forkGeneration{0};

void countFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

class IdGenerator {
 public:
  void Fill(unsigned char (&b)[16]) {
    const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    if (!seeded_ || generation != generation_) seed(generation);
    const uint64_t hi = next();
    const uint64_t lo = next();
    std::memcpy(b, &hi, 8);
    std::memcpy(b + 8, &lo, 8);
  }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  void seed(uint64_t generation) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, countFork); });
    unsigned char bytes[sizeof s_];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      std::random_device rd;
      for (auto& x : bytes) x = static_cast<unsigned char>(rd());
    }
    std::memcpy(s_, bytes, sizeof s_);
    // An all-zero state would only ever yield zeros.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 0x9E3779B97F4A7C15ull;
    generation_ = generation;
    seeded_ = true;
  }

  uint64_t s_[4] = {};
  uint64_t generation_ = 0;
  bool seeded_ = false;
};

}  // namespace

std::string NewTraceID() {
  thread_local IdGenerator generator;
  unsigned char b[16];
  generator.Fill(b);
  return ascii::UUIDv4Text(b);
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system generator is the fallback if OpenSSL's cannot be seeded.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  return ascii::UUIDv4Text(b);
}

httpmsg::Context ContextWithServiceToken(httpmsg::Context ctx, std::string token,
                                         std::shared_ptr<const jwtlib::CustomClaims> claims) {
  ctx.serviceToken = std::move(token);
  ctx.serviceClaims = std::move(claims);
  return ctx;
}

ServiceToken ReadServiceTokenFromContext(const httpmsg::Context& ctx) {
  return ServiceToken{ctx.serviceToken.value_or(std::string()), ctx.serviceClaims};
}

}  // namespace tarvo::sidecar::identity
