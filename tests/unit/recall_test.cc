#include "hub/query/recall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace vantorel::hub::query {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Message userMessage(std::string body) {
  Message m;
  m.id = std::string(64, 'a');
  m.hash = std::string(64, 'b');
  m.role = "user";
  m.body = std::move(body);
  return m;
}

TEST(RecallTerms, SplitsLowerCasedQueryAtWhiteSpace) {
  static const struct {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  } kCases[] = {
      {"ascii mixed case", "Foo  BAR", {"foo", "bar"}},
      {"tabs, line feeds, no-break space", "\tA\nb\u00a0C \u3000d ", {"a", "b", "c", "d"}},
      {"order and duplicates kept", "x Y x", {"x", "y", "x"}},
      {"accented latin and greek", "ÀÉ ΣΟΦΙΑ", {"àé", "σοφια"}},
      {"cyrillic", "Привет МИР", {"привет", "мир"}},
      {"cjk and emoji unchanged", "日本語 🙂ok", {"日本語", "🙂ok"}},
      {"dotted capital I shrinks", "İstanbul", {"istanbul"}},
      {"capital sharp s shrinks", "STRAẞE", {"straße"}},
      {"invalid byte becomes U+FFFD", "a\xff", {"a\xef\xbf\xbd"}},
      {"percent and underscore are literal", "50% a_b", {"50%", "a_b"}},
      {"white space only", " \t\u2028 ", {}},
      {"empty", "", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(terms(c.query), c.want) << c.name;
  }
}

TEST(RecallMatches, EveryTermIsASubstringOfTheLowerCasedText) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    bool want;
  } kCases[] = {
      {"no terms", "anything", {}, true},
      {"both terms, other case and order", "The BUILD failed on ARM", {"arm", "build"}, true},
      {"one term missing", "The build failed", {"arm", "build"}, false},
      {"substring inside a word", "rebuilding", {"build"}, true},
      {"greek final sigma kept", "ΟΔΟΣ", {"οδοσ"}, true},
      {"cyrillic", "Ошибка СБОРКИ", {"сборки"}, true},
      {"dotted capital I", "İZMİR", {"izmir"}, true},
      {"capital sharp s", "GROẞ", {"groß"}, true},
      {"emoji", "ship it 🚀 now", {"🚀"}, true},
      {"literal percent", "100% done", {"0%"}, true},
      {"percent is no wildcard", "100 done", {"0%"}, false},
      {"underscore is no wildcard", "ab", {"a_b"}, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(matches(c.text, c.terms), c.want) << c.name;
  }
}

TEST(RecallExcerpt, WindowStartsBeforeTheMatchAndNeverSplitsACharacter) {
  static const struct {
    const char* name;
    std::string body;
    std::string term;
    int64_t start;
    int64_t end;
  } kCases[] = {
      {"match at byte 100 starts at 0", repeat("a", 100) + "needle" + repeat("b", 2000),
       "needle", 0, 1000},
      {"match at byte 5000 starts at 4840", repeat("a", 5000) + "needle" + repeat("b", 2000),
       "needle", 4840, 5840},
      {"short body ends at its length", "short needle text", "needle", 0, 17},
      {"absent term starts at 0", repeat("a", 3000), "zzz", 0, 1000},
      {"empty term starts at 0", repeat("a", 3000), "", 0, 1000},
      // € is 3 bytes: 4940 and 5938 fall inside characters and move back.
      {"three-byte text both ends moved back",
       repeat("€", 1700) + "Needle" + repeat("€", 1000), "needle", 4938, 5937},
      // İ lower-cases to one byte: the match at folded byte 200 is stored
      // byte 400; 240 is the start of an İ.
      {"dotted I maps folded offset back", repeat("İ", 200) + "NEEDLE", "needle", 240, 406},
      // ẞ (3 bytes) lower-cases to ß (2 bytes): stored 300, 140 moves to 138.
      {"sharp s maps folded offset back", repeat("ẞ", 100) + "Needle", "needle", 138, 306},
      {"cyrillic term", repeat("Ж", 100) + "МИР", "мир", 40, 206},
      {"greek with accents", repeat("ά", 150) + "ΛΌΓΟΣ", "λόγοσ", 140, 310},
      {"emoji prefix", repeat("🙂", 60) + "Tail", "tail", 80, 244},
      {"cjk", repeat("日本語", 30) + "テキスト", "テキ", 108, 282},
  };
  for (const auto& c : kCases) {
    const Message m = userMessage(c.body);
    const store::Item item = excerpt(c.term, m);
    ASSERT_TRUE(item.evidence.has_value()) << c.name;
    ASSERT_EQ(item.evidence->size(), 1u) << c.name;
    const store::Ref& ref = item.evidence->front();
    EXPECT_EQ(ref.start, c.start) << c.name;
    EXPECT_EQ(ref.end, c.end) << c.name;
    EXPECT_EQ(item.text, c.body.substr(ref.start, ref.end - ref.start)) << c.name;
    EXPECT_LE(item.text.size(), 1000u) << c.name;
    EXPECT_EQ(ref.id, m.id) << c.name;
    EXPECT_EQ(ref.hash, m.hash) << c.name;
  }
}

TEST(RecallExcerpt, ItemCarriesTheFixedTexts) {
  Message m = userMessage("abc");
  m.role = "assistant";
  const store::Item item = excerpt("b", m);
  EXPECT_EQ(item.id, m.id);
  EXPECT_EQ(item.kind, "evidence");
  EXPECT_EQ(item.text, "abc");
  EXPECT_EQ(item.conditions,
            "source scope only; inspect surrounding evidence before applying");
  EXPECT_EQ(item.authority, "assistant raw text; unverified");
  EXPECT_EQ(item.status, "observed");
  EXPECT_TRUE(item.dependencies.empty());
  EXPECT_TRUE(item.verification.empty());
}

// The budget compares against the exact byte length of each item's JSON text.
TEST(RecallExcerpt, EncodedSizeIsTheEstimate) {
  static const struct {
    const char* body;
    size_t want;
  } kCases[] = {
      {"abc", 422},
      {"a<b", 427},  // < is written as the six bytes \u003c
  };
  for (const auto& c : kCases) {
    const std::string text = json::Encode(excerpt("", userMessage(c.body)));
    EXPECT_EQ(text.size(), c.want) << c.body << ": " << text;
  }
}

}  // namespace
}  // namespace vantorel::hub::query
