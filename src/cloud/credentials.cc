#include "cloud/credentials.h"

#include <regex>

namespace vantorel::cloud {
namespace {

// Matches the whole of `text` (the patterns are anchored as well, and no
// line-mode flag lets "$" stop at a line feed).
bool matches(const std::regex& pattern, std::string_view text) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

bool IsCredential(std::string_view text) {
  static const std::regex kPattern(R"(^[a-f0-9]{64}\.[a-f0-9]{64}$)");
  return matches(kPattern, text);
}

bool IsRequestId(std::string_view text) {
  static const std::regex kPattern("^[a-f0-9]{64}$");
  return matches(kPattern, text);
}

}  // namespace vantorel::cloud
