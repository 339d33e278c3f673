#include "hub/store/identifiers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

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
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(),
                 nullptr) != 1) {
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
