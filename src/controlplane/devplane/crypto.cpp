/*
 * Wraps OpenSSL for hashing, keyed hashing, encoding and random data, and builds on that to keep a
 * secret on disk and to sign service tokens. The digest functions return raw bytes, so callers
 * pass them through Hex or Base64 when they need text. LoadOrCreateSecret gets a new secret from
 * RandomHex, and MakeServiceToken uses Base64Decode to check a key before it signs. Nothing here
 * holds state in memory between calls; the secret file is the one thing that persists.
 */
#include "controlplane/devplane/crypto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace tarvo::devplane {

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
  // index. 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // Sized for padded output, four characters per started group of three bytes: 32 bytes give 4 *
  // (34 / 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict decoder: padding is required, and whitespace or the URL alphabet is refused. Empty text
// decodes to an empty string, not nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    // '=' may stand only in the last two places, and in the second to last only when another '='
    // follows, so "TQ==" passes and "TQ=A" does not.
    const bool pad =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // "TQ==" decodes to n = 3; each '=' takes one byte off, which leaves the single byte "M".
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock keeps the bytes that the padding stands for.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered without leaving the loop early, so the time taken doesn't tell
    // where the first mismatch is. Only a length mismatch returns at once.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Takes a count of bytes, so the text is 2 * n characters long. Throws when the random source
// fails, unlike the functions here that return a Result.
std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return Hex(bytes);
}

Result<std::string> LoadOrCreateSecret(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New("create data folder " + dir + ": " + ec.message());
  const std::string path = (fs::path(dir) / "secret").string();
  // The second pass serves the case where another process creates the file between the failed read
  // and the exclusive create; that pass then reads the other's secret.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      std::string secret(buf, n > 0 ? static_cast<size_t>(n) : 0);
      // Line ends are dropped so that a secret read back equals the one returned when the file was
      // created.
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
      }
      if (secret.empty()) return Error::New("secret file " + path + " is empty");
      return secret;
    }
    if (errno != ENOENT) return Error::New("open " + path + ": " + std::strerror(errno));
    const std::string secret = RandomHex(32);
    // O_EXCL makes the create fail rather than overwrite an existing secret, and mode 0600 keeps
    // the file to its owner.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      if (errno == EEXIST) continue;  // made by a concurrent start: read it
      return Error::New("create " + path + ": " + std::strerror(errno));
    }
    const std::string line = secret + "\n";
    const bool ok = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(out);
    if (!ok) return Error::New("write " + path + " failed");
    return secret;
  }
  return Error::New("secret file " + path + " could not be read");
}

Result<std::string> MakeServiceToken(std::string_view secret, const TokenRequest& request) {
  if (secret.empty()) return Error::New("empty secret");
  nlohmann::json claims = nlohmann::json::object();
  claims["user_id"] = request.serviceId;
  claims["org_id"] = request.orgId;
  claims["user_name"] = request.name;
  if (!request.encryptionKey.empty()) {
    auto key = Base64Decode(request.encryptionKey);
    // The decoded bytes serve only this length check; the claim carries the base64 text as given.
    if (!key || key->size() != 32) {
      return Error::New("encryption key must be the standard base64 text of 32 bytes");
    }
    claims["encryption_key"] = request.encryptionKey;
  }
  claims["iat"] = request.issuedAt;
  return jwtlib::Sign("HS256", claims, secret);
}

}  // namespace tarvo::devplane
