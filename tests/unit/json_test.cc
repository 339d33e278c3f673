#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::json {
namespace {

TEST(JsonQuote, EscapingTable) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"delete is plain", "\x7f", "\"\x7f\""},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash is plain", "a/b", R"("a/b")"},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"surrogate bytes", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
       R"("\u2028\u2029")"},
      {"e acute", "\xc3\xa9", "\"\xc3\xa9\""},
      {"emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"literal U+FFFD", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(JsonEncode, ListOfTexts) {
  EXPECT_EQ(Encode(std::vector<std::string>{"abc"}), R"(["abc"])");
  EXPECT_EQ(Encode(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(Encode(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace vantorel::json

namespace vantorel::json {
namespace {

struct Probe {
  std::string query;
  int64_t limit = 0;
  std::optional<std::vector<std::string>> tags;
  Raw extra;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("query", self.query);
    v("limit", self.limit, kOmitEmpty);
    v("tags", self.tags);
    v("extra", self.extra, kOmitEmpty);
  }
};

TEST(JsonSmoke, RoundTrip) {
  Probe p;
  ASSERT_TRUE(Decode(R"({"QUERY":"x","limit":3,"extra":[1, 2]})", p).ok());
  EXPECT_EQ(Encode(p), R"({"query":"x","limit":3,"tags":null,"extra":[1, 2]})");
  EXPECT_EQ(Decode("{} {}", p).message(), "exactly one JSON object required");
  EXPECT_EQ(Decode(R"({"nope":1})", p).message(), R"(json: unknown field "nope")");
  EXPECT_EQ(Decode(R"({"limit":"1"})", p).message(),
            "json: cannot unmarshal string into field limit of type int64");
}

}  // namespace
}  // namespace vantorel::json
