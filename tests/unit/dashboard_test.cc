/*
 * Tests the hub dashboard: reporting per-source activity through ReportActivity, and building a
 * scope's board with Dashboard. DashboardTest opens a real store in a temporary directory and
 * writes sources and messages as raw rows. Denials go through test helpers, and claims through the
 * query layer. Store time comes from `now_`, so each test can move the clock before a report or a
 * board read. Each test checks window limits, ordering, freshness, hiding of denied items, or the
 * JSON encoding of the board and its cards.
 */
#include "hub/dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "hub/query/claims.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"
#include "hub/store/store.h"
#include "message_rows.h"
#include "temp_dir.h"

namespace vantorel::hub::dashboard {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
// The record; the operation of the same name hides it.
using Board = DashboardView;

// 2026-12-14T10:35:22Z
const system_clock::time_point kNoon =
    system_clock::time_point(seconds(1797244522));

// A real store whose sources and messages are written as rows, so windows
// of hundreds of sources or messages cost no imports, and whose wall clock
// the test sets.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    auto opened = store::Store::Open(dir_, true);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(opened).value();
    // The closure reads `now_` on every call, so assigning `now_` in a test moves the store's
    // clock without reopening the store.
    store_->set_clock([this] { return now_; });
  }
  // Closes the store explicitly while the temporary directory still exists.
  void TearDown() override { store_.reset(); }

  store::Store& st() { return *store_; }
  store::Database& data() { return *store_->data(); }

  // Adds source `id` of session `session` ("s-" + id when empty), first
  // imported at `imported_at`.
  void AddSource(const std::string& id,
                 const std::string& imported_at = "2026-01-01 00:00:00",
                 const std::string& project = "p",
                 const std::string& session = "") {
    // The fixed columns ('e', 'g1', 'sh', 7) are what the encoded card in
    // SmallScopeBeforeAnyReport expects to see.
    ASSERT_TRUE(data()
                    .Exec("INSERT INTO sources(id,project,environment,session,"
                          "generation,path_hash,snapshot_hash,line_count,"
                          "imported_at) VALUES(?,?,'e',?,'g1','h','sh',7,?)",
                          {id, project, session.empty() ? "s-" + id : session,
                           imported_at})
                    .ok());
  }

  // Adds `n` messages to `source`, oldest first; returns their identifiers.
  std::vector<std::string> AddMessages(const std::string& source, int n,
                                       const std::string& prefix = "body ") {
    std::vector<std::string> out;
    // All `n` inserts share one transaction, so a call with 501 messages stays a single commit.
    EXPECT_TRUE(data().Exec("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      const std::string id = source + "-m" + std::to_string(i);
      const std::string body = prefix + std::to_string(i);
      // Identifiers run "src-m0", "src-m1" and so on, with bodies "body 0", "body 1". The sequence
      // is i + 1, so the last message added is the newest.
      EXPECT_TRUE(
          testing::InsertMessage(data(), id, source, body, "user", i + 1).ok());
      out.push_back(id);
    }
    EXPECT_TRUE(data().Exec("COMMIT").ok());
    return out;
  }

  void Deny(const std::string& kind, const std::string& id) {
    ASSERT_TRUE(testing::InsertDenial(*store_, kind, id).ok());
  }

  std::string revision() {
    auto r = store_->Revision();
    // On failure the error text is returned, so a comparison against a revision such as "0:0"
    // fails visibly instead of crashing.
    return r.ok() ? *r : r.message();
  }

  // A candidate claim of scope p/e resting on the whole of message `id`.
  std::string FileClaim(const std::string& id, const std::string& body,
                        const std::string& text) {
    query::ClaimInput in;
    in.project = "p";
    in.environment = "e";
    in.text = text;
    in.conditions = "always";
    in.dependencies = {id};
    // The reference spans the whole body, from byte 0 to its length. For "body 0" that is bytes 0
    // to 6, with the hash of those exact bytes.
    in.supports = {store::Ref{id, store::Hash(body), 0,
                              static_cast<int64_t>(body.size())}};
    // The current revision is read just before the call, so each claim is filed against the latest
    // state.
    in.expected = revision();
    auto made = query::CreateClaim(st(), in);
    EXPECT_TRUE(made.ok()) << made.message();
    // An empty identifier is returned after the failed expectation is recorded, so later
    // comparisons fail instead of throwing.
    return made.ok() ? made->at("id") : "";
  }

  Status Report(const std::string& source, int64_t sequence,
                const std::string& phase = "running",
                const std::string& lifecycle = "open") {
    // The approval is always "approved"; ReportSequenceMustRisePerSource checks that it is stored
    // as given.
    return ReportActivity(st(), source, sequence, phase, lifecycle, "approved");
  }

  Board board() {
    auto b = Dashboard(st(), scope_);
    EXPECT_TRUE(b.ok()) << b.message();
    // A default board is returned on error so callers can go on; the failed expectation already
    // marks the test.
    return b.ok() ? *b : Board{};
  }

  ::vantorel::testing::TempDir temp_;  // removed after TearDown
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  system_clock::time_point now_ = kNoon;
  // Consumer "c" appears in the encoded scope of the empty board.
  const store::Scope scope_{"p", "e", "c"};
};

// Copies the fixed notes; every board lists these first in `gaps`, and limit notes are appended
// after them.
const std::vector<std::string> kNotes(std::begin(kFixedNotes),
                                      std::end(kFixedNotes));

// Each case breaks several rules at once, so the expected message shows which check runs first.
// For example, "sequence 0" also has an unknown source and phase "Bogus", yet fails with
// kReportRequired.
TEST_F(DashboardTest, ReportChecksInOrderAndLeavesNoTableBehind) {
  AddSource("src");
  // Exactly kMaxApproval bytes is accepted; the case below adds one byte to exceed the limit.
  const std::string approval_max(kMaxApproval, ' ');
  static const struct {
    const char* name;
    std::string source;
    int64_t sequence;
    std::string phase;
    std::string lifecycle;
    std::string approval;
    std::string want;
  } kCases[] = {
      // The sequence is examined before the phase.
      {"sequence 0", "nothing", 0, "Bogus", "x", "ok", kReportRequired},
      {"negative sequence", "src", -1, "running", "open", "ok",
       kReportRequired},
      {"empty approval", "src", 1, "running", "open", "", kReportRequired},
      {"approval over 1024 bytes", "src", 1, "running", "open",
       approval_max + "x", kReportRequired},
      {"capitalised phase", "nothing", 1, "Running", "x", "ok", kInvalidPhase},
      {"unknown phase", "src", 1, "done", "open", "ok", kInvalidPhase},
      {"capitalised lifecycle", "nothing", 1, "idle", "Open", "ok",
       kInvalidLifecycle},
      {"empty lifecycle", "src", 1, "failed", "", "ok", kInvalidLifecycle},
      {"no such source", "nothing", 1, "idle", "ended", "ok", "UNAVAILABLE"},
  };
  for (const auto& c : kCases) {
    Status s = ReportActivity(st(), c.source, c.sequence, c.phase, c.lifecycle,
                              c.approval);
    EXPECT_EQ(s.message(), c.want) << c.name;
  }
  // No failing report leaves an activity table behind; it stays absent.
  EXPECT_FALSE(st().activity().has_value());

  // White space is an approval; 1024 bytes of it is within the limit.
  int64_t sequence = 0;
  // Sequences 1 through 6 rise, so every phase is accepted; the last, "failed", is what remains.
  for (const char* phase : {"idle", "running", "waiting_answer",
                            "waiting_approval", "completed", "failed"}) {
    Status s =
        ReportActivity(st(), "src", ++sequence, phase, "ended", approval_max);
    EXPECT_TRUE(s.ok()) << phase << ": " << s.message();
  }
  ASSERT_TRUE(st().activity().has_value());
  EXPECT_EQ(st().activity()->at("src").activity.phase, "failed");
}

TEST_F(DashboardTest, ReportSequenceMustRisePerSource) {
  AddSource("a");
  AddSource("b");
  ASSERT_TRUE(Report("a", 5, "running").ok());
  // An equal sequence is refused as well as a lower one, and neither changes the stored phase.
  EXPECT_EQ(Report("a", 5, "idle").message(), kOutOfOrder);
  EXPECT_EQ(Report("a", 4, "idle").message(), kOutOfOrder);
  EXPECT_EQ(st().activity()->at("a").activity.phase, "running");
  // Sequences are per source.
  EXPECT_TRUE(Report("b", 1).ok());

  // The clock moves before the accepted report so that `at` can be told apart from the earlier
  // report's time.
  now_ = kNoon + seconds(7);
  ASSERT_TRUE(Report("a", 6, "completed", "ended").ok());
  const ObservedActivity& seen = st().activity()->at("a");
  EXPECT_EQ(seen.activity.sequence, 6);
  EXPECT_EQ(seen.activity.phase, "completed");
  EXPECT_EQ(seen.activity.lifecycle, "ended");
  EXPECT_EQ(seen.activity.approval, "approved");
  EXPECT_EQ(seen.at, kNoon + seconds(7));
  EXPECT_EQ(revision(), "0:0");  // no database changed
}

TEST_F(DashboardTest, ReportNeedsAReadableSourceOfAnyProject) {
  AddSource("other", "2026-01-01 00:00:00", "q");
  // Project "q" lies outside the fixture's scope "p", yet the report is accepted.
  EXPECT_TRUE(Report("other", 1).ok());

  AddSource("revoked");
  Deny(store::kDenySource, "revoked");
  EXPECT_EQ(Report("revoked", 1).message(), "UNAVAILABLE");

  // Another generation of a revoked session is hidden with it.
  AddSource("g2", "2026-01-01 00:00:00", "p", "shared");
  // The session key is (p, e, shared). Source g2 carries that session, so it is hidden although
  // the source itself has no denial.
  Deny(store::kDenySession, store::Key({"p", "e", "shared"}));
  EXPECT_EQ(Report("g2", 1).message(), "UNAVAILABLE");
  // Only "other" was recorded; both hidden sources were refused.
  EXPECT_EQ(st().activity()->size(), 1u);
}

TEST_F(DashboardTest, TableTracksAtMost500Sources) {
  ASSERT_TRUE(data().Exec("BEGIN").ok());
  // Creates 501 sources, s0 to s500, so one more than the table holds.
  for (int i = 0; i <= 500; ++i) AddSource("s" + std::to_string(i));
  ASSERT_TRUE(data().Exec("COMMIT").ok());
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(Report("s" + std::to_string(i), 1).ok()) << i;
  }
  // s500 is readable but would be the 501st tracked source.
  EXPECT_EQ(Report("s500", 1).message(), kWindowLimit);
  // The 500 tracked sources can still be updated, and ordering still holds.
  EXPECT_TRUE(Report("s0", 2, "idle").ok());
  // s499 is already at sequence 1, so the ordering rule applies to tracked sources even with the
  // table full.
  EXPECT_EQ(Report("s499", 1).message(), kOutOfOrder);
  EXPECT_EQ(st().activity()->size(), 500u);
}

TEST_F(DashboardTest, SmallScopeBeforeAnyReport) {
  Board empty = board();
  // With no sources or claims, fast and slow are empty and gaps holds only the three fixed notes.
  EXPECT_EQ(json::Encode(empty),
            "{\"scope\":{\"project\":\"p\",\"environment\":\"e\",\"consumer\":"
            "\"c\"},\"fast\":[],\"slow\":[],\"gaps\":[\"" +
                kNotes[0] + "\",\"" + kNotes[1] + "\",\"" + kNotes[2] + "\"]}");

  AddSource("old", "2026-01-01 00:00:00");
  AddSource("new", "2026-01-02 00:00:00");
  Board b = board();
  ASSERT_EQ(b.fast.size(), 2u);
  // "new" was imported a day later, so it comes first.
  EXPECT_EQ(b.fast[0].source.id, "new");
  EXPECT_EQ(b.fast[1].source.id, "old");
  EXPECT_EQ(b.gaps, kNotes);
  const std::string card = json::Encode(b.fast[1]);
  // A source with no report encodes phase, lifecycle and freshness as "unknown", and the
  // observed_at key is left out entirely.
  EXPECT_EQ(card,
            "{\"source\":{\"coverage\":\"visible-text snapshot only\","
            "\"generation\":\"g1\",\"id\":\"old\",\"imported_at\":\"2026-01-01 "
            "00:00:00\",\"lines\":7,\"session\":\"s-old\",\"snapshot_hash\":"
            "\"sh\"},\"recent\":[],\"phase\":\"unknown\",\"lifecycle\":"
            "\"unknown\",\"freshness\":\"unknown\"}");
}

// Source "b" was imported earlier, so the reported source "a" is always fast[0].
TEST_F(DashboardTest, FreshForSixtySecondsThenStale) {
  AddSource("a");
  AddSource("b", "2025-01-01 00:00:00");
  // Accepted 0.9 s into the second: shown to the whole second.
  now_ = kNoon + std::chrono::milliseconds(900);
  ASSERT_TRUE(Report("a", 1, "waiting_approval", "open").ok());

  static const struct {
    std::chrono::milliseconds after;
    const char* want;
  } kCases[] = {
      {std::chrono::milliseconds(0), "fresh"},
      {std::chrono::milliseconds(60000), "fresh"},
      {std::chrono::milliseconds(60001), "stale"},
      {std::chrono::milliseconds(61000), "stale"},
      {std::chrono::hours(48), "stale"},
  };
  for (const auto& c : kCases) {
    now_ = kNoon + std::chrono::milliseconds(900) + c.after;
    Board b = board();
    ASSERT_EQ(b.fast.size(), 2u);
    const Card& card = b.fast[0];
    EXPECT_EQ(card.freshness, c.want) << c.after.count();
    // The last phase is shown whatever its age.
    EXPECT_EQ(card.phase, "waiting_approval") << c.after.count();
    EXPECT_EQ(card.lifecycle, "open") << c.after.count();
    // The 0.9 s is dropped from the shown time, which stays 10:35:22Z.
    EXPECT_EQ(card.observed_at, "2026-12-14T10:35:22Z") << c.after.count();
    EXPECT_NE(
        json::Encode(card).find(",\"freshness\":\"" + std::string(c.want) +
                                "\",\"observed_at\":\"2026-12-14T10:35:22Z\"}"),
        std::string::npos);
    EXPECT_EQ(b.fast[1].freshness, "unknown");
    EXPECT_EQ(b.fast[1].observed_at, "");
  }
}

TEST_F(DashboardTest, PreviewsSkipUnreadableMessages) {
  AddSource("src");
  std::vector<std::string> ids = AddMessages("src", 6);
  // ids[5] is hidden by a message denial, and ids[3] by a native key built from project,
  // environment, session and identifier.
  Deny(store::kDenyMessage, ids[5]);
  Deny(store::kDenyNative, store::Key({"p", "e", "s-src", ids[3]}));
  std::vector<std::string> shown;
  const Board b = board();
  for (const store::Item& item : b.fast.at(0).recent) {
    shown.push_back(item.id);
    EXPECT_EQ(item.kind, "evidence");
    EXPECT_EQ(item.text, "body " + item.id.substr(item.id.size() - 1));
  }
  // Newest first, skipping the two denied messages. ids[0] is readable yet not shown, so the
  // preview holds three items here.
  EXPECT_EQ(shown, (std::vector<std::string>{ids[4], ids[2], ids[1]}));

  // A preview is the first 1000 bytes of the body.
  AddSource("long", "2027-01-01 00:00:00");
  AddMessages("long", 1, std::string(1500, 'x'));
  const store::Item preview = board().fast.at(0).recent.at(0);
  EXPECT_EQ(preview.text, std::string(1000, 'x'));
  // The evidence reference is cut at the same 1000 bytes as the text.
  EXPECT_EQ(preview.evidence->at(0).end, 1000);
}

TEST_F(DashboardTest, PreviewScanStopsAt500Messages) {
  AddSource("big");
  std::vector<std::string> ids = AddMessages("big", 501);
  // Denials live in the policy database, so they get their own transaction there.
  ASSERT_TRUE(st().policy()->Exec("BEGIN").ok());
  // Denies the newest 500 messages, leaving only ids[0], the oldest, readable.
  for (int i = 1; i <= 500; ++i) Deny(store::kDenyMessage, ids[i]);
  ASSERT_TRUE(st().policy()->Exec("COMMIT").ok());
  Board b = board();
  // The oldest message is readable but lies outside the window.
  EXPECT_TRUE(b.fast.at(0).recent.empty());
  std::vector<std::string> want = kNotes;
  want.push_back("MESSAGE_WINDOW_LIMIT: big");
  // The limit is reported as a gap naming the source, not as an error.
  EXPECT_EQ(b.gaps, want);
}

TEST_F(DashboardTest, FiftyNewestSources) {
  ASSERT_TRUE(data().Exec("BEGIN").ok());
  // Creates 51 sources, s10 to s60, each with an import time later than the one before.
  for (int i = 10; i <= 60; ++i) {
    AddSource("s" + std::to_string(i),
              "2026-01-01 " + std::to_string(i) + ":00:00");
  }
  ASSERT_TRUE(data().Exec("COMMIT").ok());
  Board b = board();
  ASSERT_EQ(b.fast.size(), 50u);
  EXPECT_EQ(b.fast.front().source.id, "s60");
  EXPECT_EQ(b.fast.back().source.id, "s11");  // s10, the oldest, is left out
  std::vector<std::string> want = kNotes;
  want.push_back("SOURCE_WINDOW_LIMIT: older sources omitted");
  EXPECT_EQ(b.gaps, want);

  ASSERT_TRUE(data().Exec("BEGIN").ok());
  // Adding 450 more makes 501 sources. Past this count the board fails instead of trimming to the
  // newest 50.
  for (int i = 61; i <= 510; ++i) AddSource("s" + std::to_string(i));
  ASSERT_TRUE(data().Exec("COMMIT").ok());
  EXPECT_EQ(Dashboard(st(), scope_).message(), "SESSION_WINDOW_LIMIT");
}

TEST_F(DashboardTest, SlowMemoryShowsReadableClaimsNewestFirst) {
  AddSource("src");
  std::vector<std::string> ids = AddMessages("src", 3);
  // Four claims cover each way of being hidden: "first" stays a candidate and "second" is
  // confirmed, while "third" is revoked itself. "fourth" rests on ids[2], whose message is then
  // revoked.
  const std::string candidate = FileClaim(ids[0], "body 0", "first");
  const std::string active = FileClaim(ids[1], "body 1", "second");
  ASSERT_TRUE(query::Confirm(st(), active, revision(), "checked").ok());
  const std::string revoked = FileClaim(ids[0], "body 0", "third");
  const std::string lost = FileClaim(ids[2], "body 2", "fourth");
  ASSERT_TRUE(store::Revoke(st(), "claim", revoked, "wrong", revision()).ok());
  ASSERT_TRUE(
      store::Revoke(st(), "message", ids[2], "private", revision()).ok());

  Board b = board();
  ASSERT_EQ(b.slow.size(), 2u);
  // The confirmed claim is newer than the candidate, so it comes first, with the operator-reviewed
  // authority text.
  EXPECT_EQ(b.slow[0].id, active);
  EXPECT_EQ(b.slow[0].kind, "memory");
  EXPECT_EQ(b.slow[0].authority,
            "operator_reviewed; not an automatic user decision");
  EXPECT_EQ(b.slow[1].id, candidate);
  EXPECT_EQ(b.slow[1].authority, "candidate");
  EXPECT_EQ(b.slow[1].status, "candidate");
  // No limit note is added, since only two claims remain.
  EXPECT_EQ(b.gaps, kNotes);
  for (const store::Item& item : b.slow) {
    EXPECT_NE(item.id, revoked);
    EXPECT_NE(item.id, lost);  // its dependency was revoked
  }
}

TEST_F(DashboardTest, FiftyNewestClaims) {
  AddSource("src");
  std::vector<std::string> ids = AddMessages("src", 1);
  std::vector<std::string> claims;
  // Files 51 claims on the same message, one more than the window.
  for (int i = 0; i < 51; ++i) {
    claims.push_back(FileClaim(ids[0], "body 0", "claim " + std::to_string(i)));
  }
  Board b = board();
  ASSERT_EQ(b.slow.size(), 50u);
  EXPECT_EQ(b.slow.front().id, claims[50]);
  // claims[0], the oldest, is the one dropped.
  EXPECT_EQ(b.slow.back().id, claims[1]);
  std::vector<std::string> want = kNotes;
  want.push_back("MEMORY_WINDOW_LIMIT: older claims omitted");
  EXPECT_EQ(b.gaps, want);
}

TEST_F(DashboardTest, CorruptPreviewFailsTheDashboard) {
  AddSource("src");
  std::vector<std::string> ids = AddMessages("src", 2);
  // The body no longer matches the hash recorded at insert. This fails the whole board rather than
  // skipping the message.
  ASSERT_TRUE(
      data()
          .Exec("UPDATE messages SET body='tampered' WHERE id=?", {ids[1]})
          .ok());
  EXPECT_EQ(Dashboard(st(), scope_).message(), "EVIDENCE_CORRUPT");
}

TEST(DashboardTime, Rfc3339WholeSecondsUtc) {
  // Sub-second parts are dropped: 999 ms after kNoon still prints the same second.
  EXPECT_EQ(Rfc3339(kNoon), "2026-12-14T10:35:22Z");
  EXPECT_EQ(Rfc3339(kNoon + std::chrono::milliseconds(999)),
            "2026-12-14T10:35:22Z");
  // The epoch encodes as 1970-01-01T00:00:00Z.
  EXPECT_EQ(Rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vantorel::hub::dashboard
