/*
 * Tests the recall helpers on fixed inputs, then runs Search and the claim calls against a real
 * store. Terms splits a lower-cased query at white space, Matches requires every term as a
 * substring of the lower-cased text, and Excerpt cuts a window of at most 1000 bytes from the
 * stored body. Table-driven cases print their name on failure. The store fixture writes rows
 * through the message_rows helpers and numbers ids from one counter. It searches under project p
 * and environment e, so every row it adds is in scope.
 */
#include "hub/query/recall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "hub/query/claims.h"
#include "hub/store/identifiers.h"
#include "hub/store/store.h"
#include "message_rows.h"
#include "temp_dir.h"

namespace vantorel::hub::query {
namespace {

// Repeats byte-wise, so a multibyte s gives n times its byte length; the excerpt cases use this to
// place a match at a known byte offset.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Fixed 64-character id and hash let Excerpt's reference be checked against them without a store.
Message UserMessage(std::string body) {
  Message m;
  m.id = std::string(64, 'a');
  m.hash = std::string(64, 'b');
  m.role = "user";
  m.body = std::move(body);
  return m;
}

// Folding may change byte length (İ to i, ẞ to ß). White space here also covers no-break,
// ideographic and line-separator spaces, and an empty or blank query yields no terms.
TEST(RecallTerms, SplitsLowerCasedQueryAtWhiteSpace) {
  static const struct {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  } kCases[] = {
      {"ascii mixed case", "Foo  BAR", {"foo", "bar"}},
      {"tabs, line feeds, no-break space",
       "\tA\nb\u00a0C \u3000d ",
       {"a", "b", "c", "d"}},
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
    EXPECT_EQ(Terms(c.query), c.want) << c.name;
  }
}

// With no terms the AND is vacuously true, and % and _ compare as plain characters. Σ folds to the
// non-final σ, so the term must be written οδοσ.
TEST(RecallMatches, EveryTermIsASubstringOfTheLowerCasedText) {
  static const struct {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    bool want;
  } kCases[] = {
      {"no terms", "anything", {}, true},
      {"both terms, other case and order",
       "The BUILD failed on ARM",
       {"arm", "build"},
       true},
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
    EXPECT_EQ(Matches(c.text, c.terms), c.want) << c.name;
  }
}

// The window starts 160 bytes before the match and is moved back to a character start. It ends
// 1000 bytes later, again moved back, or at the body end. For example, a match at 5000 gives 4840
// to 5840, and a match at 100 clamps the start to 0; an absent or empty term acts like a match at
// 0.
TEST(RecallExcerpt, WindowStartsBeforeTheMatchAndNeverSplitsACharacter) {
  static const struct {
    const char* name;
    std::string body;
    std::string term;
    int64_t start;
    int64_t end;
  } kCases[] = {
      {"match at byte 100 starts at 0",
       Repeat("a", 100) + "needle" + Repeat("b", 2000), "needle", 0, 1000},
      {"match at byte 5000 starts at 4840",
       Repeat("a", 5000) + "needle" + Repeat("b", 2000), "needle", 4840, 5840},
      {"short body ends at its length", "short needle text", "needle", 0, 17},
      {"absent term starts at 0", Repeat("a", 3000), "zzz", 0, 1000},
      {"empty term starts at 0", Repeat("a", 3000), "", 0, 1000},
      // € is 3 bytes: 4940 and 5938 fall inside characters and move back.
      {"three-byte text both ends moved back",
       Repeat("€", 1700) + "Needle" + Repeat("€", 1000), "needle", 4938, 5937},
      // İ lower-cases to one byte: the match at folded byte 200 is stored
      // byte 400; 240 is the start of an İ.
      {"dotted I maps folded offset back", Repeat("İ", 200) + "NEEDLE",
       "needle", 240, 406},
      // ẞ (3 bytes) lower-cases to ß (2 bytes): stored 300, 140 moves to 138.
      {"sharp s maps folded offset back", Repeat("ẞ", 100) + "Needle", "needle",
       138, 306},
      {"cyrillic term", Repeat("Ж", 100) + "МИР", "мир", 40, 206},
      {"greek with accents", Repeat("ά", 150) + "ΛΌΓΟΣ", "λόγοσ", 140, 310},
      {"emoji prefix", Repeat("🙂", 60) + "Tail", "tail", 80, 244},
      {"cjk", Repeat("日本語", 30) + "テキスト", "テキ", 108, 282},
  };
  // Worked: 1700 € are 5100 bytes, so 4940 moves back to 4938 and 5938 to 5937. 60 🙂 are 240
  // bytes, so 80 is already a start. 30 日本語 are 270 bytes, so 110 moves back to 108.
  for (const auto& c : kCases) {
    const Message m = UserMessage(c.body);
    // The term is passed already lower-cased, while the reported offsets index the stored body.
    const store::Item item = Excerpt(c.term, m);
    ASSERT_TRUE(item.evidence.has_value()) << c.name;
    ASSERT_EQ(item.evidence->size(), 1u) << c.name;
    const store::Ref& ref = item.evidence->front();
    EXPECT_EQ(ref.start, c.start) << c.name;
    EXPECT_EQ(ref.end, c.end) << c.name;
    EXPECT_EQ(item.text, c.body.substr(ref.start, ref.end - ref.start))
        << c.name;
    EXPECT_LE(item.text.size(), 1000u) << c.name;
    EXPECT_EQ(ref.id, m.id) << c.name;
    EXPECT_EQ(ref.hash, m.hash) << c.name;
  }
}

TEST(RecallExcerpt, ItemCarriesTheFixedTexts) {
  // The body is shorter than the window, so it is kept whole; the assistant role shows up only in
  // the authority text.
  Message m = UserMessage("abc");
  m.role = "assistant";
  const store::Item item = Excerpt("b", m);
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
      {"abc", 422}, {"a<b", 427},  // < is written as the six bytes \u003c
  };
  for (const auto& c : kCases) {
    // Both bodies are three bytes with an empty term, so 427 minus 422 is just the five extra
    // bytes of the escape over <.
    const std::string text = json::Encode(Excerpt("", UserMessage(c.body)));
    EXPECT_EQ(text.size(), c.want) << c.body << ": " << text;
  }
}

// Search and claims over a real store whose rows are written directly, for
// the cases an import cannot produce cheaply: corrupt bodies and full windows.

constexpr char kSource[] = "source-1";

// Gives each test a store in its own TempDir with one source row. Add and Corrupt write message
// rows directly, and RunSearch calls Search under scope_.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means no directory was created, so the test stops before opening a store.
    ASSERT_FALSE(dir_.path().empty());
    auto st = store::Store::Open(dir_.path(), true);
    ASSERT_TRUE(st.ok()) << st.message();
    st_ = std::move(st).value();
    ASSERT_TRUE(db().Exec("INSERT INTO sources(id,project,environment,session,"
                          "generation,path_hash,snapshot_hash,line_count) "
                          "VALUES(?,'p','e','s','g','','',0)",
                          {kSource})
                    .ok());
  }
  store::Database& db() { return *st_->data(); }

  // Stores `n` messages of `role` whose bodies are `body` followed by their
  // number; returns their identifiers, oldest first.
  std::vector<std::string> Add(int n, const std::string& body,
                               const std::string& role = "user") {
    std::vector<std::string> out;
    // All n inserts share one transaction. EXPECT is used because ASSERT cannot return from a
    // function that returns a value.
    EXPECT_TRUE(db().Exec("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(next_++);
      const std::string text = body + " " + std::to_string(i);
      // Bodies count from 0 per call while ids count across calls: Add(3,"alpha") then
      // Add(2,"beta") gives m0..m2 as alpha 0..2 and m3, m4 as beta 0, 1.
      EXPECT_TRUE(testing::InsertMessage(db(), id, kSource, text, role).ok());
      out.push_back(id);
    }
    EXPECT_TRUE(db().Exec("COMMIT").ok());
    return out;
  }

  // Changes only the body column; tests then expect EVIDENCE_CORRUPT once a scan reads that row.
  void Corrupt(const std::string& id) {
    ASSERT_TRUE(
        db().Exec("UPDATE messages SET body=body||'!' WHERE id=?", {id}).ok());
  }

  // current=true takes the context_get path, whose latest-user gaps come before the keyword-scan
  // gaps.
  Result<SearchResult> RunSearch(bool current, const std::string& q,
                                 int64_t budget = 0) {
    Query query;
    query.query = q;
    query.budget = budget;
    return Search(*st_, scope_, current, query);
  }

  // Declared before st_, so the store is destroyed before the TempDir.
  vantorel::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  store::Scope scope_{"p", "e", "reader"};
  int next_ = 0;
};

std::vector<std::string> ItemIds(const SearchResult& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.push_back(item.id);
  return out;
}

TEST_F(SearchTest, FullWindowsAddTheirGapsInStepOrder) {
  // 10001 user messages: the latest scan sees 501, the message scan 10001.
  const auto ids = Add(10001, "Needle");
  // The ids run m0..m10000, so the three user excerpts are m10000..m9998 and the next five are
  // m9997..m9993. A budget of 256 is too small for these, so every text comes back empty.
  auto r = RunSearch(true, "needle", 256);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->gaps,
            (std::vector<std::string>{
                "LATEST_WINDOW_LIMIT: latest raw-user scan is limited to 500 "
                "rows; use recall/evidence for older context",
                "latest user text is unverified, may quote or negate older "
                "requirements; no automatic authority promotion",
                "SEARCH_WINDOW_LIMIT: newest 500 matching claims / 10000 "
                "matching messages; older matches may be omitted",
                "keyword substring AND baseline; no semantic recall or live "
                "capture; source snapshots may be stale",
                "need at least " + std::to_string(r->estimated_tokens) +
                    " conservative tokens; read references or increase budget",
            }));
  EXPECT_EQ(r->code, "BUDGET_TOO_SMALL");
  // Three newest user excerpts, then five more messages, none repeated.
  std::vector<std::string> want(ids.rbegin(), ids.rbegin() + 8);
  EXPECT_EQ(ItemIds(*r), want);
  for (const auto& item : r->items) EXPECT_EQ(item.text, "") << item.id;
}

TEST_F(SearchTest, WindowsExactlyFullAddNoGap) {
  // 500 user plus 9500 assistant rows make 10000, so both windows are full but not exceeded, and
  // only the two fixed notes remain.
  Add(500, "needle");
  Add(9500, "needle", "assistant");
  auto r = RunSearch(true, "needle");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->gaps.size(), 2u);
  EXPECT_EQ(r->code, "OK");
  EXPECT_EQ(r->items.size(), 8u);
}

TEST_F(SearchTest, CorruptMessageFailsTheWholeSearch) {
  const auto ids = Add(3, "alpha");
  Add(2, "beta");
  Corrupt(ids[0]);
  // The corrupt message is only met when the scan reaches it.
  auto beta = RunSearch(false, "beta");
  ASSERT_TRUE(beta.ok()) << beta.message();
  EXPECT_EQ(beta->items.size(), 2u);
  // "alpha" matches m0, so this scan reaches the corrupt body and the call fails as a whole.
  EXPECT_EQ(RunSearch(false, "alpha").message(), "EVIDENCE_CORRUPT");
  // context_get stops after the three newest user messages and never meets
  // the oldest one.
  EXPECT_EQ(RunSearch(true, "beta").message(), "");
  // ids[2] is among the three newest user messages m4, m3, m2, so context_get now meets a corrupt
  // body.
  Corrupt(ids[2]);
  EXPECT_EQ(RunSearch(true, "beta").message(), "EVIDENCE_CORRUPT");
}

TEST_F(SearchTest, DeniedMessagesAndTheirClaimsAreSkipped) {
  const auto ids = Add(2, "gamma");
  const std::string rev = *st_->Revision();
  // The claim depends on ids[0] and cites bytes 0 to 5 of "gamma 0", the word gamma, under that
  // body's hash.
  ClaimInput in{"p",      "e",      "Gamma holds",
                "always", {ids[0]}, {{ids[0], store::Hash("gamma 0"), 0, 5}},
                rev,      "",       ""};
  auto made = CreateClaim(*st_, in);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(Confirm(*st_, made->at("id"), *st_->Revision(), "checked").ok());

  auto before = RunSearch(false, "gamma");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(ItemIds(*before),
            (std::vector<std::string>{made->at("id"), ids[1], ids[0]}));

  // Denying the message also hides the claim that depends on it.
  ASSERT_TRUE(testing::InsertDenial(*st_, "message", ids[0]).ok());
  auto after = RunSearch(false, "gamma");
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(ItemIds(*after), (std::vector<std::string>{ids[1]}));
}

TEST_F(SearchTest, ClaimWithCorruptDependencyFailsRecall) {
  const auto ids = Add(1, "delta");
  ClaimInput in{"p",
                "e",
                "Delta holds",
                "always",
                {ids[0]},
                {{ids[0], store::Hash("delta 0"), 0, 5}},
                *st_->Revision(),
                "",
                ""};
  auto made = CreateClaim(*st_, in);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(Confirm(*st_, made->at("id"), *st_->Revision(), "checked").ok());
  Corrupt(ids[0]);
  // "holds" appears only in the claim text, so the failure comes from the claim's corrupt
  // dependency.
  EXPECT_EQ(RunSearch(false, "holds").message(), "EVIDENCE_CORRUPT");
}

TEST_F(SearchTest, ConfirmOfUnknownIdGivesTheNoRowError) {
  const std::string rev = *st_->Revision();
  Status unknown = Confirm(*st_, "nope", rev, "checked");
  EXPECT_EQ(unknown.message(), store::kNoRows);
  // A failed Confirm must leave the revision unchanged, so nothing is written.
  EXPECT_EQ(unknown.kind(), StatusKind::kInvalid) << "the caller named it";
  EXPECT_EQ(*st_->Revision(), rev);
}

}  // namespace
}  // namespace vantorel::hub::query
