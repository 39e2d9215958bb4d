/*
 * Serves a control plane in one process: GraphQL over HTTP, signed object URLs, resumable uploads
 * and graphql-ws sessions that announce policy versions. Core::Handle routes a request by path and
 * authenticates its bearer token; for /o/ paths it also checks the URL signature before an object
 * is read or written. GraphQL fields hand out the signed URLs, and the same key verifies the
 * requests made with them. CheckPolicy reads the policy file, raises the version and calls the
 * listeners; GqlWsSession::OnVersion turns a version into data messages. Instances, schemas,
 * uploads, sessions and the served policy are shared under mu_; checkMu_ keeps policy checks one
 * at a time and is taken before mu_.
 */
#include "controlplane/devplane/core.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "controlplane/devplane/crypto.h"
#include "controlplane/model/config.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/strings.h"
#include "libs/json/json.h"

namespace tarvo::devplane {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Nesting limit for JSON in request bodies and websocket messages; the policy file is parsed with
// its own limit, kMaxConfigDepth.
constexpr size_t kMaxJsonDepth = 64;
constexpr uint32_t kMaxQueryDepth = 64;
// Bounds the recursion of valueToJson, which starts at 0 for an argument: depth 16 is still
// converted, depth 17 is refused. Following a variable to its default costs a level too.
constexpr size_t kMaxValueDepth = 16;
// At this count new instance UUIDs are refused while known ones go on updating; schemas, error
// reports and listed uploads drop their oldest entry instead.
constexpr size_t kMaxInstances = 10000;
constexpr size_t kMaxSchemas = 100;
constexpr size_t kMaxErrorReports = 1000;
constexpr size_t kMaxErrorText = 64u << 10;
constexpr size_t kMaxUploadsListed = 10000;
constexpr size_t kMaxSessions = 256;
// In seconds, 86400 in all, to match now(). The age is tested only when startUpload opens another
// session.
constexpr int64_t kSessionLifetime = 24 * 3600;
constexpr size_t kMaxSubscriptionsPerConnection = 16;
// 16 << 20 is 16777216 bytes; the schema file read by the constructor has the same limit.
constexpr size_t kMaxPolicyBytes = 16u << 20;

const std::string kJsonType = "application/json; charset=utf-8";

// Changes ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole text must be a decimal number: "12x", " 12", "+12", empty text and values beyond int64
// give false. `out` may have been written even then ("12x" leaves 12), so use it only after true.
bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Accepts lower-case digits only and answers true for empty text, so callers check the length
// themselves.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Canonical lower-case UUID text, or empty when `s` is not one.
std::string canonicalUUID(std::string_view s) {
  if (s.size() != 36) return {};
  std::string out = lower(s);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both a dash out of place and another character where a dash belongs.
    // Dashes at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits.
    if (dash != (out[i] == '-')) return {};
    if (!dash && !isHex(std::string_view(&out[i], 1))) return {};
  }
  return out;
}

// Keeps empty parts: "/o/a" gives "", "o" and "a". The parts are views into `path`, which must
// outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With `<=` the loop runs once more when start equals the size, which yields the empty part
  // after a final slash, or the single empty part of an empty path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Object-store refusals in the store's XML error form.
HttpReply storeError(int status, std::string_view code, std::string_view message) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml; charset=UTF-8");
  // Both texts are escaped, so a "<" or "&" in them cannot break the XML.
  r.body = "<?xml version='1.0' encoding='UTF-8'?><Error><Code>" + xmlEscape(code) +
           "</Code><Message>" + xmlEscape(message) + "</Message></Error>";
  return r;
}

// Content-Type goes in as the first header; getConfig relies on that position when it replaces the
// value.
HttpReply jsonReply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kJsonType);
  r.body = std::move(body);
  return r;
}

HttpReply graphqlError(int status, std::string_view message) {
  Json doc = {{"errors", Json::array({Json{{"message", message}}})}};
  return jsonReply(status, json::Marshal(doc));
}

HttpReply unauthorized() {
  HttpReply r = graphqlError(401, "unauthorized: a valid service token is required");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

// Reads in 64 KiB pieces and fails once the total passes `limit`, so at most one piece beyond the
// limit is read; a file of exactly `limit` bytes is accepted. `missing` becomes true only when the
// open failed with ENOENT.
Result<std::string> readFileBounded(const std::string& path, size_t limit, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    missing = errno == ENOENT;
    return Error::New("open " + path + ": " + std::strerror(errno));
  }
  std::string data;
  char buf[65536];
  // The last piece is usually short: read() then reports failure although gcount() is above zero,
  // and without the second test the tail would be lost. The next read on the failed stream counts
  // zero and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > limit) return Error::New("file " + path + " is too large");
  }
  return data;
}

// ---- GraphQL requests ----

struct ParsedRequest {
  std::string query;
  Json variables = Json::object();
  gql::ast::Document doc;
  // Points into doc.operations, so the request must not be copied: the copy's op would still point
  // into the source. parseRequest hands it out behind a unique_ptr, which keeps its address fixed.
  const gql::ast::OperationDefinition* op = nullptr;
};

// Declared ahead because variableValue and valueToJson call each other.
Result<Json> valueToJson(const ParsedRequest& req, gql::ast::Ref ref, size_t depth);

// A value sent with the request wins, even an explicit null; next comes the declared default, then
// null for a variable declared without one. A name neither sent nor declared is an error. The
// declared type is not compared with the value; int64Arg and stringArg look at the kind later.
Result<Json> variableValue(const ParsedRequest& req, std::string_view name, size_t depth) {
  auto it = req.variables.find(std::string(name));
  if (it != req.variables.end()) return *it;
  for (auto d = req.doc.begin(req.op->variables); d != req.doc.end(req.op->variables); ++d) {
    const auto& def = req.doc.variableDefinitions[*d];
    if (def.name == name) {
      if (def.defaultValue == gql::ast::kNone) return Json(nullptr);
      // The depth is passed on instead of restarting at 0, so defaults that lead to further
      // variables still run into kMaxValueDepth and stop.
      return valueToJson(req, def.defaultValue, depth);
    }
  }
  return Error::New("Variable \"$" + std::string(name) + "\" is not defined.");
}

// Walks the parsed value and builds the matching JSON, with variables replaced by their values.
// The first list item or object field that fails ends the whole conversion with its error.
Result<Json> valueToJson(const ParsedRequest& req, gql::ast::Ref ref, size_t depth) {
  if (depth > kMaxValueDepth) return Error::New("argument value is nested too deeply");
  const auto& v = req.doc.values[ref];
  using gql::ast::ValueKind;
  switch (v.kind) {
    case ValueKind::Variable:
      return variableValue(req, v.text, depth + 1);
    case ValueKind::Int: {
      int64_t n = 0;
      if (parseInt64(v.text, n)) return Json(n);
      // An integer outside int64 becomes a double here instead of an error; int64Arg then refuses
      // it, since the JSON value is no longer an integer.
      return Json(std::strtod(std::string(v.text).c_str(), nullptr));
    }
    case ValueKind::Float:
      return Json(std::strtod(std::string(v.text).c_str(), nullptr));
    case ValueKind::String:
      return Json(gql::DecodeStringValue(v));
    case ValueKind::Boolean:
      return Json(v.boolean);
    case ValueKind::Null:
      return Json(nullptr);
    case ValueKind::Enum:
      // An enum name becomes a plain JSON string, so from here on FOO and "FOO" look the same.
      return Json(std::string(v.text));
    case ValueKind::List: {
      Json out = Json::array();
      for (auto it = req.doc.begin(v.items); it != req.doc.end(v.items); ++it) {
        auto item = valueToJson(req, *it, depth + 1);
        if (!item) return item.error();
        out.push_back(std::move(*item));
      }
      return out;
    }
    case ValueKind::Object: {
      Json out = Json::object();
      for (auto it = req.doc.begin(v.items); it != req.doc.end(v.items); ++it) {
        const auto& f = req.doc.objectFields[*it];
        auto item = valueToJson(req, f.value, depth + 1);
        if (!item) return item.error();
        out[std::string(f.name)] = std::move(*item);
      }
      return out;
    }
  }
  return Json(nullptr);
}

// Works in steps: JSON object, query text, variables, GraphQL parse, choice of operation. Absent
// or null variables leave the empty object, and other non-objects are refused. On success op is
// not null, which graphql() depends on when it dereferences it.
Result<std::unique_ptr<ParsedRequest>> parseRequest(std::string_view body) {
  auto root = json::ParseBounded(body, kMaxJsonDepth);
  if (!root || !root->is_object()) return Error::New("the body is not a GraphQL request document");
  auto req = std::make_unique<ParsedRequest>();
  auto q = root->find("query");
  if (q == root->end() || !q->is_string()) return Error::New("the request has no query");
  req->query = q->get<std::string>();
  auto vars = root->find("variables");
  if (vars != root->end() && !vars->is_null()) {
    if (!vars->is_object()) return Error::New("variables must be an object");
    req->variables = *vars;
  }
  std::string opName;
  auto name = root->find("operationName");
  // An operationName that is not a string, null included, counts as absent.
  if (name != root->end() && name->is_string()) opName = name->get<std::string>();

  gql::Report report;
  gql::ParseOptions po;
  po.maxDepth = kMaxQueryDepth;
  if (!gql::ParseDocument(req->query, req->doc, report, po)) {
    if (!report.externalErrors.empty()) return Error::New(report.externalErrors[0].message);
    return Error::New("Syntax Error: the query does not parse");
  }
  // Without a name a lone operation is picked and two or more are refused as ambiguous. A document
  // with no operation leaves op null and is caught by the test further down.
  if (opName.empty()) {
    if (req->doc.operations.size() > 1) {
      return Error::New("Must provide operation name if query contains multiple operations.");
    }
    if (!req->doc.operations.empty()) req->op = &req->doc.operations[0];
  } else {
    for (const auto& op : req->doc.operations) {
      if (op.name == opName) {
        req->op = &op;
        break;
      }
    }
  }
  if (req->op == nullptr) {
    return Error::New(opName.empty() ? "Must provide an operation."
                                     : "Unknown operation named \"" + opName + "\".");
  }
  return req;
}

// Each argument starts again at depth 0, so the nesting limit holds per argument and not for the
// field as a whole.
Result<Json> arguments(const ParsedRequest& req, const gql::ast::Field& field) {
  Json args = Json::object();
  for (auto it = req.doc.begin(field.arguments); it != req.doc.end(field.arguments); ++it) {
    const auto& a = req.doc.arguments[*it];
    auto v = valueToJson(req, a.value, 0);
    if (!v) return v.error();
    args[std::string(a.name)] = std::move(*v);
  }
  return args;
}

// Takes a JSON integer or a decimal string, so 42 and "42" both give 42. Null counts as absent,
// and an absent optional argument gives 0, which the caller cannot tell from a 0 that was sent.
Result<int64_t> int64Arg(const Json& args, const std::string& name, bool required) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) {
    if (required) return Error::New("Argument \"" + name + "\" is required.");
    return int64_t{0};
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  int64_t n = 0;
  if (it->is_string() && parseInt64(it->get<std::string>(), n)) return n;
  return Error::New("Argument \"" + name + "\" must be an Int64.");
}

Result<std::string> stringArg(const Json& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    return Error::New("Argument \"" + name + "\" must be a String.");
  }
  return it->get<std::string>();
}

// Selects the fields a selection set asks for from a result object.
Result<Json> project(const ParsedRequest& req, const gql::ast::Field& field, const Json& full,
                     std::string_view typeName) {
  // Results are at most one level deep. A value that is not an object is a scalar, such as the
  // true from sidecarInstanceReportError, and must come without a selection; members of an object
  // are treated as scalars too.
  if (!full.is_object()) {
    if (field.selectionSet != gql::ast::kNone) {
      return Error::New("Field \"" + std::string(field.name) +
                        "\" must not have a selection since it is a scalar.");
    }
    return full;
  }
  if (field.selectionSet == gql::ast::kNone) {
    return Error::New("Field \"" + std::string(field.name) + "\" of type \"" +
                      std::string(typeName) + "\" must have a selection of subfields.");
  }
  Json out = Json::object();
  const auto& set = req.doc.selectionSets[field.selectionSet];
  for (auto it = req.doc.begin(set.selections); it != req.doc.end(set.selections); ++it) {
    const auto& sel = req.doc.selections[*it];
    if (sel.kind != gql::ast::SelectionKind::Field) {
      return Error::New("fragments are not supported by this service");
    }
    const auto& sub = req.doc.fields[sel.ref];
    if (sub.selectionSet != gql::ast::kNone) {
      return Error::New("Field \"" + std::string(sub.name) +
                        "\" must not have a selection since it is a scalar.");
    }
    if (sub.name == "__typename") {
      out[std::string(sub.aliasOrName())] = typeName;
      continue;
    }
    // The result object doubles as the type's field list: a name missing from it is reported as an
    // unknown field. agentField must therefore fill in each field that may be queried, even when
    // it has nothing to say.
    auto v = full.find(std::string(sub.name));
    if (v == full.end()) {
      return Error::New("Cannot query field \"" + std::string(sub.name) + "\" on type \"" +
                        std::string(typeName) + "\".");
    }
    // The lookup goes by the real name and the output by the alias: "v: version" reads "version"
    // and writes "v".
    out[std::string(sub.aliasOrName())] = *v;
  }
  return out;
}

// Returns the path as a copy but sets `query` to a view into `target`, which must outlive it.
// "/o/a?b=1" gives "/o/a" and "b=1"; without a "?" the query is empty.
std::string splitQuery(std::string_view target, std::string_view& query) {
  const size_t q = target.find('?');
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return std::string(target.substr(0, q));
}

// Parameters of a signed URL's query: "count=N&expires=E&signature=S" (count
// only on upload URLs). The signature covers everything before "&signature=".
struct SignedQuery {
  std::string_view signedPart;
  std::string_view signature;
  int64_t expires = 0;
  std::optional<int64_t> count;
};

// Accepts only "expires" and "count", each at most once and with an integer value; another key, a
// repeat, a negative count or a missing expires makes the whole query invalid.
// "count=5&expires=1600&signature=ab" gives count 5, expires 1600, signature "ab" and signed part
// "count=5&expires=1600". The views point into `query`. Nothing is verified here; checkSignature
// does that.
std::optional<SignedQuery> parseSignedQuery(std::string_view query) {
  SignedQuery q;
  // The search from the end takes the last marker. The 11 used below is the marker's length, with
  // "&" and "=" included.
  const size_t s = query.rfind("&signature=");
  if (s == std::string_view::npos) return std::nullopt;
  q.signedPart = query.substr(0, s);
  q.signature = query.substr(s + 11);
  bool haveExpires = false;
  size_t start = 0;
  while (start <= q.signedPart.size()) {
    size_t end = q.signedPart.find('&', start);
    if (end == std::string_view::npos) end = q.signedPart.size();
    std::string_view kv = q.signedPart.substr(start, end - start);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    int64_t n = 0;
    if (!parseInt64(kv.substr(eq + 1), n)) return std::nullopt;
    if (kv.substr(0, eq) == "expires" && !haveExpires) {
      q.expires = n;
      haveExpires = true;
    } else if (kv.substr(0, eq) == "count" && !q.count && n >= 0) {
      q.count = n;
    } else {
      return std::nullopt;
    }
    start = end + 1;
  }
  if (!haveExpires) return std::nullopt;
  return q;
}

// The parts of an upload object path: query-data/SERVICE/INSTANCE/NAME.parquet.gz.
struct UploadPath {
  int64_t serviceId = 0;
  int64_t instanceId = 0;
};

// Takes the form that queryData produces: two int64 parts and a name of 32 + 11 = 43 characters,
// hex digits and then the extension. startUpload and putObject go on to use the path as a file
// name under dataDir, so this strictness is what keeps ".." and further directories out of it.
std::optional<UploadPath> parseUploadPath(std::string_view path) {
  auto parts = splitPath(path);  // "", "o", "query-data", svc, inst, name
  if (parts.size() != 6 || parts[1] != "o" || parts[2] != "query-data") return std::nullopt;
  UploadPath p;
  if (!parseInt64(parts[3], p.serviceId) || !parseInt64(parts[4], p.instanceId)) {
    return std::nullopt;
  }
  std::string_view name = parts[5];
  constexpr std::string_view ext = ".parquet.gz";
  if (name.size() != 32 + ext.size() || !name.ends_with(ext) || !isHex(name.substr(0, 32))) {
    return std::nullopt;
  }
  return p;
}

// The count an upload declares: its x-goog-meta-count header, else the count
// its (already verified) signed URL carries, else 0; nullopt when the header
// is not a count.
std::optional<int64_t> declaredCount(const HttpRequest& request) {
  if (auto h = request.Header("x-goog-meta-count")) {
    int64_t n = 0;
    if (!parseInt64(*h, n) || n < 0) return std::nullopt;
    return n;
  }
  std::string_view query;
  splitQuery(request.target, query);
  auto q = parseSignedQuery(query);
  return q ? q->count.value_or(0) : 0;
}

}  // namespace

// What agentField hands back to graphql(). An empty `error` means success, so a failure must carry
// some text.
struct Core::FieldResult {
  Json value;
  std::string error;
};

// Compares names exactly and returns the first match. The lookups here ask in lower case, so the
// request has to hold its header names in lower case. The returned view points into the request.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Members are initialised in the order the class declares them, so secret_ must stand before
// urlKey_, which is derived from it. The label gives URL signing a key of its own, apart from the
// secret that verifies tokens. A schema file that cannot be read is logged and leaves schemaSDL_
// empty; construction goes on.
Core::Core(Options options, std::string secret, std::string baseURL)
    : options_(std::move(options)),
      secret_(std::move(secret)),
      urlKey_(HmacSha256(secret_, "signed urls")),
      baseURL_(std::move(baseURL)) {
  if (!options_.schemaPath.empty()) {
    bool missing = false;
    auto sdl = readFileBounded(options_.schemaPath, kMaxPolicyBytes, missing);
    if (sdl) {
      schemaSDL_ = std::move(*sdl);
    } else {
      Log("devplane: schema file not read: " + sdl.error().Text());
    }
  }
}

// Seconds since the Unix epoch, or whatever the injected clock says. URL expiry, session age and
// the recorded times go through it, so replacing one clock moves them together.
int64_t Core::now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// CheckPolicy and storeObject log while holding mu_, so an injected log function must not call
// back into a Core method that locks it.
void Core::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  // Static, so that all Core objects in the process share it and their lines do not mix on
  // std::cerr.
  static std::mutex logMu;
  std::lock_guard lock(logMu);
  std::cerr << line << '\n';
}

// Goes by method and target alone, so the limit can be known before the body is read. A POST that
// opens a resumable upload gets kMaxOtherBody, since startUpload works from the headers and path.
size_t Core::BodyLimit(std::string_view method, std::string_view target) {
  std::string_view query;
  const std::string path = splitQuery(target, query);
  if (method == "POST" && (path == "/agent/query" || path == "/query")) return kMaxGraphQLBody;
  if (method == "PUT" && (path.starts_with("/o/") || path.starts_with("/upload/"))) {
    return kMaxObjectRequestBody;
  }
  return kMaxOtherBody;
}

// Returns nothing on each kind of failure, without saying which. The scheme matches in upper or
// lower case and extra spaces are skipped: "BEARER  abc" gives "abc". The Caller keeps the token
// text because its digest later links a connection to an instance.
std::optional<Caller> Core::Authenticate(std::optional<std::string_view> authorization) const {
  if (!authorization) return std::nullopt;
  std::string_view h = *authorization;
  if (h.size() < 7 || lower(h.substr(0, 7)) != "bearer ") return std::nullopt;
  std::string_view token = h.substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (token.empty() || token.size() > 16384) return std::nullopt;
  jwtlib::ParseOptions po;
  // Hands the injected clock to the token library, so tokens and signed URLs are judged by the
  // same time.
  if (options_.now) po.now = std::chrono::system_clock::time_point(std::chrono::seconds(now()));
  auto parsed = jwtlib::Parse(token, secret_, po);
  // The algorithm is checked by name as well: a token that parses but declares a method other than
  // HS256 is refused.
  if (!parsed.ok() || !parsed.token || parsed.token->Method != "HS256") return std::nullopt;
  auto claims = jwtlib::ClaimsFromJSON(parsed.token->Claims);
  if (!claims) return std::nullopt;
  return Caller{std::string(token), std::move(*claims)};
}

// GraphQL paths authenticate inside graphql(), which answers in GraphQL's error form, while object
// paths answer in XML. Under /o/ the order is token, then signature, then ownership in the called
// method. Exceptions end here as a 500 whose detail goes to the log only.
HttpReply Core::Handle(const HttpRequest& request) {
  try {
    std::string_view query;
    const std::string path = splitQuery(request.target, query);
    if (path == "/agent/query" || path == "/query") {
      if (request.method != "POST") {
        return graphqlError(405, "this endpoint takes GraphQL requests by POST");
      }
      return graphql(request, path == "/agent/query");
    }
    if (path == "/devplane/state") {
      if (request.method != "GET") return graphqlError(405, "use GET");
      return state(request);
    }
    const bool object = path.starts_with("/o/");
    const bool upload = path.starts_with("/upload/");
    if (!object && !upload) return storeError(404, "NotFound", "No such endpoint.");
    auto caller = Authenticate(request.Header("authorization"));
    if (!caller) {
      return storeError(401, "AuthenticationRequired",
                        "A valid service token is required as a bearer token.");
    }
    if (upload) {
      if (request.method != "PUT") return storeError(405, "MethodNotAllowed", "Use PUT.");
      // 8 is the length of "/upload/"; the rest is the session id. This URL carries no signature:
      // putChunk looks up the id and requires a token of the service that opened the session.
      return putChunk(request, *caller, std::string_view(path).substr(8));
    }
    if (request.method == "GET" && path.starts_with("/o/service-configs/")) {
      if (auto refused = checkSignature("GET", path, query)) return *refused;
      return getConfig(request, *caller, path);
    }
    if (path.starts_with("/o/query-data/") &&
        (request.method == "POST" || request.method == "PUT")) {
      // queryData signs its URLs for PUT, so the POST that starts a resumable upload with the same
      // URL is verified as PUT too; checking it as POST would refuse it.
      if (auto refused = checkSignature("PUT", path, query)) return *refused;
      if (request.method == "POST") return startUpload(request, *caller, path);
      return putObject(request, *caller, path);
    }
    return storeError(404, "NoSuchKey", "The specified key does not exist.");
  } catch (const std::exception& e) {
    Log(std::string("devplane: request failed: ") + e.what());
    return graphqlError(500, "internal error");
  }
}

// Returns the reply that refuses the upgrade, or nullopt to let it go ahead. A missing
// authorization header is allowed and leaves `caller` as it was, because connection_init may still
// bring the token; a header that is present but fails is refused at once.
std::optional<HttpReply> Core::CheckUpgrade(const HttpRequest& request,
                                            std::optional<Caller>& caller) {
  std::string_view query;
  if (splitQuery(request.target, query) != "/agent/query") {
    return storeError(404, "NotFound", "No such endpoint.");
  }
  auto h = request.Header("authorization");
  if (h) {
    caller = Authenticate(h);
    if (!caller) return unauthorized();
  }
  return std::nullopt;
}

// ---- GraphQL services ----

HttpReply Core::graphql(const HttpRequest& request, bool agent) {
  auto caller = Authenticate(request.Header("authorization"));
  if (!caller) return unauthorized();
  auto parsed = parseRequest(request.body);
  if (!parsed) return graphqlError(400, parsed.error().Text());
  const ParsedRequest& req = **parsed;
  const auto opType = req.op->operationType;
  const bool mutation = opType == gql::ast::OperationType::Mutation;
  if (opType == gql::ast::OperationType::Subscription) {
    return graphqlError(400, "subscriptions are served over a websocket on /agent/query");
  }
  const std::string rootType = mutation ? "Mutation" : "Query";

  // Root fields run one after another and fail on their own: a failed one becomes null in `data`
  // with an entry in `errors`, the others keep their results, and the status stays 200. The 400
  // and 401 replies above are for faults of the request as a whole.
  Json data = Json::object();
  Json errors = Json::array();
  const auto& set = req.doc.selectionSets[req.op->selectionSet];
  for (auto it = req.doc.begin(set.selections); it != req.doc.end(set.selections); ++it) {
    const auto& sel = req.doc.selections[*it];
    if (sel.kind != gql::ast::SelectionKind::Field) {
      errors.push_back({{"message", "fragments are not supported by this service"}});
      continue;
    }
    const auto& field = req.doc.fields[sel.ref];
    const std::string key(field.aliasOrName());
    if (field.name == "__typename") {
      data[key] = rootType;
      continue;
    }
    auto fail = [&](const std::string& message) {
      data[key] = nullptr;
      errors.push_back({{"message", message}, {"path", Json::array({key})}});
    };
    auto args = arguments(req, field);
    if (!args) {
      fail(args.error().Text());
      continue;
    }
    Json full;
    std::string typeName;
    const std::string name(field.name);
    // /agent/query serves the three mutations and /query the two queries, so a name used on the
    // other endpoint, or in the wrong kind of operation, is reported as an unknown field.
    const bool known = agent
                           ? (mutation && (name == "sidecarUpdate" || name == "sidecarAddSchema" ||
                                           name == "sidecarInstanceReportError"))
                           : (!mutation && (name == "config" || name == "queryData"));
    if (!known) {
      fail("Cannot query field \"" + name + "\" on type \"" + rootType + "\".");
      continue;
    }
    FieldResult r = agentField(*caller, name, &*args);
    if (!r.error.empty()) {
      fail(r.error);
      continue;
    }
    // Needs an entry for each name that `known` lets through: at() throws for one left out, and
    // Handle would turn that into a 500 after the field has already run.
    static const std::map<std::string, std::string> types = {
        {"sidecarUpdate", "SidecarUpdate"},
        {"sidecarAddSchema", "SidecarSchema"},
        {"sidecarInstanceReportError", "Boolean"},
        {"config", "SignedURL"},
        {"queryData", "SignedURL"}};
    auto projected = project(req, field, r.value, types.at(name));
    if (!projected) {
      fail(projected.error().Text());
      continue;
    }
    data[key] = std::move(*projected);
  }
  Json doc = Json::object();
  doc["data"] = std::move(data);
  // GraphQL wants "errors" left out of the response when there are none, not sent as an empty
  // list.
  if (!errors.empty()) doc["errors"] = std::move(errors);
  return jsonReply(200, json::Marshal(doc));
}

// Runs one field for the service that the token names, not for one named in an argument. `argsPtr`
// must point to a Json object, since the cast cannot check it. Arguments are validated before mu_
// is taken, so a refused call leaves the shared state as it was.
Core::FieldResult Core::agentField(const Caller& caller, std::string_view name,
                                   const void* argsPtr) {
  const Json& args = *static_cast<const Json*>(argsPtr);
  const int64_t service = caller.claims.UserID;
  FieldResult r;
  auto failWith = [&](const Error& e) {
    r.error = e.Text();
    return r;
  };
  if (name == "sidecarUpdate") {
    auto version = int64Arg(args, "version", true);
    if (!version) return failWith(version.error());
    auto uuidText = stringArg(args, "instanceUUID");
    if (!uuidText) return failWith(uuidText.error());
    const std::string uuid = canonicalUUID(*uuidText);
    if (uuid.empty()) return failWith(Error::New("Argument \"instanceUUID\" must be a UUID."));
    int64_t stats[4] = {0, 0, 0, 0};
    auto st = args.find("stats");
    const bool haveStats = st != args.end() && !st->is_null();
    // The stats are optional as a whole; once given, a missing or null member counts as 0.
    if (haveStats) {
      if (!st->is_object()) return failWith(Error::New("Argument \"stats\" must be an object."));
      const char* names[4] = {"total", "error", "blocked", "modified"};
      for (int i = 0; i < 4; ++i) {
        auto n = int64Arg(*st, names[i], false);
        if (!n) return failWith(n.error());
        stats[i] = *n;
      }
    }
    std::lock_guard lock(mu_);
    // The key is the canonical UUID, so upper and lower case spellings share one record. First
    // contact assigns the id and later calls keep it; the size limit applies to new UUIDs only.
    auto it = instances_.find(uuid);
    if (it == instances_.end()) {
      if (instances_.size() >= kMaxInstances) {
        return failWith(Error::New("too many instances"));
      }
      Instance inst;
      inst.uuid = uuid;
      inst.id = nextInstanceId_++;
      inst.serviceId = service;
      it = instances_.emplace(uuid, std::move(inst)).first;
    } else if (it->second.serviceId != service) {
      return failWith(Error::New("the instance belongs to another service"));
    }
    Instance& inst = it->second;
    // Refreshed on each call, so InstanceIdFor matches an instance by the token it used last;
    // after a change of token the old one no longer leads here.
    inst.tokenDigest = Sha256(caller.token);
    inst.lastVersion = *version;
    // The figures replace the stored ones and are not added up; a call without stats keeps the
    // previous figures.
    if (haveStats) {
      inst.total = stats[0];
      inst.error = stats[1];
      inst.blocked = stats[2];
      inst.modified = stats[3];
    }
    inst.lastSeen = now();
    // Answers with the policy version now in force, not the one the instance sent, so the instance
    // can see that it is behind.
    r.value = {{"version", version_}, {"instanceId", inst.id}};
    return r;
  }
  if (name == "sidecarAddSchema") {
    auto text = stringArg(args, "schemaStr");
    if (!text) return failWith(text.error());
    // Within a service the hash identifies a schema: sending the same text again returns the
    // stored id and version and adds no record.
    const std::string hash = Hex(Sha256(*text));
    std::lock_guard lock(mu_);
    int32_t version = 0;
    for (const auto& s : schemas_) {
      if (s.serviceId != service) continue;
      // Finds the highest version kept for this service: with 1 and 2 stored, a new text becomes
      // 3. Records of other services do not count.
      version = std::max(version, s.version);
      if (s.hash == hash) {
        r.value = {{"id", s.id}, {"hash", s.hash}, {"version", s.version}};
        return r;
      }
    }
    // Drops the oldest record, whichever service it belongs to. The version was worked out before
    // this, so it still rises when the dropped record held the highest.
    if (schemas_.size() >= kMaxSchemas) schemas_.pop_front();
    Schema s{service, nextSchemaId_++, version + 1, hash, std::move(*text), now()};
    // Must come before the move on the next line, which takes the strings out of `s`.
    r.value = {{"id", s.id}, {"hash", s.hash}, {"version", s.version}};
    schemas_.push_back(std::move(s));
    return r;
  }
  if (name == "sidecarInstanceReportError") {
    auto uuidText = stringArg(args, "instanceUUID");
    if (!uuidText) return failWith(uuidText.error());
    const std::string uuid = canonicalUUID(*uuidText);
    if (uuid.empty()) return failWith(Error::New("Argument \"instanceUUID\" must be a UUID."));
    auto report = args.find("report");
    if (report == args.end() || !report->is_object()) {
      return failWith(Error::New("Argument \"report\" must be an object."));
    }
    auto text = stringArg(*report, "error");
    if (!text) return failWith(text.error());
    if (text->size() > kMaxErrorText) text->resize(kMaxErrorText);
    std::lock_guard lock(mu_);
    if (errors_.size() >= kMaxErrorReports) errors_.pop_front();
    // A report from a UUID that has not registered is still kept, with 0 as its instance id.
    auto inst = instances_.find(uuid);
    errors_.push_back(
        {uuid, inst == instances_.end() ? 0 : inst->second.id, service, std::move(*text), now()});
    r.value = true;
    return r;
  }
  if (name == "config") {
    {
      std::lock_guard lock(mu_);
      // Until a first policy is accepted there is nothing to serve, so no URL is given out;
      // getConfig answers 404 in the same state.
      if (!policyLoaded_) return failWith(Error::New("storage: object doesn't exist"));
    }
    // The service id in the name is what getConfig compares with the token. The content behind it
    // is the one policy shared by all services.
    const std::string object = "service-configs/" + std::to_string(service) + ".json";
    r.value = {{"Url", signedURL("GET", "/o/" + object)}, {"Label", object}};
    return r;
  }
  if (name == "queryData") {
    auto instance = int64Arg(args, "instanceID", true);
    if (!instance) return failWith(instance.error());
    auto stat = args.find("stat");
    if (stat == args.end() || !stat->is_object()) {
      return failWith(Error::New("Argument \"stat\" must be an object."));
    }
    auto count = int64Arg(*stat, "count", true);
    if (!count) return failWith(count.error());
    if (*count < 0) return failWith(Error::New("the count must not be negative"));
    // RandomHex(16) gives the 32 hex digits that parseUploadPath demands, so the two must change
    // together.
    const std::string object = "query-data/" + std::to_string(service) + "/" +
                               std::to_string(*instance) + "/" + RandomHex(16) + ".parquet.gz";
    // The count becomes part of the signed query and cannot be altered without breaking the
    // signature. declaredCount falls back on it when the upload has no count header.
    r.value = {{"Url", signedURL("PUT", "/o/" + object + "?count=" + std::to_string(*count))},
               {"Label", object}};
    return r;
  }
  r.error = "unknown field";
  return r;
}

// Signs method, path and query, joined by newlines. For "PUT", "/o/x?count=5", a clock at 1000 and
// a lifetime of 600, the signed lines are "PUT", "/o/x" and "count=5&expires=1600". baseURL_ is
// not signed, so checkSignature can rebuild the text from the path and query it receives.
std::string Core::signedURL(std::string_view method, const std::string& pathAndQuery) const {
  std::string_view query;
  const std::string path = splitQuery(pathAndQuery, query);
  std::string q(query);
  if (!q.empty()) q += "&";
  q += "expires=" + std::to_string(now() + options_.urlLifetime.count());
  const std::string toSign = std::string(method) + "\n" + path + "\n" + q;
  return baseURL_ + path + "?" + q + "&signature=" + Hex(HmacSha256(urlKey_, toSign));
}

// Returns a refusal, or nullopt when the URL holds. The text is rebuilt exactly as signedURL lays
// it out, so a change to one needs the same change in the other.
std::optional<HttpReply> Core::checkSignature(std::string_view method, std::string_view path,
                                              std::string_view query) const {
  auto q = parseSignedQuery(query);
  if (!q) return storeError(403, "AccessDenied", "The URL is not a signed URL of this store.");
  const std::string toSign =
      std::string(method) + "\n" + std::string(path) + "\n" + std::string(q->signedPart);
  // Compared in constant time, so the time taken does not tell how many leading characters were
  // right.
  if (!ConstantTimeEqual(Hex(HmacSha256(urlKey_, toSign)), q->signature)) {
    return storeError(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you "
                      "provided.");
  }
  // Expiry is tested after the signature, so the number compared is one that was signed. The URL
  // still works in the second that equals `expires`.
  if (now() > q->expires) {
    return storeError(400, "ExpiredToken", "The provided token has expired.");
  }
  return std::nullopt;
}

// ---- object store ----

HttpReply Core::getConfig(const HttpRequest& request, const Caller& caller, std::string_view path) {
  // The path must name the token's own service, "/o/service-configs/7.json" for UserID 7. Without
  // this test a signed URL would also work for a token of a different service.
  if (path != "/o/service-configs/" + std::to_string(caller.claims.UserID) + ".json") {
    return storeError(403, "AccessDenied", "The object belongs to another service.");
  }
  // A token that carries an encryption key makes all three headers mandatory; without one they are
  // ignored. The key is only compared, and the policy goes out as the text it is kept in.
  if (!caller.claims.EncryptionKey.empty()) {
    auto alg = request.Header("x-goog-encryption-algorithm");
    auto key = request.Header("x-goog-encryption-key");
    auto sha = request.Header("x-goog-encryption-key-sha256");
    if (!alg || !key || !sha) {
      return storeError(400, "ResourceIsEncryptedWithCustomerEncryptionKey",
                        "The target object is encrypted by a customer-supplied encryption key.");
    }
    if (*alg != "AES256") {
      return storeError(400, "InvalidArgument", "The encryption algorithm must be AES256.");
    }
    auto raw = Base64Decode(*key);
    if (!raw || raw->size() != 32) {
      return storeError(400, "InvalidArgument",
                        "The encryption key must be the base64 text of a 256-bit key.");
    }
    // Tests whether the two headers agree before asking whether the key is the right one, so a
    // damaged key gives 400 and a wrong one 403.
    if (!ConstantTimeEqual(Base64(Sha256(*raw)), *sha)) {
      return storeError(400, "InvalidArgument",
                        "The SHA-256 hash of the encryption key does not match the key.");
    }
    auto expected = Base64Decode(caller.claims.EncryptionKey);
    if (!expected || !ConstantTimeEqual(*expected, *raw)) {
      return storeError(403, "InvalidEncryptionKey", "The provided encryption key is incorrect.");
    }
  }
  std::lock_guard lock(mu_);
  if (!policyLoaded_) return storeError(404, "NoSuchKey", "The specified key does not exist.");
  HttpReply r = jsonReply(200, policyServed_);
  // Overwrites the value jsonReply set; index 0 exists because Content-Type is the one header it
  // adds.
  r.headers[0].second = "application/json";
  return r;
}

// Puts an upload under its final name, from `body` when `tempFile` is empty and otherwise by
// moving that file, then writes metadata beside it and lists it. It locks mu_ itself, so callers
// must not hold it.
Status Core::storeObject(const std::string& object, int64_t serviceId, int64_t instanceId,
                         int64_t count, const std::string& tempFile, std::string_view body) {
  const fs::path target = fs::path(options_.dataDir) / object;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error::New("create " + target.parent_path().string() + ": " + ec.message());
  if (tempFile.empty()) {
    // Writing under a temporary name and then renaming means that a reader of the final name does
    // not find a half-written object.
    const fs::path tmp = target.string() + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    // Tested after close(), which flushes, so errors that appear only when the buffer is written
    // out are caught too.
    if (!out) return Error::New("write " + tmp.string() + " failed");
    fs::rename(tmp, target, ec);
  } else {
    // A rename cannot cross file systems; the part files sit in .sessions under the same dataDir
    // as the target.
    fs::rename(tempFile, target, ec);
  }
  if (ec) return Error::New("store " + target.string() + ": " + ec.message());
  const int64_t size = static_cast<int64_t>(fs::file_size(target, ec));
  Json meta = {
      {"count", count}, {"size", size}, {"serviceId", serviceId}, {"instanceId", instanceId}};
  {
    // The suffix is added to the full object name, so "N.parquet.gz" gets "N.parquet.gz.json".
    std::ofstream m(target.string() + ".json", std::ios::trunc);
    m << json::Marshal(meta) << "\n";
  }
  std::lock_guard lock(mu_);
  // Trims only the list in memory; the files of the dropped entry stay on disk.
  if (uploads_.size() >= kMaxUploadsListed) uploads_.pop_front();
  uploads_.push_back({object, serviceId, instanceId, count, size, now()});
  Log("devplane: stored " + object + " (" + std::to_string(count) + " rows, " +
      std::to_string(size) + " bytes)");
  return {};
}

// Opens a session and answers 201 with its URL in Location; the bytes come later through putChunk.
// Service, instance and count are settled here, so the chunks need not repeat them.
HttpReply Core::startUpload(const HttpRequest& request, const Caller& caller,
                            std::string_view path) {
  auto up = parseUploadPath(path);
  if (!up) return storeError(400, "InvalidArgument", "Not an upload object.");
  if (up->serviceId != caller.claims.UserID) {
    return storeError(403, "AccessDenied", "The object belongs to another service.");
  }
  auto resumable = request.Header("x-goog-resumable");
  if (!resumable || lower(*resumable) != "start") {
    return storeError(400, "InvalidArgument",
                      "A POST to a signed upload URL must carry X-Goog-Resumable: start.");
  }
  auto count = declaredCount(request);
  if (!count) return storeError(400, "InvalidArgument", "x-goog-meta-count must be a count.");
  Session s;
  // 3 is the length of "/o/"; what remains is the object's path under dataDir.
  s.object = std::string(path.substr(3));
  s.serviceId = up->serviceId;
  s.instanceId = up->instanceId;
  s.count = *count;
  s.created = now();
  const std::string id = RandomHex(32);
  std::lock_guard lock(mu_);
  // Sessions leave the table in this sweep, finished ones included. It runs ahead of the limit
  // test, so expired sessions do not keep a new one out.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (s.created - it->second.created > kSessionLifetime) {
      std::error_code ec;
      // The part file of a stored upload was renamed away; removing a file that does not exist is
      // not an error.
      fs::remove(fs::path(options_.dataDir) / ".sessions" / (it->first + ".part"), ec);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  if (sessions_.size() >= kMaxSessions) {
    return storeError(429, "TooManyRequests", "Too many open upload sessions.");
  }
  sessions_.emplace(id, std::move(s));
  HttpReply r;
  r.status = 201;
  r.headers.emplace_back("Location", baseURL_ + "/upload/" + id);
  return r;
}

// The one-request form of an upload: the same ownership and count rules as startUpload, but the
// body is stored at once and no session is made.
HttpReply Core::putObject(const HttpRequest& request, const Caller& caller, std::string_view path) {
  auto up = parseUploadPath(path);
  if (!up) return storeError(400, "InvalidArgument", "Not an upload object.");
  if (up->serviceId != caller.claims.UserID) {
    return storeError(403, "AccessDenied", "The object belongs to another service.");
  }
  auto count = declaredCount(request);
  if (!count) return storeError(400, "InvalidArgument", "x-goog-meta-count must be a count.");
  auto st = storeObject(std::string(path.substr(3)), up->serviceId, up->instanceId, *count, "",
                        request.body);
  if (!st) {
    Log("devplane: upload failed: " + st.error().Text());
    return storeError(500, "InternalError", "The object could not be stored.");
  }
  return HttpReply{200, {}, {}};
}

// Checks the range of one PUT, appends its body to the part file and, when the last byte is in,
// hands the file to storeObject. An incomplete upload is answered with 308. With 100 of 300 bytes
// stored, "bytes 100-199/300" needs a body of 100 bytes, moves received to 200 and answers
// "bytes=0-199"; "bytes 200-299/300" then completes it.
HttpReply Core::putChunk(const HttpRequest& request, const Caller& caller, std::string_view id) {
  // The id becomes part of a file name below, so its form is checked first: 64 hex digits, as
  // RandomHex(32) makes them in startUpload.
  if (id.size() != 64 || !isHex(id)) {
    return storeError(404, "NoSuchUpload", "The upload session does not exist.");
  }
  // Held while the chunk is written, so two PUTs for one session cannot both append at the same
  // offset, and the sweep in startUpload cannot erase the session that `s` refers to.
  std::unique_lock lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) {
    return storeError(404, "NoSuchUpload", "The upload session does not exist.");
  }
  Session& s = it->second;
  if (s.serviceId != caller.claims.UserID) {
    return storeError(403, "AccessDenied", "The upload belongs to another service.");
  }
  if (s.done) return HttpReply{200, {}, {}};
  auto badRange = [] {
    return storeError(400, "InvalidArgument", "The Content-Range header is not valid here.");
  };
  // "bytes FIRST-LAST/TOTAL", "bytes */TOTAL", "bytes FIRST-LAST/*"; a PUT
  // without it carries the whole object.
  int64_t first = -1, last = -1, total = -1;
  auto range = request.Header("content-range");
  const int64_t size = static_cast<int64_t>(request.body.size());
  if (!range) {
    if (s.received != 0) return badRange();
    // An empty body gives first 0, last -1 and total 0, which passes the checks below and
    // completes as an empty object.
    first = 0;
    last = size - 1;
    total = size;
  } else {
    std::string_view r = *range;
    if (!r.starts_with("bytes ")) return badRange();
    r.remove_prefix(6);
    const size_t slash = r.find('/');
    if (slash == std::string_view::npos) return badRange();
    std::string_view span = r.substr(0, slash), tot = r.substr(slash + 1);
    // A "*" leaves total at -1, which stands for "not stated" in the tests below.
    if (tot != "*" && (!parseInt64(tot, total) || total < 0)) return badRange();
    if (span != "*") {
      const size_t dash = span.find('-');
      if (dash == std::string_view::npos || !parseInt64(span.substr(0, dash), first) ||
          !parseInt64(span.substr(dash + 1), last) || first < 0 || last < first) {
        return badRange();
      }
    } else if (size != 0 || total < 0) {
      return badRange();
    }
  }
  if (total > kMaxObjectBytes) {
    return storeError(413, "EntityTooLarge", "The object is larger than this store accepts.");
  }
  // Once a PUT has stated the total, later ones may leave it open but not change it.
  if (total >= 0 && s.total >= 0 && total != s.total) return badRange();
  if (first >= 0) {
    // Chunks come in order: each starts where the stored prefix ends.
    if (first != s.received || last - first + 1 != size || (total >= 0 && last >= total)) {
      return badRange();
    }
    // Needed for chunks with an open total, which pass the earlier test because total is still -1.
    if (last + 1 > kMaxObjectBytes) {
      return storeError(413, "EntityTooLarge", "The object is larger than this store accepts.");
    }
    const fs::path dir = fs::path(options_.dataDir) / ".sessions";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // If the directory could not be created, the stream fails to open and the test on `out` below
    // reports it.
    std::ofstream out(dir / (std::string(id) + ".part"), std::ios::binary | std::ios::app);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    out.close();
    if (!out) return storeError(500, "InternalError", "The chunk could not be stored.");
    // Moves on only after the file was written and closed without error; the order check and the
    // Range header both go by this number.
    s.received = last + 1;
  }
  if (total >= 0) s.total = total;
  if (s.total >= 0 && s.received == s.total) {
    s.done = true;
    // Copied because `s` must not be used after the unlock, when the sweep in startUpload may
    // erase it. The unlock itself is needed since storeObject locks mu_.
    const Session done = s;
    const std::string part =
        (fs::path(options_.dataDir) / ".sessions" / (std::string(id) + ".part")).string();
    lock.unlock();
    if (done.total == 0) {
      std::ofstream touch(part, std::ios::binary | std::ios::app);
    }
    auto st = storeObject(done.object, done.serviceId, done.instanceId, done.count, part, {});
    if (!st) {
      Log("devplane: upload failed: " + st.error().Text());
      return storeError(500, "InternalError", "The object could not be stored.");
    }
    return HttpReply{200, {}, {}};
  }
  HttpReply r;
  r.status = 308;
  // Range names the last stored byte, counted from 0, so 200 bytes read "bytes=0-199". With
  // nothing stored there is no such byte and the header is left out.
  if (s.received > 0) r.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.received - 1));
  return r;
}

// ---- policy ----

bool Core::CheckPolicy() {
  // Taken before mu_ and held to the end, so checks do not overlap and listeners hear versions in
  // rising order. A listener must therefore not call CheckPolicy. The file is read before mu_ is
  // taken, so a slow disk does not hold up requests.
  std::lock_guard check(checkMu_);
  bool missing = false;
  auto raw = readFileBounded(options_.policyPath, kMaxPolicyBytes, missing);
  int64_t version = 0;
  {
    std::lock_guard lock(mu_);
    if (!raw) {
      // Logs a failed read once and then stays quiet until a read succeeds. policyRaw_ is kept
      // meanwhile, so a file that comes back unchanged does not raise the version.
      if (!policyMissingLogged_) {
        policyMissingLogged_ = true;
        Log("devplane: policy not read (" + raw.error().Text() + "); version " +
            std::to_string(version_) + " stays in force");
      }
      return false;
    }
    policyMissingLogged_ = false;
    // Compares with the last text read, even a refused one, so a bad file is decoded and logged
    // once per change. Going back from it to the accepted text counts as a change: version 3
    // becomes 4. policyRead_ lets an empty file through to the decoder on the first read, when
    // policyRaw_ is empty as well.
    if (policyRead_ && *raw == policyRaw_) return false;
    policyRead_ = true;
    policyRaw_ = *raw;
    auto config = controlplane::DecodeConfig(*raw);
    if (!config) {
      Log("devplane: policy " + options_.policyPath + " refused: " + config.error().Text() +
          "; version " + std::to_string(version_) + " stays in force");
      return false;
    }
    std::string served = *raw;
    // The schema file steps in only when the policy has no schema text of its own; otherwise the
    // policy file's bytes are served unchanged.
    if (!schemaSDL_.empty() && (!config->Service || config->Service->ConfigSchemaStr.empty())) {
      auto doc = json::ParseBounded(*raw, controlplane::kMaxConfigDepth);
      if (doc && doc->is_object()) {
        // operator[] adds a null "service" when the key is absent, and the next line turns a value
        // that is not an object into an empty one.
        Json& service = (*doc)["service"];
        if (!service.is_object()) service = Json::object();
        service["configSchemaStr"] = schemaSDL_;
        served = json::Marshal(*doc);
      }
    }
    // Reached only after the policy decoded, so a refused file leaves the served text and the
    // version in place.
    policyServed_ = std::move(served);
    policyLoaded_ = true;
    version = ++version_;
    Log("devplane: policy " + options_.policyPath + " loaded as version " +
        std::to_string(version));
  }
  // Copied under the lock and called without it, so a listener can call methods that lock mu_,
  // such as InstanceIdFor.
  std::vector<std::function<void(int64_t)>> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = versionListeners_;
  }
  for (auto& f : listeners) f(version);
  return true;
}

int64_t Core::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// A listener hears versions loaded after it is added and is not called with the present one.
// Nothing here removes it again, so what it captures must last as long as policy checks go on.
void Core::OnVersion(std::function<void(int64_t)> f) {
  std::lock_guard lock(mu_);
  versionListeners_.push_back(std::move(f));
}

// Sessions add 1 for a new subscription, take off 1 for a stop and give back the rest in their
// destructor. The notify wakes WaitSubscriptions to look at the new count.
void Core::SubscriptionCount(int delta) {
  std::lock_guard lock(mu_);
  subscriptions_ += delta;
  subscriptionsChanged_.notify_all();
}

// Waits for exactly `n`, not for at least `n`, and returns false on timeout. A count that reaches
// `n` and moves on before the waiter wakes can go unseen.
bool Core::WaitSubscriptions(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return subscriptionsChanged_.wait_for(lock, timeout, [&] { return subscriptions_ == n; });
}

// Returns 0 when no single instance can be named. A given UUID decides alone: if it is unknown or
// belongs to another service, the token is not tried. It is looked up as it stands, so it must be
// in canonical lower case. Without a UUID the token's digest decides, provided just one instance
// used that token last.
int64_t Core::InstanceIdFor(const Caller& caller, std::string_view instanceUUID) const {
  std::lock_guard lock(mu_);
  if (!instanceUUID.empty()) {
    auto it = instances_.find(std::string(instanceUUID));
    if (it != instances_.end() && it->second.serviceId == caller.claims.UserID) {
      return it->second.id;
    }
    return 0;
  }
  const std::string digest = Sha256(caller.token);
  int64_t found = 0;
  for (const auto& [uuid, inst] : instances_) {
    if (inst.tokenDigest != digest) continue;
    if (found != 0) return 0;  // several instances share the token
    found = inst.id;
  }
  return found;
}

std::string Core::State() const {
  // One lock covers the whole snapshot, so its parts belong to the same moment.
  std::lock_guard lock(mu_);
  Json s = Json::object();
  s["version"] = version_;
  // The digest is of the text served, which differs from the policy file when the schema was
  // filled in.
  s["policy"] = {{"path", options_.policyPath},
                 {"loaded", policyLoaded_},
                 {"sha256", policyLoaded_ ? Hex(Sha256(policyServed_)) : ""}};
  Json instances = Json::array();
  for (const auto& [uuid, i] : instances_) {
    instances.push_back({{"uuid", uuid},
                         {"id", i.id},
                         {"serviceId", i.serviceId},
                         {"lastVersion", i.lastVersion},
                         {"lastSeen", i.lastSeen},
                         {"stats",
                          {{"total", i.total},
                           {"error", i.error},
                           {"blocked", i.blocked},
                           {"modified", i.modified}}}});
  }
  s["instances"] = std::move(instances);
  // The member lists beside the records in core.h name the keys.
  s["schemas"] = schemas_;
  s["errors"] = errors_;
  s["uploads"] = uploads_;
  s["subscriptions"] = subscriptions_;
  s["uploadSessions"] = sessions_.size();
  return json::MarshalIndent(s);
}

HttpReply Core::state(const HttpRequest& request) {
  if (!Authenticate(request.Header("authorization"))) return unauthorized();
  return jsonReply(200, State());
}

// ---- graphql-ws ----

GqlWsSession::GqlWsSession(Core& core, std::optional<Caller> caller)
    : core_(core), caller_(std::move(caller)) {}

// Gives back the subscriptions still open, so the count in Core stays right when a connection
// drops without stop messages.
GqlWsSession::~GqlWsSession() {
  if (!subscriptions_.empty()) core_.SubscriptionCount(-static_cast<int>(subscriptions_.size()));
}

std::string GqlWsSession::KeepAlive() { return R"({"type":"ka"})"; }

namespace {

// A null pointer leaves the member out altogether, which is not the same as sending it as null.
std::string wsMessage(std::string_view type, const std::string* id, const Json* payload) {
  Json m = {{"type", type}};
  if (id != nullptr) m["id"] = *id;
  if (payload != nullptr) m["payload"] = *payload;
  return json::Marshal(m);
}

std::string wsError(const std::string* id, std::string_view message) {
  Json payload = {{"data", nullptr}, {"errors", Json::array({Json{{"message", message}}})}};
  return wsMessage("error", id, &payload);
}

}  // namespace

// Takes one client message and returns what to send and whether to close; nothing is sent from
// here. connection_init has to succeed first, then start and stop manage the subscriptions. A
// successful start gets no reply of its own, since the data messages come from OnVersion.
GqlWsSession::Output GqlWsSession::OnMessage(std::string_view text) {
  Output out;
  auto msg = json::ParseBounded(text, kMaxJsonDepth);
  if (!msg || !msg->is_object() || !msg->contains("type") || !(*msg)["type"].is_string()) {
    out.messages.push_back(wsError(nullptr, "invalid message"));
    return out;
  }
  const std::string type = (*msg)["type"].get<std::string>();
  std::optional<std::string> id;
  if (auto it = msg->find("id"); it != msg->end() && it->is_string()) id = it->get<std::string>();
  const Json payload = msg->contains("payload") ? (*msg)["payload"] : Json(nullptr);

  if (type == "connection_init") {
    if (payload.is_object()) {
      // JSON keys are case-sensitive, so both spellings are tried. A token that fails clears
      // caller_, which also cancels a caller accepted at the upgrade and leads to the refusal
      // below; with no token in the payload that caller stands.
      for (const char* key : {"Authorization", "authorization"}) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) {
          caller_ = core_.Authenticate(it->get<std::string>());
          if (!caller_) break;
        }
      }
      auto uuid = payload.find("instance_uuid");
      if (uuid != payload.end() && uuid->is_string()) {
        // A malformed UUID gives empty text, and InstanceIdFor then goes by the token.
        instanceUUID_ = canonicalUUID(uuid->get<std::string>());
      }
    }
    if (!caller_) {
      Json p = {{"message", "unauthorized: a valid service token is required"}};
      out.messages.push_back(wsMessage("connection_error", nullptr, &p));
      out.close = true;
      // 1008 is the websocket close code for a policy violation.
      out.closeCode = 1008;
      return out;
    }
    out.messages.push_back(wsMessage("connection_ack", nullptr, nullptr));
    // A repeated init is acknowledged again but does not ask for a second keep-alive.
    if (!acked_) {
      acked_ = true;
      out.messages.push_back(KeepAlive());
      out.startKeepAlive = true;
    }
    return out;
  }
  if (type == "connection_terminate") {
    out.close = true;
    return out;
  }
  if (!acked_) {
    out.messages.push_back(wsError(id ? &*id : nullptr, "connection not initialised"));
    return out;
  }
  if (type == "stop") {
    // The shared count goes down only if the id was active; a stop for an unknown id is ignored
    // without a reply.
    if (id && subscriptions_.erase(*id) > 0) {
      core_.SubscriptionCount(-1);
      out.messages.push_back(wsMessage("complete", &*id, nullptr));
    }
    return out;
  }
  if (type != "start") {
    out.messages.push_back(wsError(id ? &*id : nullptr, "unknown message type"));
    return out;
  }
  if (!id || id->empty() || id->size() > 256) {
    out.messages.push_back(wsError(nullptr, "a start message needs an id"));
    return out;
  }
  if (!payload.is_object() || !payload.contains("query") || !payload["query"].is_string()) {
    out.messages.push_back(wsError(&*id, "a start message needs a query"));
    return out;
  }
  gql::ast::Document doc;
  gql::Report report;
  gql::ParseOptions po;
  po.maxDepth = kMaxQueryDepth;
  const std::string query = payload["query"].get<std::string>();
  if (!gql::ParseDocument(query, doc, report, po)) {
    out.messages.push_back(wsError(
        &*id, report.externalErrors.empty() ? "Syntax Error" : report.externalErrors[0].message));
    return out;
  }
  const gql::ast::OperationDefinition* op = nullptr;
  std::string opName;
  if (payload.contains("operationName") && payload["operationName"].is_string()) {
    opName = payload["operationName"].get<std::string>();
  }
  // Looks for the single matching operation. A second match sets op back to null, so two
  // operations without a name are refused below instead of the first one being run.
  for (const auto& o : doc.operations) {
    if (opName.empty() || o.name == opName) {
      if (op != nullptr) {
        op = nullptr;
        break;
      }
      op = &o;
    }
  }
  auto fail = [&](std::string_view message) {
    out.messages.push_back(wsError(&*id, message));
    return out;
  };
  if (op == nullptr || op->operationType != gql::ast::OperationType::Subscription) {
    return fail("the document must hold one subscription operation");
  }
  const auto& set = doc.selectionSets[op->selectionSet];
  // The count is tested first because at() with index 0 needs an entry to be there.
  if (set.selections.count != 1 ||
      doc.selections[doc.at(set.selections, 0)].kind != gql::ast::SelectionKind::Field) {
    return fail("a subscription selects exactly one field");
  }
  const auto& field = doc.fields[doc.selections[doc.at(set.selections, 0)].ref];
  if (field.name != "onSidecarUpdate") {
    return fail("Cannot query field \"" + std::string(field.name) + "\" on type \"Subscription\".");
  }
  if (field.selectionSet == gql::ast::kNone) {
    return fail("Field \"onSidecarUpdate\" must have a selection of subfields.");
  }
  Subscription sub;
  // Names are copied into strings, since `query` and `doc` end with this call while the
  // subscription lives on.
  sub.alias = std::string(field.aliasOrName());
  const auto& subSet = doc.selectionSets[field.selectionSet];
  for (auto it = doc.begin(subSet.selections); it != doc.end(subSet.selections); ++it) {
    const auto& sel = doc.selections[*it];
    if (sel.kind != gql::ast::SelectionKind::Field) {
      return fail("fragments are not supported by this service");
    }
    const auto& f = doc.fields[sel.ref];
    // These names must match the ones OnVersion fills in; one added only here would be accepted
    // and then be missing from the data without an error.
    if (f.name != "version" && f.name != "instanceId" && f.name != "__typename") {
      return fail("Cannot query field \"" + std::string(f.name) + "\" on type \"SidecarUpdate\".");
    }
    sub.fields.emplace_back(std::string(f.aliasOrName()), std::string(f.name));
  }
  // A start with an id already in use replaces that subscription's selection; the shared count and
  // the limit are not touched.
  auto existing = subscriptions_.find(*id);
  if (existing == subscriptions_.end()) {
    if (subscriptions_.size() >= kMaxSubscriptionsPerConnection) {
      return fail("too many subscriptions on this connection");
    }
    core_.SubscriptionCount(1);
    subscriptions_.emplace(*id, std::move(sub));
  } else {
    existing->second = std::move(sub);
  }
  return out;
}

std::vector<std::string> GqlWsSession::OnVersion(int64_t version) {
  std::vector<std::string> out;
  if (!acked_ || !caller_ || subscriptions_.empty()) return out;
  // Looked up for each version and not at start, so an instance that registers after subscribing
  // is still found. One lookup serves all subscriptions because it depends on the connection
  // alone.
  const int64_t instanceId = core_.InstanceIdFor(*caller_, instanceUUID_);
  for (const auto& [id, sub] : subscriptions_) {
    Json record = Json::object();
    for (const auto& [key, name] : sub.fields) {
      if (name == "version") record[key] = version;
      if (name == "instanceId") record[key] = instanceId;
      if (name == "__typename") record[key] = "SidecarUpdate";
    }
    // For "u: onSidecarUpdate { v: version }" and version 5 the payload is {"data":{"u":{"v":5}}}.
    Json payload = {{"data", {{sub.alias, std::move(record)}}}};
    out.push_back(wsMessage("data", &id, &payload));
  }
  return out;
}

}  // namespace tarvo::devplane
