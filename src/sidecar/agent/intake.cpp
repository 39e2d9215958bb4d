/*
 * Turns an incoming GraphQL request, from a JSON body or from URL parameters, into one common
 * form, and goes the other way by writing a printed operation back out as a JSON body. Both
 * readers report bad input through Result, while printing and hashing failures are thrown. The
 * hashing helpers work on the query text alone, and printers and digest contexts are kept per
 * thread, so calls on different threads share no mutable state.
 */
#include "sidecar/agent/intake.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "gql/astprinter/printer.h"
#include "gql/query/query_hash/query_hash.h"
#include "libs/json/json.h"
#include "libs/log/log.h"

namespace tarvo::sidecar {

namespace {

int32_t clampSize(size_t n) {
  // The comparison is made in size_t, before narrowing, because a cast of a larger value could
  // come out negative: 3221225472 gives 2147483647.
  return n > static_cast<size_t>(std::numeric_limits<int32_t>::max())
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(n);
}

}  // namespace

int GetGQLRequestStyle(const httpmsg::Request& request) {
  const auto& types = request.Header.Values("Content-Type");
  const std::string_view contentType = types.empty() ? std::string_view() : types.front();
  // A prefix match, so "application/json; charset=utf-8" counts too; the comparison is
  // case-sensitive and looks at the first header value only.
  if (request.Method == "POST" && contentType.starts_with("application/json")) return 0;
  if (request.Method == "GET") {
    httpmsg::Values q = request.Query();
    // A GET that names any content type is style 2, even when it carries a query.
    if (!q.Get("query").empty()) return contentType.empty() ? 1 : 2;
  }
  return 2;
}

Result<ReadRequest> readRequestBody(const httpmsg::Request& request) {
  auto r = gql::DecodeRequest(request.Body);
  if (!r) return r.error();
  return ReadRequest{std::move(r).value(), clampSize(request.Body.size())};
}

Result<ReadRequest> ReadRequestQueryParam(const httpmsg::Values& params) {
  ReadRequest out;
  const std::string vars = params.Get("variables");
  if (!vars.empty()) {
    // One JSON value and nothing after it, nested at most as deep as the
    // standard decoder allows.
    Result<nlohmann::json> read = json::ParseBounded(vars);
    if (!read) return Error::Wrap("variables", read.error());
    nlohmann::json& v = read.value();
    // An explicit null reads like an absent parameter. Variables is therefore set on every
    // successful return, and RequestBody then writes {} rather than null.
    if (v.is_null()) {
      out.Request.Variables = nlohmann::json::object();
    } else if (!v.is_object()) {
      return Error::New("variables: a JSON " + std::string(v.type_name()) +
                        " where an object was expected");
    } else {
      out.Request.Variables = std::move(v);
    }
  } else {
    out.Request.Variables = nlohmann::json::object();
  }
  out.Request.Query = params.Get("query");
  out.Request.OperationName = params.Get("operationname");
  // For a map size() counts members, not bytes: name "Me", query "{me}" and two variables give 2 +
  // 4 + 2 = 8.
  size_t size = out.Request.OperationName.size() + out.Request.Query.size() +
                (out.Request.Variables ? out.Request.Variables->size() : 0);
  out.Size = clampSize(size);
  return out;
}

std::string updateRequest(const gql::ast::Document& document, const gql::Request& request,
                          std::string& query) {
  // Once per request on the hot path: the printer (and its walker) is kept per
  // thread, and the body is written in one go without copying the variables.
  thread_local gql::astprinter::Printer printer;
  // The caller's string may hold earlier text, and the sink writes into it.
  query.clear();
  gql::astprinter::StringSink sink(query);
  if (tarvo::Error err = printer.Print(document, sink)) throw std::runtime_error(err.Text());
  return RequestBody(query, request);
}

std::string RequestBody(std::string_view query, const gql::Request& request) {
  std::string body;
  body.reserve(query.size() + request.OperationName.size() + 64);
  json::Writer w(body);
  w.BeginObject();
  w.Key("operationName").String(request.OperationName);
  w.Key("variables");
  if (request.Variables) {
    w.Value(*request.Variables);
  } else {
    w.Null();
  }
  // An empty query leaves the member out altogether instead of sending "".
  if (!query.empty()) w.Key("query").String(query);
  w.EndObject();
  body.push_back('\n');
  return body;
}

namespace {

// Fetching the digest once: asking for it by its legacy accessor makes the
// library look it up again on every call.
const EVP_MD* sha1() {
  // Set up once, even with concurrent first callers, and kept for the life of the process, so the
  // fetched digest is not freed.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched ? fetched : EVP_sha1();
  }();
  return md;
}

}  // namespace

std::string queryHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
  // Initialising again resets the context, which lets one per thread serve call after call, also
  // after a failed one.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &n) != 1) {
    throw std::runtime_error("query hash: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high half first: 20 digest bytes give 40 characters, and 0xAF becomes
  // "af".
  std::string out(2 * n, '0');
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

bool isQueryAllowed(std::string_view query, const controlplane::TextMap<std::string>& allowed) {
  if (allowed.empty()) return false;
  query::QueryHash h = query::HashQueryString(query);
  // A query that can't be hashed can't be matched, so it is logged and refused.
  if (h.Err) {
    log::Error().Err(h.Err).Str("query", query).Msg("HashQueryString");
    return false;
  }
  return allowed.find(h.Hash) != allowed.end();
}

}  // namespace tarvo::sidecar
