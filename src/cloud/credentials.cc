#include "cloud/credentials.h"

// GCC 12 warns of a maybe-uninitialized std::function inside std::regex's
// own automaton when optimizing (a known false positive in the library's
// headers); it must not fail a build with warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace vantorel::cloud {
namespace {

// Matches the whole of `text` (the patterns are anchored as well, and no
// line-mode flag lets "$" stop at a line feed).
bool Matches(const std::regex& pattern, std::string_view text) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

bool IsCredential(std::string_view text) {
  static const std::regex kPattern(R"(^[a-f0-9]{64}\.[a-f0-9]{64}$)");
  return Matches(kPattern, text);
}

bool IsRequestId(std::string_view text) {
  static const std::regex kPattern("^[a-f0-9]{64}$");
  return Matches(kPattern, text);
}

}  // namespace vantorel::cloud
