/*
 * Tests for the store's revision string "data:policy" and its helpers. Each committed Transaction
 * on a database raises that database's half by one, and a failing body, statement or nested start
 * rolls everything back. The tests also cover Check's exact comparison, the Denied and Allowed
 * lookups, the Ids query helper, and a recovery store that has no data database. The fixture opens
 * a fresh store with create set.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hub/store/store.h"
#include "temp_dir.h"

namespace vantorel::hub::store {
namespace {

using ::vantorel::testing::TempDir;

class StoreRevision : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(077);
    auto opened = Store::Open(tmp_ / "state", /*create=*/true);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(*opened);
  }

  // Returns "" on error, after recording the failure.
  std::string Revision() {
    auto r = store_->Revision();
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : "";
  }

  // Writes the denial straight into the policy database, without Revoke's checks.
  void Deny(const std::string& kind, const std::string& id) {
    Status s = store_->policy()->Exec(
        "INSERT INTO denials(kind,id,reason) VALUES(?,?,'test')", {kind, id});
    ASSERT_TRUE(s.ok()) << s.message();
  }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

// Commits are counted, not rows: two inserts raise policy from 0 to 1, and even an empty body on
// the data database raises data to 1.
TEST_F(StoreRevision, EachCommitRaisesItsOwnDatabase) {
  EXPECT_EQ(Revision(), "0:0");
  auto insert_two = [](Database& tx) {
    RETURN_IF_ERROR(tx.Exec("INSERT INTO grants VALUES('a','p','e','c','x')"));
    return tx.Exec("INSERT INTO grants VALUES('b','p','e','c','x')");
  };
  ASSERT_TRUE(Transaction(*store_->policy(), insert_two).ok());
  EXPECT_EQ(Revision(), "0:1");  // two rows, one raise
  ASSERT_TRUE(
      Transaction(*store_->data(), [](Database&) { return Status(); }).ok());
  EXPECT_EQ(Revision(), "1:1");
}

TEST_F(StoreRevision, FailedTransactionChangesNothing) {
  auto count = [&] {
    return *store_->policy()->QueryInt("SELECT count(*) FROM grants");
  };
  // The insert succeeds and then the body fails; count() == 0 below shows that the insert was
  // rolled back.
  Status s = Transaction(*store_->policy(), [](Database& tx) {
    RETURN_IF_ERROR(tx.Exec("INSERT INTO grants VALUES('a','p','e','c','x')"));
    return Error("body failed");
  });
  EXPECT_EQ(s.message(), "body failed");

  // A failing statement, and a nested transaction, end the same way.
  s = Transaction(*store_->policy(), [](Database& tx) {
    RETURN_IF_ERROR(tx.Exec("INSERT INTO grants VALUES('a','p','e','c','x')"));
    // Reusing id 'a' breaks the unique constraint, and the SQLite message comes through unchanged.
    return tx.Exec("INSERT INTO grants VALUES('a','p','e','c','x')");
  });
  EXPECT_EQ(s.message(), "UNIQUE constraint failed: grants.id");
  s = Transaction(*store_->policy(), [](Database& tx) {
    RETURN_IF_ERROR(tx.Exec("INSERT INTO grants VALUES('a','p','e','c','x')"));
    // A Transaction on a connection that already has one open fails, and the outer transaction
    // reports that message and rolls back.
    return Transaction(tx, [](Database&) { return Status(); });
  });
  EXPECT_EQ(s.message(), "cannot start a transaction within a transaction");

  // None of the three attempts left a row or raised the revision.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(Revision(), "0:0");
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(
      Transaction(*store_->policy(), [](Database&) { return Status(); }).ok());
  EXPECT_EQ(Revision(), "0:1");
}

// Check compares the whole string with the current "0:1". An empty string, a trailing space, a
// stale value or a leading zero each gives REVISION_CONFLICT with kind kConflict, while a match
// gives an empty message and kOk.
TEST_F(StoreRevision, Check) {
  ASSERT_TRUE(
      Transaction(*store_->policy(), [](Database&) { return Status(); }).ok());
  static const struct {
    const char* expected;
    bool ok;
  } kCases[] = {
      {"0:1", true},   {"", false},  // no wildcard
      {"0:1 ", false}, {"0:0", false}, {"00:1", false},
  };
  for (const auto& c : kCases) {
    Status checked = store_->Check(c.expected);
    EXPECT_EQ(checked.message(), c.ok ? "" : "REVISION_CONFLICT")
        << "\"" << c.expected << "\"";
    EXPECT_EQ(checked.kind(), c.ok ? StatusKind::kOk : StatusKind::kConflict)
        << "\"" << c.expected << "\"";
  }
}

// A denial matches on kind and id together, and the id case matters. A denied pair gives
// UNAVAILABLE with kind kUnavailable, and a database error, such as the dropped table, comes back
// as its own message.
TEST_F(StoreRevision, DeniedAndAllowed) {
  EXPECT_TRUE(store_->Allowed(kDenySource, "x").ok());
  EXPECT_FALSE(*store_->Denied(kDenySource, "x"));
  Deny(kDenySource, "x");
  EXPECT_TRUE(*store_->Denied(kDenySource, "x"));
  EXPECT_EQ(store_->Allowed(kDenySource, "x").message(), "UNAVAILABLE");
  EXPECT_EQ(store_->Allowed(kDenySource, "x").kind(), StatusKind::kUnavailable);
  // The kind is part of the identity of a denial.
  EXPECT_TRUE(store_->Allowed(kDenyMessage, "x").ok());
  EXPECT_TRUE(store_->Allowed(kDenySource, "X").ok());

  ASSERT_TRUE(store_->policy()->Exec("DROP TABLE denials").ok());
  EXPECT_EQ(store_->Allowed(kDenySource, "x").message(),
            "no such table: denials");
}

// Rows come back in the query's order; no rows is an ok empty vector. A missing table, or a
// placeholder without an argument, is an error.
TEST_F(StoreRevision, Ids) {
  Database& db = *store_->policy();
  auto none = Ids(db, "SELECT id FROM grants WHERE project=?", {"p"});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(db.Exec("INSERT INTO grants VALUES('b','p','e','c','x');"
                      "INSERT INTO grants VALUES('a','p','e','c','x');"
                      "INSERT INTO grants VALUES('c','q','e','c','x')")
                  .ok());
  auto some =
      Ids(db, "SELECT id FROM grants WHERE project=? ORDER BY id DESC", {"p"});
  ASSERT_TRUE(some.ok()) << some.message();
  EXPECT_EQ(*some, (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(Ids(db, "SELECT id FROM nope").message(), "no such table: nope");
  EXPECT_EQ(Ids(db, "SELECT id FROM grants WHERE project=?").message(),
            "sql: expected 1 arguments, got 0");
}

// The recovery store has no open data database, so Revision fails, yet a policy transaction with
// an empty body still raises meta.revision from 0 to 1.
TEST_F(StoreRevision, RecoveryStoreHasNoDataRevision) {
  store_->Close();
  auto recovery = Store::OpenRecovery(tmp_ / "state");
  ASSERT_TRUE(recovery.ok()) << recovery.message();
  EXPECT_EQ((*recovery)->Revision().message(), "sql: database is closed");
  // The offline restore raises the policy revision with an empty body.
  EXPECT_TRUE(Transaction(*(*recovery)->policy(), [](Database&) {
                return Status();
              }).ok());
  EXPECT_EQ(*(*recovery)->policy()->QueryInt("SELECT revision FROM meta"), 1);
}

}  // namespace
}  // namespace vantorel::hub::store
