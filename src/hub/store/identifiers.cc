#include "hub/store/identifiers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/json.h"
#include "hub/store/catalogue.h"

namespace vantorel::hub::store {

namespace {

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string ID() {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Identifiers double as credentials: never go on without real entropy.
    std::fputs("random source failed\n", stderr);
    std::abort();
  }
  return Hex(bytes, sizeof bytes);
}

std::string Hash(std::string_view bytes) {
  // An import hashes a few short texts per message. Fetching the algorithm
  // from OpenSSL's provider on every call (what EVP_sha256() with EVP_Digest
  // does) costs more than hashing them, so it is fetched once, and each
  // thread keeps one digest context.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>
      ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (sha256 == nullptr || ctx == nullptr ||
      EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    std::fputs("SHA-256 failed\n", stderr);
    std::abort();
  }
  return Hex(digest, size);
}

std::string Key(const std::vector<std::string>& parts) {
  std::string text = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ',';
    json::AppendQuoted(text, parts[i]);
  }
  text += ']';
  return Hash(text);
}

}  // namespace vantorel::hub::store
