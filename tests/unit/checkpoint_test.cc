#include "hub/store/checkpoint.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "hub/store/store.h"
#include "temp_dir.h"

namespace vantorel::hub::store {
namespace {

using ::vantorel::testing::TempDir;

// Frames of the data log and how many of them are in the database file, as
// a passive checkpoint (which copies nothing more here) reports them.
struct LogState {
  int frames = -1;
  int copied = -1;
};

LogState ReadLog(Database& db) {
  LogState s;
  EXPECT_EQ(
      sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                &s.frames, &s.copied),
      SQLITE_OK);
  return s;
}

// Commits about `pages` pages of new rows in one data transaction.
void Write(Store& store, int pages) {
  Status s = Transaction(*store.data(), [&](Database& tx) {
    return tx.Exec(
        "CREATE TABLE IF NOT EXISTS filler(x TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE "
        "i<?) INSERT INTO filler SELECT randomblob(3500) FROM n",
        {pages});
  });
  ASSERT_TRUE(s.ok()) << s.message();
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(077);
    dir_ = tmp_ / "state";
    auto store = Store::Open(dir_, /*create=*/true);
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(*store);
  }

  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(CheckpointTest, SmallCommitsLeaveTheLogToLaterRounds) {
  ASSERT_NE(store_->checkpointer(), nullptr);
  Write(*store_, 10);
  EXPECT_EQ(store_->checkpointer()->rounds(), 0);
}

TEST_F(CheckpointTest, ALargeCommitIsCopiedOnTheCheckpointThread) {
  Write(*store_, kCheckpointFrames + 100);
  // The commit returned without copying; the thread's round copies it all.
  store_->checkpointer()->WaitForRound();
  EXPECT_GE(store_->checkpointer()->rounds(), 1);
  LogState log = ReadLog(*store_->data());
  EXPECT_GT(log.frames, kCheckpointFrames);
  EXPECT_EQ(log.copied, log.frames);
}

TEST_F(CheckpointTest, ACommitOverTheBacklogWaitsForARound) {
  Write(*store_, kCheckpointBacklogFrames + 100);
  // No wait here: the commit itself waited for a whole round.
  EXPECT_GE(store_->checkpointer()->rounds(), 1);
  LogState log = ReadLog(*store_->data());
  EXPECT_EQ(log.copied, log.frames);
}

TEST_F(CheckpointTest, ClosingFoldsTheLogIntoTheDatabase) {
  Write(*store_, kCheckpointFrames + 100);
  store_->Close();
  // The last connection to close copies the log and removes it, as before.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/data.sqlite-wal"));
  auto db = Database::Open(dir_ + "/data.sqlite");
  ASSERT_TRUE(db.ok()) << db.message();
  auto rows = (*db)->QueryInt("SELECT count(*) FROM filler");
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(*rows, kCheckpointFrames + 100);
}

}  // namespace
}  // namespace vantorel::hub::store
