#include "hub/index/substring.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

namespace vantorel::hub::index {
namespace {

TEST(ContainsBytes, AnswersAsMemmem) {
  static const struct {
    const char* haystack;
    const char* needle;
    bool want;
  } kCases[] = {
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"xxabc", "c", true},
      {"xxabc", "bc", true},
      // Found only in the part the sixteen-byte steps leave to the tail.
      {"0123456789abcdef0123456789abcdefxyz", "xyz", true},
      {"0123456789abcdef0123456789abcdefxy", "xyz", false},
      // First and last bytes agree, the middle does not.
      {"axxc ayyc azzc abbc 0123456789", "abc", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "aab", true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aab", false},
      {"straße istanbul привет 日本語 🙂", "日本語", true},
      {"straße istanbul привет 日本語 🙂", "пр", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ContainsBytes(c.haystack, c.needle), c.want)
        << c.haystack << " / " << c.needle;
  }
  // Random texts of a few letters against memmem, every length and offset.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string h(rng() % 80, 'a'), s(1 + rng() % 6, 'a');
    for (char& ch : h) ch = static_cast<char>('a' + rng() % 3);
    for (char& ch : s) ch = static_cast<char>('a' + rng() % 3);
    const bool want =
        ::memmem(h.data(), h.size(), s.data(), s.size()) != nullptr;
    ASSERT_EQ(ContainsBytes(h, s), want) << h << " / " << s;
  }
}

}  // namespace
}  // namespace vantorel::hub::index
