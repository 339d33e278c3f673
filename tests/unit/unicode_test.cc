/*
 * Table-driven tests for the UTF-8 helpers: decoding one code point with its byte length,
 * validation, per-code-point lowercasing, white-space classification and trimming, and encoding.
 * Each table row carries a name that is streamed into the failure message, so a failing row
 * identifies itself.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::unicode {
namespace {

TEST(UnicodeDecode, ValidAndInvalidSequences) {
  static const struct {
    const char* name;
    std::string text;
    char32_t want;
    size_t size;
  } kCases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", 0xE9, 2},
      {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"literal U+FFFD", "\xef\xbf\xbd", 0xFFFD, 3},
      {"lone continuation", "\x80", kReplacement, 1},
      {"invalid lead 0xff", "\xff", kReplacement, 1},
      {"truncated three-byte", "\xe2\x82", kReplacement, 1},
      {"lead then ascii",
       "\xe2"
       "a",
       kReplacement, 1},
      {"overlong two-byte", "\xc0\xaf", kReplacement, 1},
      {"overlong three-byte", "\xe0\x80\xaf", kReplacement, 1},
      {"overlong four-byte", "\xf0\x80\x80\xaf", kReplacement, 1},
      {"surrogate", "\xed\xa0\x80", kReplacement, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kReplacement, 1},
      {"lead 0xf5", "\xf5\x80\x80\x80", kReplacement, 1},
  };
  for (const auto& c : kCases) {
    size_t size = 0;
    EXPECT_EQ(Decode(c.text, 0, &size), c.want) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    // A string counts as valid when it decodes to a real code point, or when it is the literal
    // three-byte U+FFFD sequence. Every malformed row instead expects a size of 1.
    EXPECT_EQ(ValidUtf8(c.text), c.want != kReplacement || c.size == 3)
        << c.name;
  }
  // Size starts at 9 so the test can prove that Decode overwrites it. Decoding at an offset equal
  // to the length should give the replacement character and a size of 0.
  size_t size = 9;
  EXPECT_EQ(Decode("ab", 2, &size), kReplacement);
  EXPECT_EQ(size, 0u);
}

TEST(UnicodeToLower, SimpleMappingPerCodePoint) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"ascii", "Hello WORLD 42", "hello world 42"},
      {"dotted capital I maps to plain i", "\xc4\xb0", "i"},
      {"capital sharp s", "\xe1\xba\x9e", "\xc3\x9f"},
      {"greek", "\xce\x9a\xce\x91\xce\xa3", "\xce\xba\xce\xb1\xcf\x83"},
      {"cyrillic", "\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},
      {"invalid byte",
       "A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"emoji unchanged", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  // Because a malformed sequence advances only one byte, each bad byte becomes its own U+FFFD. For
  // example, the two-byte truncated sequence yields two replacements, not one.
  for (const auto& c : kCases) EXPECT_EQ(ToLower(c.in), c.want) << c.name;
}

TEST(UnicodeSpace, WhiteSpaceProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85},
                     char32_t{0xA0}, char32_t{0x2028}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
  // Zero-width space, the byte-order mark and the replacement character are expected to be
  // non-space.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0xFEFF}, kReplacement}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeSpace, TrimSpace) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", ""},
      {"only space", " \t\r\n\xc2\x85\xc2\xa0\xe3\x80\x80", ""},
      {"both ends", "\xe3\x80\x80 a b\xc2\xa0\n", "a b"},
      {"inner kept", "a \xc2\xa0 b", "a \xc2\xa0 b"},
      {"invalid byte is not space", " \xff ", "\xff"},
      {"truncated tail is kept", "a \xe3\x80", "a \xe3\x80"},
      {"continuation byte at end", " x\x80 ", "x\x80"},
  };
  // Only decoded white space at either end is removed. Invalid, truncated or stray continuation
  // bytes stay in the result.
  for (const auto& c : kCases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

TEST(UnicodeAppendUtf8, EncodesAndReplacesNonCharacters) {
  std::string out;
  // The surrogate 0xD800 and the value 0x110000, which lies above the Unicode range, are each
  // expected to be written as U+FFFD.
  for (char32_t c : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC},
                     char32_t{0x1F600}, char32_t{0xD800}, char32_t{0x110000}}) {
    AppendUtf8(out, c);
  }
  EXPECT_EQ(out,
            "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vantorel::unicode
