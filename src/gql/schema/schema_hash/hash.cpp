#include "gql/schema/schema_hash/hash.h"

#include <openssl/evp.h>

#include <memory>

#include "libs/log/log.h"

namespace tarvo::schema {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Empty text when the digest cannot be computed.
std::string md5Hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string HashSchemaDoc(const SchemaDocument* doc) {
  if (doc == nullptr) return {};
  // The reduced copy is never built: the encoder writes the three left-out
  // maps as null, which is what encoding the copy would give.
  std::string form;
  AppendJSON(form, *doc, JSONAbsent{true, true, true});
  std::string hex = md5Hex(form);
  if (hex.empty()) log::Error().Err("MD5 digest failed").Msg("HashSchemaDoc");
  return hex;
}

}  // namespace tarvo::schema
