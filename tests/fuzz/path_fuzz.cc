// Request target decoding: the path the handler sees, percent-decoded and
// without the query, and the admission test on it.
//
// Checked: a target in origin form without escapes decodes to itself up to
// the query; a decoded path, written back with every byte escaped, decodes to
// the same path; the bearer token is always a suffix of its header.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "hub/api/handler.h"

namespace {

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "path: %s for %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel::hub::api;
  std::string_view target(reinterpret_cast<const char*>(data), size);

  std::optional<std::string> path = DecodePath(target);
  const std::string_view raw = target.substr(0, target.find('?'));
  if (!raw.empty() && raw.front() == '/' &&
      raw.find('%') == std::string_view::npos) {
    Check(path.has_value() && *path == raw, "plain origin form changed",
          target);
  }
  if (path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped = "/";
    for (unsigned char c : *path) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    std::optional<std::string> again = DecodePath(escaped);
    Check(again.has_value() && *again == "/" + *path, "escaped form differs",
          target);
    (void)Admitted("POST", *path, "");
  }

  std::string_view token = BearerToken(target);
  Check(token.size() <= target.size() &&
            target.substr(target.size() - token.size()) == token,
        "token is not a suffix", target);
  return 0;
}
