// Search and claims over a real store whose rows are written directly, for
// the cases an import cannot produce cheaply: corrupt bodies and full windows.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "hub/query/claims.h"
#include "hub/query/recall.h"
#include "hub/store/identifiers.h"
#include "hub/store/store.h"

namespace vantorel::hub::query {
namespace {

// All messages cite this source, which belongs to project p and environment e as scope_ does.
constexpr char kSource[] = "source-1";

// Each test gets a fresh store in its own temporary directory with one source row, plus helpers
// that write message rows directly and run Search under scope_.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantorel-recall-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = store::Store::Open(dir_, true);
    ASSERT_TRUE(st.ok()) << st.message();
    st_ = std::move(st).value();
    ASSERT_TRUE(db()
                    .Exec("INSERT INTO sources(id,project,environment,session,"
                          "generation,path_hash,snapshot_hash,line_count) "
                          "VALUES(?,'p','e','s','g','','',0)",
                          {kSource})
                    .ok());
  }
  void TearDown() override {
    // The store is released before its directory is removed, so no store files stay open during
    // remove_all.
    st_.reset();
    std::filesystem::remove_all(dir_);
  }

  store::Database& db() { return *st_->data(); }

  // Stores `n` messages of `role` whose bodies are `body` followed by their
  // number; returns their identifiers, oldest first.
  std::vector<std::string> add(int n, const std::string& body,
                               const std::string& role = "user") {
    std::vector<std::string> out;
    // All n inserts share one transaction. EXPECT is used because ASSERT cannot return from a
    // function that returns a value.
    EXPECT_TRUE(db().Exec("BEGIN").ok());
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(next_++);
      const std::string text = body + " " + std::to_string(i);
      // The id fills the third column too, the hash covers the exact body, and the last column
      // holds the lower-cased body. For example, n=2 with "Needle" stores "Needle 0" and "Needle
      // 1".
      EXPECT_TRUE(db().Exec("INSERT INTO messages VALUES(?,?,?,?,?,?,?,?,?)",
                            {id, kSource, id, int64_t{1}, role, text,
                             store::Hash(text), "", unicode::ToLower(text)})
                      .ok());
      out.push_back(id);
    }
    EXPECT_TRUE(db().Exec("COMMIT").ok());
    return out;
  }

  // Only the body changes, so the hash and lower-cased column still describe the old text and the
  // row still matches its old terms.
  void corrupt(const std::string& id) {
    ASSERT_TRUE(db().Exec("UPDATE messages SET body=body||'!' WHERE id=?", {id}).ok());
  }

  // current=true takes the path that first reads the newest user messages (the latest scan,
  // context_get); budget defaults to 0.
  vantorel::Result<Result> search(bool current, const std::string& q,
                                  int64_t budget = 0) {
    Query query;
    query.query = q;
    query.budget = budget;
    return Search(*st_, scope_, current, query);
  }

  std::string dir_;
  std::unique_ptr<store::Store> st_;
  store::Scope scope_{"p", "e", "reader"};
  int next_ = 0;
};

// Keeps result order, so tests check ranking as well as membership.
std::vector<std::string> itemIds(const Result& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.push_back(item.id);
  return out;
}

TEST_F(SearchTest, FullWindowsAddTheirGapsInStepOrder) {
  // 10001 user messages: the latest scan sees 501, the message scan 10001.
  const auto ids = add(10001, "Needle");
  // A budget of 256 cannot hold the eight items, so every text comes back empty and the last gap
  // states the estimated need.
  auto r = search(true, "needle", 256);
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
  EXPECT_EQ(itemIds(*r), want);
  for (const auto& item : r->items) EXPECT_EQ(item.text, "") << item.id;
}

TEST_F(SearchTest, WindowsExactlyFullAddNoGap) {
  // 500 user plus 9500 assistant rows make 10000, so both windows are full but not exceeded and
  // only the two fixed notes remain.
  add(500, "needle");
  add(9500, "needle", "assistant");
  auto r = search(true, "needle");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->gaps.size(), 2u);
  EXPECT_EQ(r->code, "OK");
  EXPECT_EQ(r->items.size(), 8u);
}

TEST_F(SearchTest, CorruptMessageFailsTheWholeSearch) {
  const auto ids = add(3, "alpha");
  add(2, "beta");
  corrupt(ids[0]);
  // The corrupt message is only met when the scan reaches it.
  auto beta = search(false, "beta");
  ASSERT_TRUE(beta.ok()) << beta.message();
  EXPECT_EQ(beta->items.size(), 2u);
  // "alpha" matches m0, so this scan reaches the corrupt body and the whole call fails.
  EXPECT_EQ(search(false, "alpha").message(), "EVIDENCE_CORRUPT");
  // context_get stops after the three newest user messages and never meets
  // the oldest one.
  EXPECT_EQ(search(true, "beta").message(), "");
  // ids[2] is "alpha 2", one of the three newest user messages m4, m3, m2, so context_get now
  // reads a corrupt body.
  corrupt(ids[2]);
  EXPECT_EQ(search(true, "beta").message(), "EVIDENCE_CORRUPT");
}

TEST_F(SearchTest, DeniedMessagesAndTheirClaimsAreSkipped) {
  const auto ids = add(2, "gamma");
  const std::string rev = *st_->Revision();
  // The claim depends on ids[0] and cites bytes 0 to 5 of "gamma 0", the word gamma, under that
  // body's hash.
  ClaimInput in{"p", "e", "Gamma holds", "always", {ids[0]},
                {{ids[0], store::Hash("gamma 0"), 0, 5}}, rev, "", ""};
  auto made = CreateClaim(*st_, in);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(Confirm(*st_, made->at("id"), *st_->Revision(), "checked").ok());

  auto before = search(false, "gamma");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(itemIds(*before),
            (std::vector<std::string>{made->at("id"), ids[1], ids[0]}));

  // The denial goes into the policy database and hides both the message and the claim that depends
  // on it.
  ASSERT_TRUE(st_->policy()
                  ->Exec("INSERT INTO denials(kind,id,reason) VALUES('message',?,'r')",
                         {ids[0]})
                  .ok());
  auto after = search(false, "gamma");
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(itemIds(*after), (std::vector<std::string>{ids[1]}));
}

TEST_F(SearchTest, ClaimWithCorruptDependencyFailsRecall) {
  const auto ids = add(1, "delta");
  ClaimInput in{"p", "e", "Delta holds", "always", {ids[0]},
                {{ids[0], store::Hash("delta 0"), 0, 5}}, *st_->Revision(), "", ""};
  auto made = CreateClaim(*st_, in);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(Confirm(*st_, made->at("id"), *st_->Revision(), "checked").ok());
  corrupt(ids[0]);
  // "holds" appears only in the claim text, so the failure comes from checking the claim's
  // dependency.
  EXPECT_EQ(search(false, "holds").message(), "EVIDENCE_CORRUPT");
}

TEST_F(SearchTest, ConfirmOfUnknownIdGivesTheNoRowError) {
  const std::string rev = *st_->Revision();
  EXPECT_EQ(Confirm(*st_, "nope", rev, "checked").message(), store::kNoRows);
  // A failed Confirm leaves the revision unchanged.
  EXPECT_EQ(*st_->Revision(), rev);
}

}  // namespace
}  // namespace vantorel::hub::query
