/*
 * Exercises the evidence reader over a small imported transcript. Boundary decides whether a byte
 * offset may start a window. Evidence returns a window of a message body, checked against the
 * body's hash. ValidateRefs checks cited dependencies and byte ranges. The fixture imports three
 * messages before each test and keeps their store keys: a 5-byte body, a 6000-byte body of
 * two-byte characters, and a body holding a four-byte character. Several tests pack more than one
 * fault into a request, so they pin down which error wins, including after revocations made
 * through store::Revoke.
 */
#include "hub/query/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"
#include "transcript_fixture.h"

namespace vantorel::hub::query {
namespace {

// Offsets 0 and 3 start "a" and the lead byte of é. Offset 4 is é's continuation byte. Offset 5
// equals the body length and still counts as a boundary. Offsets 6 (past the end) and -1 do not.
TEST(Boundary, Offsets) {
  const std::string body = "abc\xc3\xa9";  // abc and é
  const struct {
    int64_t offset;
    bool want;
  } kCases[] = {
      {-1, false}, {0, true}, {3, true}, {4, false}, {5, true}, {6, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Boundary(body, c.offset), c.want) << c.offset;
  }
  // An empty body has exactly one boundary, at offset 0, which is also its end.
  EXPECT_TRUE(Boundary("", 0));
  // Not a validity check: a lone lead byte is a boundary.
  EXPECT_TRUE(Boundary("\xe2", 0));
}

// Fixture that imports one transcript of three messages into the store prepared by TranscriptTest,
// with helpers to read evidence and to revoke items.
class EvidenceTest : public testing::TranscriptTest {
 protected:
  void SetUp() override {
    TranscriptTest::SetUp();
    std::string long_text;
    // Repeating the two-byte é makes every odd offset fall inside a character, which the window
    // and limit tests rely on.
    for (int i = 0; i < 3000; ++i) long_text += "\xc3\xa9";  // 6000 bytes
    auto r = ImportFile(Write("t.jsonl", User("u1", "abc\xc3\xa9") +
                                             Assistant("a1", long_text) +
                                             User("u2", "a\xf0\x9f\x98\x80z")));
    ASSERT_TRUE(r.ok()) << r.message();
    source_ = r->source;
    // Ids are store keys built from the imported source and the native id in the transcript, the
    // same keys Evidence and LoadMessage look up.
    short_id_ = store::Key({source_, "u1"});
    long_id_ = store::Key({source_, "a1"});
    emoji_id_ = store::Key({source_, "u2"});
    long_text_ = long_text;
  }

  // The default hash "-" means "use the current hash of this message's body". Any id other than
  // the short and long ones, unknown ids included, gets the four-byte-character body's hash, so an
  // unknown id still arrives with a real hash.
  Result<EvidenceWindow> Read(const std::string& id, int64_t offset,
                              int64_t limit, std::string hash = "-") {
    if (hash == "-")
      hash = store::Hash(id == short_id_  ? "abc\xc3\xa9"
                         : id == long_id_ ? long_text_
                                          : "a\xf0\x9f\x98\x80z");
    return Evidence(*store_, scope(), EvidenceRequest{id, hash, offset, limit});
  }

  // Revokes with the reason "test" at the fixture's current revision. The kind selects what is
  // denied, such as "message" or "source".
  Status Revoke(const std::string& kind, const std::string& id) {
    return store::Revoke(*store_, kind, id, "test", Revision());
  }

  std::string source_, short_id_, long_id_, emoji_id_, long_text_;
};

TEST_F(EvidenceTest, WindowsStopAtCharacterBoundaries) {
  // The window [0,4) would end at offset 4, inside é, so it is cut back to 3, and next_offset
  // resumes there.
  auto e = Read(short_id_, 0, 4);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(json::Encode(*e),
            "{\"id\":\"" + short_id_ + "\",\"hash\":\"" +
                store::Hash("abc\xc3\xa9") +
                "\",\"start\":0,\"end\":3,\"source\":\"" + source_ +
                "\",\"native_id\":\"u1\",\"line\":1,\"role\":\"user\",\"text\":"
                "\"abc\",\"total_bytes\":5,\"next_offset\":3,\"coverage\":"
                "\"normalized visible text; byte offsets refer to this "
                "version\"}");
  // From offset 3 both bytes of é fit in the limit and reach the end of the body. No next offset
  // is given, and it encodes as JSON null.
  e = Read(short_id_, 3, 4);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->text, "\xc3\xa9");
  EXPECT_EQ(e->ref.start, 3);
  EXPECT_EQ(e->ref.end, 5);
  EXPECT_FALSE(e->next_offset.has_value());
  EXPECT_NE(json::Encode(*e).find("\"next_offset\":null"), std::string::npos);

  // Offset 5 is the body length, a valid boundary, so the result is an empty window rather than an
  // error.
  e = Read(short_id_, 5, 4);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->text, "");
  EXPECT_EQ(e->ref.end, 5);
  EXPECT_FALSE(e->next_offset.has_value());

  // A four-byte character is kept whole even by the smallest window.
  e = Read(emoji_id_, 1, 4);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->text, "\xf0\x9f\x98\x80");
  // The window covers bytes 1..5 exactly, so reading resumes at the trailing "z".
  EXPECT_EQ(*e->next_offset, 5);

  // Limit 0 means 4096 bytes (2048 two-byte characters).
  e = Read(long_id_, 0, 0);
  ASSERT_TRUE(e.ok()) << e.message();
  // 4096 is even, so the default window already ends on a character boundary of the two-byte text
  // and needs no trimming.
  EXPECT_EQ(e->ref.end, 4096);
  e = Read(long_id_, 1, 16384);  // 16384 is allowed, 1 is off a boundary
  EXPECT_EQ(e.message(), "INVALID_UTF8_OFFSET");
  // With the largest limit from offset 2, the window stops at the end of the 6000-byte body, not
  // at 2 + 16384.
  e = Read(long_id_, 2, 16384);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(e->ref.end, 6000);
}

// For each limit, following next_offset until it is absent must rebuild the exact body. With
// limits 5 and 7 every window is trimmed to an even length. With 4096 the body takes two windows,
// 0..4096 and 4096..6000.
TEST_F(EvidenceTest, ReadingInWindowsYieldsTheWholeBody) {
  for (int64_t limit : {4, 5, 7, 4096}) {
    std::string whole;
    std::optional<int64_t> offset = 0;
    while (offset) {
      auto e = Read(long_id_, *offset, limit);
      ASSERT_TRUE(e.ok()) << e.message();
      // Trimming at character boundaries only shortens a window, so it never exceeds the limit.
      EXPECT_LE(e->ref.end - e->ref.start, limit);
      whole += e->text;
      offset = e->next_offset;
    }
    EXPECT_EQ(whole, long_text_) << limit;
  }
}

// Rows with two faults show the order of checks: an unknown id first, then the version (an empty
// hash is a mismatch, not skipped), then the offset, and the limit last.
TEST_F(EvidenceTest, ErrorsInOrder) {
  const struct {
    const char* name;
    std::string id;
    int64_t offset;
    int64_t limit;
    std::string hash;
    std::string error;
  } kCases[] = {
      {"unknown id", "nope", 0, 0, "-", "UNAVAILABLE"},
      {"no hash, bad offset", short_id_, 4, 3, "", "EVIDENCE_VERSION_MISMATCH"},
      {"other version", short_id_, 0, 0, store::Hash("abc"),
       "EVIDENCE_VERSION_MISMATCH"},
      {"inside a character, bad limit", short_id_, 4, 3, "-",
       "INVALID_UTF8_OFFSET"},
      {"past the end", short_id_, 6, 0, "-", "INVALID_UTF8_OFFSET"},
      {"negative offset", short_id_, -1, 0, "-", "INVALID_UTF8_OFFSET"},
      {"limit 3", short_id_, 0, 3, "-", "limit must be 4..16384 bytes"},
      {"limit 16385", short_id_, 0, 16385, "-", "limit must be 4..16384 bytes"},
      {"limit -1", short_id_, 0, -1, "-", "limit must be 4..16384 bytes"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Read(c.id, c.offset, c.limit, c.hash).message(), c.error)
        << c.name;
  }
}

// A second scope registered on the same root cannot see the message. It gets the same UNAVAILABLE
// as an unknown id, so other scopes' contents are not revealed.
TEST_F(EvidenceTest, ScopeAndDenials) {
  Register("p", "other", root_);
  store::Scope elsewhere{"p", "other", "c"};
  EXPECT_EQ(LoadMessage(*store_, elsewhere, short_id_).message(),
            "UNAVAILABLE");

  // In the fixture's own scope the message carries its native id and its line in the transcript
  // file, counted from 1.
  auto m = LoadMessage(*store_, scope(), short_id_);
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->native, "u1");
  EXPECT_EQ(m->at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(m->line, 1);

  // Revoking one message hides only that message. Revoking the source afterwards hides the long
  // message as well.
  ASSERT_TRUE(Revoke("message", short_id_).ok());
  EXPECT_EQ(Read(short_id_, 0, 0).message(), "UNAVAILABLE");
  EXPECT_TRUE(Read(long_id_, 0, 0).ok());
  ASSERT_TRUE(Revoke("source", source_).ok());
  EXPECT_EQ(Read(long_id_, 0, 0).message(), "UNAVAILABLE");
}

TEST_F(EvidenceTest, CorruptBodiesAndTheOrderOfChecks) {
  // Appending to every stored body makes the bodies disagree with their recorded versions, which
  // Read reports as EVIDENCE_CORRUPT.
  ASSERT_TRUE(store_->data()->Exec("UPDATE messages SET body=body||'!'").ok());
  EXPECT_EQ(Read(short_id_, 0, 0).message(), "EVIDENCE_CORRUPT");
  // The body is checked after the session and native denials but before the
  // source and message denials.
  ASSERT_TRUE(Revoke("message", long_id_).ok());  // also denies native a1
  // Revoke's native denial of a1 is checked before the body, so the corrupt body is not reported.
  EXPECT_EQ(Read(long_id_, 0, 0).message(), "UNAVAILABLE");
  // A bare 'message' row in the denials table, without the native denial Revoke adds, is checked
  // only after the body, so the corruption wins.
  ASSERT_TRUE(
      store_->policy()
          ->Exec("INSERT INTO denials(kind,id,reason) VALUES('message',?,'x')",
                 {short_id_})
          .ok());
  EXPECT_EQ(Read(short_id_, 0, 0).message(), "EVIDENCE_CORRUPT");
}

// The rows show the rules. Counts are checked first: 1..64 dependencies and 1..64 supports. Then
// each dependency must be available and unique; an unavailable duplicate reports UNAVAILABLE. Then
// each support must cite a declared dependency at its current hash, with a non-empty range
// starting at or after 0 and ending on a boundary within the body. Dependencies need not be cited,
// and supports may overlap.
TEST_F(EvidenceTest, ValidateRefs) {
  const std::string h = store::Hash("abc\xc3\xa9");
  const std::string hl = store::Hash(long_text_);
  // Builds n identical refs, for the support-count limits.
  auto refs = [](int n, const store::Ref& r) {
    return std::vector<store::Ref>(n, r);
  };
  // Only the first of these 64 ids exists, so the list passes the count check and then fails on
  // the unknown ids.
  std::vector<std::string> deps64;
  for (int i = 0; i < 64; ++i)
    deps64.push_back(i == 0 ? short_id_ : "x" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> deps;
    std::vector<store::Ref> supports;
    std::string error;
  } kCases[] = {
      {"whole body", {short_id_}, {{short_id_, h, 0, 5}}, ""},
      {"uncited dependency, overlapping supports",
       {short_id_, long_id_},
       {{short_id_, h, 0, 3}, {short_id_, h, 1, 5}},
       ""},
      {"no dependency",
       {},
       {{short_id_, h, 0, 5}},
       "1..64 dependencies and supports required"},
      {"no support",
       {short_id_},
       {},
       "1..64 dependencies and supports required"},
      {"65 supports",
       {short_id_},
       refs(65, {short_id_, h, 0, 5}),
       "1..64 dependencies and supports required"},
      {"64 supports", {short_id_}, refs(64, {short_id_, h, 0, 5}), ""},
      {"64 dependencies pass the count",
       deps64,
       {{short_id_, h, 0, 5}},
       "UNAVAILABLE"},
      {"duplicate readable",
       {short_id_, short_id_},
       {{short_id_, h, 0, 5}},
       "duplicate dependency"},
      {"duplicate unavailable",
       {"nope", "nope"},
       {{short_id_, h, 0, 5}},
       "UNAVAILABLE"},
      {"undeclared",
       {short_id_},
       {{long_id_, hl, 0, 2}},
       "invalid support range/version or undeclared dependency"},
      {"stale hash",
       {short_id_},
       {{short_id_, hl, 0, 2}},
       "invalid support range/version or undeclared dependency"},
      {"empty range",
       {short_id_},
       {{short_id_, h, 2, 2}},
       "invalid support range/version or undeclared dependency"},
      {"negative start",
       {short_id_},
       {{short_id_, h, -1, 2}},
       "invalid support range/version or undeclared dependency"},
      {"end inside a character",
       {short_id_},
       {{short_id_, h, 0, 4}},
       "invalid support range/version or undeclared dependency"},
      {"end past the body",
       {short_id_},
       {{short_id_, h, 0, 6}},
       "invalid support range/version or undeclared dependency"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ValidateRefs(*store_, scope(), c.deps, c.supports).message(),
              c.error)
        << c.name;
  }
  // With 65 dependencies the count error comes back instead of UNAVAILABLE, so counting happens
  // before any lookup.
  std::vector<std::string> deps65 = deps64;
  deps65.push_back("y");
  EXPECT_EQ(
      ValidateRefs(*store_, scope(), deps65, {{short_id_, h, 0, 5}}).message(),
      "1..64 dependencies and supports required");
}

}  // namespace
}  // namespace vantorel::hub::query
