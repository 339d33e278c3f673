#include "hub/backup/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "gtest/gtest.h"
#include "hub/store/store.h"
#include "temp_dir.h"

namespace vantorel::hub::backup {
namespace {

namespace fs = std::filesystem;
using store::Database;
using store::Store;
using ::vantorel::testing::ModeOf;
using ::vantorel::testing::TempDir;

// Adds one source row named `id` to the data database in its own
// transaction (so the data revision rises by one).
void AddSource(Store& store, const std::string& id) {
  Status s = store::Transaction(*store.data(), [&](Database& db) {
    return db.Exec(
        "INSERT INTO sources(id,project,environment,session,generation,"
        "path_hash,snapshot_hash,line_count) VALUES(?,'p','e','s','g','h','h',"
        "1)",
        {id});
  });
  ASSERT_TRUE(s.ok()) << s.message();
}

std::set<std::string> Sources(Database& db) {
  auto rows = store::Ids(db, "SELECT id FROM sources");
  EXPECT_TRUE(rows.ok()) << rows.message();
  return rows.ok() ? std::set<std::string>(rows->begin(), rows->end())
                   : std::set<std::string>{};
}

std::vector<std::string> Names(const std::string& dir,
                               const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(077);
    dir_ = tmp_ / "state";
    auto opened = Store::Open(dir_, /*create=*/true);
    ASSERT_TRUE(opened.ok()) << opened.message();
    store_ = std::move(*opened);
  }

  TempDir tmp_;
  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(BackupTest, WritesPinnedCopyAndManifest) {
  AddSource(*store_, "a");
  ASSERT_EQ(::mkdir((dir_ + "/backups").c_str(), 0755), 0);

  auto first = Backup(*store_);
  ASSERT_TRUE(first.ok()) << first.message();
  auto second = Backup(*store_);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_NE(first->backup, second->backup);
  EXPECT_EQ(*store_->Revision(), "1:0") << "a backup changes no revision";
  EXPECT_EQ(ModeOf(dir_ + "/backups"), 0700) << "a wider mode is set back";

  const std::string& target = first->backup;
  EXPECT_EQ(fs::path(target).parent_path(), dir_ + "/backups");
  EXPECT_EQ(fs::path(target).filename().string().size(), 48u);
  EXPECT_EQ(ModeOf(target), 0700);
  EXPECT_EQ(ModeOf(target + "/data.sqlite"), 0600);
  EXPECT_EQ(ModeOf(target + "/manifest.json"), 0600);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) {
    names.insert(e.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"data.sqlite", "manifest.json"}));

  auto instance = store_->policy()->QueryText("SELECT instance FROM meta");
  ASSERT_TRUE(instance.ok());
  EXPECT_EQ(*files::FileHash(target + "/data.sqlite"), first->sha256);
  EXPECT_EQ(*files::ReadFile(target + "/manifest.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"instance\": \"" +
                *instance +
                "\",\n"
                "  \"data_revision\": 1,\n"
                "  \"policy_revision\": 0,\n"
                "  \"sha256\": \"" +
                first->sha256 +
                "\",\n"
                "  \"authority\": \"" +
                kAuthority +
                "\"\n"
                "}");
  // Same content, same revisions: only the directory differs.
  std::string other = *files::ReadFile(second->backup + "/manifest.json");
  EXPECT_NE(other.find("\"data_revision\": 1,\n  \"policy_revision\": 0,"),
            std::string::npos);

  auto copy = Database::Open(target + "/data.sqlite");
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(Sources(**copy), (std::set<std::string>{"a"}));
}

TEST_F(BackupTest, BackupsMustBeADirectoryOfTheStateDirectory) {
  // A file, or a link to a directory elsewhere (whose mode must not change).
  const std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  static const struct {
    const char* name;
    bool link;
  } kCases[] = {{"a regular file", false}, {"a symbolic link", true}};
  const std::string backups = dir_ + "/backups";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), backups.c_str()), 0);
    } else {
      ASSERT_TRUE(store::WritePrivate(backups, "x").ok());
    }
    EXPECT_EQ(Backup(*store_).message(), kBackupsNotDirectory);
    EXPECT_EQ(*store_->Revision(), "0:0");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(ModeOf(elsewhere), 0755);
    ASSERT_EQ(::unlink(backups.c_str()), 0);
  }
}

TEST_F(BackupTest, FailureAfterTheLastRenameSaysTheContentIsRestored) {
  AddSource(*store_, "before");
  auto taken = Backup(*store_);
  ASSERT_TRUE(taken.ok()) << taken.message();
  AddSource(*store_, "after");
  store_.reset();

  auto recovery = Store::OpenRecovery(dir_);
  ASSERT_TRUE(recovery.ok()) << recovery.message();
  // The directory of the moved files disappears before it is flushed.
  std::string aside;
  Status restored = Restore(**recovery, taken->backup, [&](RestoreStep step) {
    if (step != RestoreStep::kWorkingCopyInPlace) return;
    aside = dir_ + "/" + Names(dir_, kAsidePrefix).at(0);
    fs::rename(aside, dir_ + "/moved");
  });
  EXPECT_EQ(restored.message(), std::string(kRestoredButPrefix) + "open " +
                                    aside + ": no such file or directory");
  recovery->reset();
  auto hub = Store::Open(dir_, false);
  ASSERT_TRUE(hub.ok()) << hub.message();
  EXPECT_EQ(Sources(*(*hub)->data()), (std::set<std::string>{"before"}));
}

TEST_F(BackupTest, RestorePutsContentBackUnderCurrentPolicy) {
  AddSource(*store_, "before");
  auto taken = Backup(*store_);
  ASSERT_TRUE(taken.ok()) << taken.message();
  AddSource(*store_, "after");
  store_.reset();

  auto recovery = Store::OpenRecovery(dir_);
  ASSERT_TRUE(recovery.ok()) << recovery.message();
  Store& store = **recovery;
  std::vector<RestoreStep> steps;
  Status restored = Restore(store, taken->backup,
                            [&](RestoreStep step) { steps.push_back(step); });
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_EQ(steps.size(), static_cast<size_t>(RestoreStep::kDataOpened) + 1);
  EXPECT_EQ(*store.Revision(), "1:1");
  EXPECT_EQ(Sources(*store.data()), (std::set<std::string>{"before"}));
  EXPECT_EQ(Names(dir_, kWorkingPrefix).size(), 0u);
  ASSERT_EQ(Names(dir_, kAsidePrefix).size(), 1u);

  // A store that is not in recovery mode is never restored into.
  EXPECT_EQ(Restore(store, taken->backup).message(), kNotRecovery);
}

// Kills a restore at each of its steps and checks what the next start finds:
// old content (the database as it stood, its write-ahead log included) up to
// the renames; between the renames a directory without "data.sqlite" that
// opens again once the moved files are put back; the restored content from
// the last rename on. The working copy and the moved-aside files are never
// lost.
class RestoreCrashTest : public BackupTest {
 protected:
  // State: "old" committed only in the write-ahead log of a hub that died,
  // a backup holding "backed-up" only.
  void SetUp() override {
    BackupTest::SetUp();
    AddSource(*store_, "backed-up");
    auto taken = Backup(*store_);
    ASSERT_TRUE(taken.ok()) << taken.message();
    backup_ = taken->backup;
    store_.reset();

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto hub = Store::Open(dir_, false);
      if (!hub.ok()) ::_exit(2);
      AddSource(**hub, "old");
      ::raise(SIGKILL);
      ::_exit(3);
    }
    ExpectKilled(pid);
    ASSERT_TRUE(fs::exists(dir_ + "/data.sqlite-wal"));
  }

  static void ExpectKilled(pid_t pid) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "exit status " << status;
  }

  // Runs `restore` in a child process killed right after `step`.
  void RestoreKilledAfter(RestoreStep step) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Store::OpenRecovery(dir_);
      if (!store.ok()) ::_exit(2);
      Status s = Restore(**store, backup_, [&](RestoreStep reached) {
        if (reached == step) ::raise(SIGKILL);
      });
      ::_exit(s.ok() ? 4 : 5);
    }
    ExpectKilled(pid);
  }

  // What a hub finds when it opens the directory: the sources and the
  // revision, or the error.
  Result<std::set<std::string>> Serve(std::string* revision) {
    ASSIGN_OR_RETURN(std::unique_ptr<Store> store, Store::Open(dir_, false));
    ASSIGN_OR_RETURN(*revision, store->Revision());
    return Sources(*store->data());
  }

  std::string backup_;
};

TEST_F(RestoreCrashTest, EveryStepLeavesOldOrRestoredContent) {
  const std::set<std::string> old_content = {"backed-up", "old"};
  const std::set<std::string> restored_content = {"backed-up"};
  for (int i = 0; i <= static_cast<int>(RestoreStep::kDataOpened); ++i) {
    const auto step = static_cast<RestoreStep>(i);
    SCOPED_TRACE("killed after step " + std::to_string(i));
    TempDir copy;
    const std::string saved = dir_;
    // Each step starts from the same crashed hub's directory.
    fs::copy(saved, copy / "state", fs::copy_options::recursive);
    dir_ = copy / "state";
    RestoreKilledAfter(step);

    const bool policy_raised = step >= RestoreStep::kPolicyRevisionRaised;
    const bool moving = step >= RestoreStep::kDataMovedAside &&
                        step < RestoreStep::kWorkingCopyInPlace;
    const bool restored = step >= RestoreStep::kWorkingCopyInPlace;
    const bool working_kept = step >= RestoreStep::kWorkingCopyWritten &&
                              step < RestoreStep::kWorkingCopyInPlace;
    EXPECT_EQ(Names(dir_, kWorkingPrefix).size(), working_kept ? 1u : 0u);
    const auto aside = Names(dir_, kAsidePrefix);
    EXPECT_EQ(aside.size(), step >= RestoreStep::kAsideDirCreated ? 1u : 0u);

    std::string revision;
    auto found = Serve(&revision);
    if (moving) {
      EXPECT_EQ(found.message(), store::kMissingDatabase);
      // The operator moves the files back; the old content opens again.
      for (const auto& e : fs::directory_iterator(dir_ + "/" + aside[0])) {
        fs::rename(e.path(), dir_ + "/" + e.path().filename().string());
      }
      found = Serve(&revision);
    }
    ASSERT_TRUE(found.ok()) << found.message();
    EXPECT_EQ(*found, restored ? restored_content : old_content);
    EXPECT_EQ(revision, std::string(restored ? "1" : "2") + ":" +
                            (policy_raised ? "1" : "0"));
    if (restored) {
      // The replaced files, log included, still hold the old content.
      const std::string kept = dir_ + "/" + aside[0];
      ASSERT_TRUE(fs::exists(kept + "/data.sqlite-wal"));
      auto old_db = Database::Open(kept + "/data.sqlite");
      ASSERT_TRUE(old_db.ok());
      EXPECT_EQ(Sources(**old_db), old_content);
    }
    dir_ = saved;
  }
}

// A restore killed between its moves leaves the log files without the
// database; a second restore would part them for good, so it is refused and
// changes nothing. Once everything is moved there is nothing to part.
TEST_F(RestoreCrashTest, RestoreAgainAfterAKillBetweenTheMoves) {
  static const struct {
    RestoreStep killed_after;
    bool refused;
  } kCases[] = {
      {RestoreStep::kDataMovedAside, true},
      {RestoreStep::kWalMovedAside, true},
      {RestoreStep::kShmMovedAside, false},
  };
  const std::string saved = dir_;
  for (const auto& c : kCases) {
    SCOPED_TRACE("killed after step " +
                 std::to_string(static_cast<int>(c.killed_after)));
    TempDir copy;
    fs::copy(saved, copy / "state", fs::copy_options::recursive);
    dir_ = copy / "state";
    RestoreKilledAfter(c.killed_after);
    auto store = Store::OpenRecovery(dir_);
    ASSERT_TRUE(store.ok()) << store.message();
    const auto aside_before = Names(dir_, kAsidePrefix);
    Status again = Restore(**store, backup_);
    if (c.refused) {
      EXPECT_EQ(again.message(), kSplitData);
      EXPECT_EQ(Names(dir_, kAsidePrefix), aside_before);
    } else {
      EXPECT_TRUE(again.ok()) << again.message();
    }
    dir_ = saved;
  }
}

}  // namespace
}  // namespace vantorel::hub::backup
