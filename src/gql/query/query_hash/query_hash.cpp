#include "gql/query/query_hash/query_hash.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "gql/query/query_access/map_selection_set.h"
#include "gql/toolkit/parser.h"
#include "gql/toolkit/report.h"

namespace tarvo::query {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string MD5Hex(std::string_view bytes) {
  // One digest context per thread, reused: creating one per call would cost
  // an allocation on every request.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

QueryHash hashQuery(const gql::ast::Document* doc) {
  if (!doc) return {};
  MappedQuery mapped = MapQueryToAccess(*doc);
  if (mapped.Err) return QueryHash{{}, mapped.Err};
  return QueryHash{MD5Hex(mapped.Document.String()), {}};
}

QueryHash HashQueryString(std::string_view query) {
  thread_local gql::ast::Document doc;
  thread_local gql::Report report;
  report.Reset();
  if (!gql::ParseDocument(query, doc, report)) {
    std::string message = !report.externalErrors.empty()   ? report.externalErrors.front().message
                          : !report.internalErrors.empty() ? report.internalErrors.front()
                                                           : std::string("parse failed");
    return QueryHash{{}, tarvo::Error::New(std::move(message))};
  }
  return hashQuery(&doc);
}

}  // namespace tarvo::query
