/*
 * Tests how Store::Open and Store::OpenRecovery create, check and lock a state directory holding
 * lock, data.sqlite, policy.sqlite and admin.token. Init builds a closed, valid directory for each
 * case; the tests then damage it with raw file calls (unlink, chmod, truncate, symlinks, FIFOs,
 * files copied from another directory) and compare the exact message returned. LockFree tries the
 * directory's lock through a separate LockFile to check that a successful open holds it and a
 * failed one leaves it free. The interrupted-init cases lay files out by hand in .init-staging and
 * .init-commit to check that a later init discards or completes them.
 */
#include "hub/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace vantorel::hub::store {
namespace {

using ::vantorel::testing::ModeOf;
using ::vantorel::testing::ScopedCwd;
using ::vantorel::testing::TempDir;

// Expected messages, compared verbatim with Status::message, so any change of wording in Store
// breaks these tests.
constexpr char kDirNotPrivate[] =
    "state directory must be private (0700) and not a symlink";
constexpr char kInUse[] = "authority is in use; stop the hub first";
constexpr char kNotPrivateDb[] = "database must be a private regular file";
constexpr char kMissing[] =
    "missing database/authority; recovery requires the current policy.sqlite";
constexpr char kExists[] = "state already exists";
constexpr char kMismatch[] = "authority/schema mismatch";

class StoreOpen : public ::testing::Test {
 protected:
  // A 077 umask keeps files and directories made in the tests from being created wider than the
  // 0600 and 0700 modes the checks expect.
  void SetUp() override { ::umask(077); }

  // A closed, freshly initialised state directory at tmp/name.
  std::string Init(const std::string& name = "state") {
    const std::string dir = tmp_ / name;
    // The Store is dropped when this function returns; later opens of the same directory succeed,
    // so dropping it releases the lock.
    auto store = Store::Open(dir, /*create=*/true);
    EXPECT_TRUE(store.ok()) << store.message();
    return dir;
  }

  // Runs one statement on a database file directly, bypassing Store and its checks, to damage
  // meta.
  static void Sql(const std::string& db_path, const std::string& sql) {
    auto db = Database::Open(db_path);
    ASSERT_TRUE(db.ok()) << db.message();
    Status s = (*db)->Exec(sql);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  static void Truncate(const std::string& path, off_t size) {
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  // Writes n bytes of a fixed filler at offset at; when the range lies inside the file its size
  // stays the same.
  static void Overwrite(const std::string& path, off_t at, size_t n) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(n, '\xa5');
    EXPECT_EQ(::pwrite(fd, junk.data(), n, at), static_cast<ssize_t>(n));
    ::close(fd);
  }

  // Whether the state directory's lock is free to take.
  static bool LockFree(const std::string& dir) {
    files::LockFile lock;
    // False when the lock file cannot be opened as a regular file as well as when another holder
    // has the lock.
    return lock.OpenFile(dir + "/lock", kLockNotRegular).ok() && lock.TryLock();
  }

  TempDir tmp_;
};

TEST_F(StoreOpen, InitCreatesPrivateState) {
  // Nested path where new does not exist yet, so Open must create both levels, each with mode
  // 0700.
  const std::string dir = tmp_ / "new/state";
  auto store = Store::Open(dir, /*create=*/true);
  ASSERT_TRUE(store.ok()) << store.message();
  EXPECT_EQ((*store)->dir(), dir);
  EXPECT_EQ(ModeOf(tmp_ / "new"), 0700);
  EXPECT_EQ(ModeOf(dir), 0700);
  for (const char* name :
       {"lock", "data.sqlite", "policy.sqlite", "admin.token"}) {
    EXPECT_EQ(ModeOf(dir + "/" + name), 0600) << name;
  }
  EXPECT_EQ(*(*store)->Revision(), "0:0");

  auto instance = (*store)->data()->QueryText("SELECT instance FROM meta");
  ASSERT_TRUE(instance.ok()) << instance.message();
  EXPECT_EQ(*(*store)->policy()->QueryText("SELECT instance FROM meta"),
            *instance);
  // The instance value shared by both databases is 48 characters long, as is the admin token, yet
  // the two values differ.
  EXPECT_EQ(instance->size(), 48u);
  for (const char* table : {"sources", "messages", "claims"}) {
    EXPECT_EQ(*(*store)->data()->QueryInt(std::string("SELECT count(*) FROM ") +
                                          table),
              0);
  }

  auto token = files::ReadFile(dir + "/admin.token");
  ASSERT_TRUE(token.ok()) << token.message();
  EXPECT_EQ(token->size(), 48u);
  // The token holds only lowercase hexadecimal digits.
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, *instance);

  (*store)->Close();
  (*store)->Close();  // a second Close is harmless
  // After Close the directory holds exactly the four state files, with no journal or temporary
  // file left behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"lock", "data.sqlite",
                                          "policy.sqlite", "admin.token"}));
  // Reopening without create succeeds, so Close released the lock.
  EXPECT_TRUE(Store::Open(dir, /*create=*/false).ok());
}

TEST_F(StoreOpen, InitOnEmptyPrivateDirectory) {
  ASSERT_EQ(::mkdir((tmp_ / "empty").c_str(), 0700), 0);
  auto store = Store::Open(tmp_ / "empty", /*create=*/true);
  EXPECT_TRUE(store.ok()) << store.message();
}

TEST_F(StoreOpen, RelativePathIsStoredAbsolute) {
  ScopedCwd cwd(tmp_.path());
  ASSERT_TRUE(cwd.ok());
  // Dot segments and the trailing slash are removed, and dir() reports the absolute path tmp/rel.
  auto store = Store::Open("./x/../rel/", /*create=*/true);
  ASSERT_TRUE(store.ok()) << store.message();
  EXPECT_EQ((*store)->dir(), tmp_ / "rel");
}

TEST_F(StoreOpen, LockExcludesOtherOpeners) {
  const std::string dir = Init();
  auto first = Store::Open(dir, /*create=*/false);
  ASSERT_TRUE(first.ok()) << first.message();
  // While first holds the lock, every mode is refused with kInUse, create included.
  EXPECT_EQ(Store::Open(dir, false).message(), kInUse);
  EXPECT_EQ(Store::Open(dir, true).message(), kInUse);
  EXPECT_EQ(Store::OpenRecovery(dir).message(), kInUse);
  (*first)->Close();

  // A lock held through another descriptor (another process) counts too.
  files::LockFile other;
  ASSERT_TRUE(other.OpenFile(dir + "/lock", kLockNotRegular).ok());
  ASSERT_TRUE(other.TryLock());
  EXPECT_EQ(Store::Open(dir, false).message(), kInUse);
  other.Release();
  EXPECT_TRUE(Store::Open(dir, false).ok());

  // Deleting the lock file under an open store, or replacing it, changes
  // nothing: the directory's own lock still excludes.
  auto hub = Store::Open(dir, false);
  ASSERT_TRUE(hub.ok()) << hub.message();
  // The first unlink removes the lock file; OpenRecovery still reports kInUse because the
  // exclusion rests on the directory, not on the file named lock.
  ASSERT_EQ(::unlink((dir + "/lock").c_str()), 0);
  EXPECT_EQ(Store::OpenRecovery(dir).message(), kInUse);
  // OpenRecovery recreated the lock file, so it is unlinked again before a fresh empty file is
  // renamed into its place.
  ASSERT_EQ(::unlink((dir + "/lock").c_str()), 0);
  ASSERT_TRUE(WritePrivate(dir + "/spare", "").ok());
  ASSERT_EQ(::rename((dir + "/spare").c_str(), (dir + "/lock").c_str()), 0);
  EXPECT_EQ(Store::Open(dir, false).message(), kInUse);
  (*hub)->Close();
  // Once the holder closes, recovery opens even though the lock file was replaced.
  EXPECT_TRUE(Store::OpenRecovery(dir).ok());
}

TEST_F(StoreOpen, DirectoryChecks) {
  const std::string missing = tmp_ / "missing";
  EXPECT_EQ(Store::Open(missing, false).message(),
            "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(Store::OpenRecovery(missing).message(),
            "lstat " + missing + ": no such file or directory");

  const std::string open_dir = tmp_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // chmod after mkdir so the 0755 mode is not cut down by the 077 umask.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  EXPECT_EQ(Store::Open(open_dir, true).message(), kDirNotPrivate);
  EXPECT_EQ(ModeOf(open_dir), 0755);  // never changed
  // The privacy check runs before the lock file is made, so a refused directory gains no file.
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/lock"));

  const std::string real = Init("real");
  const std::string link = tmp_ / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // A symlink to a valid state directory is refused in the same way as a directory that is not
  // private.
  EXPECT_EQ(Store::Open(link, false).message(), kDirNotPrivate);

  const std::string file = tmp_ / "file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(Store::Open(file, false).message(), kDirNotPrivate);
  // With create, a path that is a regular file fails at mkdir instead, with the system's message.
  EXPECT_EQ(Store::Open(file, true).message(),
            "mkdir " + file + ": not a directory");
}

// Damage done to an initialised directory, the mode it is then opened in,
// and the outcome ("" for success). Every failure must leave the lock free.
TEST_F(StoreOpen, DatabaseChecks) {
  // kServe opens without create, kInit with create, and kRecovery goes through OpenRecovery.
  enum Mode { kServe, kInit, kRecovery };
  static const struct {
    const char* name;
    // harm receives the case's directory and a second initialised directory, other, from which
    // foreign files are copied.
    std::function<void(const std::string& dir, const std::string& other)> harm;
    Mode mode;
    const char* want;
  } kCases[] = {
      {"init twice", [](auto&, auto&) {}, kInit, kExists},
      {"data missing",
       [](auto& d, auto&) { ::unlink((d + "/data.sqlite").c_str()); }, kServe,
       kMissing},
      {"data missing, recovery",
       [](auto& d, auto&) { ::unlink((d + "/data.sqlite").c_str()); },
       kRecovery, ""},
      {"policy missing, recovery",
       [](auto& d, auto&) { ::unlink((d + "/policy.sqlite").c_str()); },
       kRecovery, kMissing},
      {"data 0640",
       [](auto& d, auto&) { ::chmod((d + "/data.sqlite").c_str(), 0640); },
       kServe, kNotPrivateDb},
      {"data 0640 ignored by recovery",
       [](auto& d, auto&) { ::chmod((d + "/data.sqlite").c_str(), 0640); },
       kRecovery, ""},
      {"policy 0604, recovery",
       [](auto& d, auto&) { ::chmod((d + "/policy.sqlite").c_str(), 0604); },
       kRecovery, kNotPrivateDb},
      {"data is a symlink",
       [](auto& d, auto&) {
         // The real file stays in the directory under another name, so only the link itself causes
         // the refusal.
         std::filesystem::rename(d + "/data.sqlite", d + "/data.real");
         ::symlink("data.real", (d + "/data.sqlite").c_str());
       },
       kServe, kNotPrivateDb},
      {"policy is a directory",
       [](auto& d, auto&) {
         ::unlink((d + "/policy.sqlite").c_str());
         ::mkdir((d + "/policy.sqlite").c_str(), 0700);
       },
       kServe, kNotPrivateDb},
      {"data from another state directory",
       [](auto& d, auto& o) {
         // The copied data carries other's instance, which differs from this directory's policy
         // instance, giving kMismatch.
         std::filesystem::copy_file(
             o + "/data.sqlite", d + "/data.sqlite",
             std::filesystem::copy_options::overwrite_existing);
       },
       kServe, kMismatch},
      {"policy from another directory is fine alone",
       [](auto& d, auto& o) {
         // Recovery leaves data closed, so a policy from another directory has nothing to be
         // compared against and opens.
         std::filesystem::copy_file(
             o + "/policy.sqlite", d + "/policy.sqlite",
             std::filesystem::copy_options::overwrite_existing);
       },
       kRecovery, ""},
      {"schema version 2",
       [](auto& d, auto&) {
         // Changing schema_version away from the value Init wrote gives kMismatch.
         Sql(d + "/data.sqlite", "UPDATE meta SET schema_version=2");
       },
       kServe, kMismatch},
      {"empty instance, recovery",
       [](auto& d, auto&) {
         // An empty instance is refused even in recovery, where no data file is compared.
         Sql(d + "/policy.sqlite", "UPDATE meta SET instance=''");
       },
       kRecovery, kMismatch},
      {"meta row gone",
       [](auto& d, auto&) { Sql(d + "/policy.sqlite", "DELETE FROM meta"); },
       kServe, kNoRows},
      {"not a database",
       [](auto& d, auto&) {
         ::unlink((d + "/data.sqlite").c_str());
         // 4096 bytes of text with mode 0600 pass the privacy check, so the failure comes from
         // SQLite reading the file.
         int fd =
             ::open((d + "/data.sqlite").c_str(), O_CREAT | O_WRONLY, 0600);
         std::string junk(4096, 'x');
         (void)!::write(fd, junk.data(), junk.size());
         ::close(fd);
       },
       kServe, "file is not a database"},
      // Damage found on opening is reported, never crashes the opener.
      {"data empty", [](auto& d, auto&) { Truncate(d + "/data.sqlite", 0); },
       kServe, "no such table: meta"},
      {"data cut inside its header",
       [](auto& d, auto&) { Truncate(d + "/data.sqlite", 100); }, kServe,
       "database disk image is malformed"},
      {"data cut to its first page",
       [](auto& d, auto&) { Truncate(d + "/data.sqlite", 4096); }, kServe,
       "database disk image is malformed"},
      {"policy cut to its first page",
       [](auto& d, auto&) { Truncate(d + "/policy.sqlite", 4096); }, kRecovery,
       "database disk image is malformed"},
      {"policy meta page overwritten",
       [](auto& d, auto&) { Overwrite(d + "/policy.sqlite", 4096, 4096); },
       kServe, "database disk image is malformed"},
  };
  // Initialised once and shared by every case as the source of foreign files.
  const std::string other = Init("other");
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own freshly initialised directory (case0, case1, ...), so damage never
    // carries over between cases.
    const std::string dir = Init("case" + std::to_string(n++));
    c.harm(dir, other);
    Result<std::unique_ptr<Store>> store =
        c.mode == kRecovery ? Store::OpenRecovery(dir)
                            : Store::Open(dir, c.mode == kInit);
    EXPECT_EQ(store.message(), c.want);
    if (store.ok()) {
      // Recovery leaves data() null; every other successful mode opens both databases.
      EXPECT_EQ((*store)->data() == nullptr, c.mode == kRecovery);
      EXPECT_NE((*store)->policy(), nullptr);
      // Held while the store is open; the check after the block requires it to be free after Close
      // and after every failure.
      EXPECT_FALSE(LockFree(dir));
      (*store)->Close();
    }
    EXPECT_TRUE(LockFree(dir));
  }
}

TEST_F(StoreOpen, InitRefusesAnyExistingState) {
  for (const char* name : {"data.sqlite", "policy.sqlite", "admin.token"}) {
    SCOPED_TRACE(name);
    const std::string dir = tmp_ / (std::string("only-") + name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::close(::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(Store::Open(dir, true).message(), kExists);
    EXPECT_EQ(ModeOf(dir + "/lock"), 0600);  // created before the refusal
    EXPECT_TRUE(LockFree(dir));
  }
}

// The lock and the administrator credential are opened without following a
// link and without blocking: a link planted in the directory can neither
// make the store create a file elsewhere nor hand it another file, and a
// FIFO cannot hang it.
TEST_F(StoreOpen, LockAndCredentialMustBeRegularFiles) {
  // A path outside every state directory; the cases link to it and then check that Store neither
  // created nor used it.
  const std::string outside = tmp_ / "outside";
  static const struct {
    const char* name;
    const char* file;  // replaced in an initialised directory
    std::function<void(const std::string& path, const std::string& outside)>
        plant;
    const char* want;  // from Open for "lock", from ReadAdminToken otherwise
  } kCases[] = {
      {"lock links out", "lock",
       [](auto& p, auto& o) { ::symlink(o.c_str(), p.c_str()); },
       kLockNotRegular},
      {"lock is a FIFO", "lock",
       [](auto& p, auto&) { ::mkfifo(p.c_str(), 0600); }, kLockNotRegular},
      {"credential links to a private file", "admin.token",
       [](auto& p, auto& o) {
         ::close(::open(o.c_str(), O_CREAT | O_WRONLY, 0600));
         ::symlink(o.c_str(), p.c_str());
       },
       kAdminTokenNotPrivate},
      {"credential 0644", "admin.token",
       [](auto& p, auto&) {
         ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
         ::chmod(p.c_str(), 0644);
       },
       kAdminTokenNotPrivate},
      {"credential is a FIFO", "admin.token",
       [](auto& p, auto&) { ::mkfifo(p.c_str(), 0600); },
       kAdminTokenNotPrivate},
      {"credential is a directory", "admin.token",
       [](auto& p, auto&) { ::mkdir(p.c_str(), 0700); }, kAdminTokenNotPrivate},
      {"credential 0400 is private", "admin.token",
       [](auto& p, auto&) {
         ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0400));
       },
       ""},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Init("files" + std::to_string(n++));
    const std::string path = dir + "/" + c.file;
    ::unlink(path.c_str());
    ::unlink(outside.c_str());
    // outside was removed just before, so ModeOf(outside) being -1 below shows nothing was created
    // through a lock link.
    c.plant(path, outside);
    Result<std::unique_ptr<Store>> store = Store::Open(dir, false);
    // A bad lock fails Open itself; for the credential Open succeeds and the check happens in
    // ReadAdminToken.
    if (std::string(c.file) == "lock") {
      EXPECT_EQ(store.message(), c.want);
      EXPECT_EQ(ModeOf(outside), -1);  // nothing created through the link
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.message();
    EXPECT_EQ((*store)->ReadAdminToken().message(), c.want);
  }
  // Without a credential the store still opens, and the open error with its path comes from
  // ReadAdminToken.
  const std::string dir = Init("missing-credential");
  ::unlink((dir + "/admin.token").c_str());
  auto store = Store::Open(dir, false);
  ASSERT_TRUE(store.ok()) << store.message();
  EXPECT_EQ((*store)->ReadAdminToken().message(),
            "open " + dir + "/admin.token: no such file or directory");
}

// An init killed part-way leaves either its staging directory (discarded by
// the next init, which starts over) or its commit directory (whose files the
// next init moves into place); never a half-made database in place.
TEST_F(StoreOpen, InterruptedInitIsCompletedOrStartedOver) {
  // The finished files of this directory are copied into each case's layout to stand for the point
  // where an init stopped.
  const std::string made = Init("made");
  const auto instance = [](const std::string& db) {
    auto conn = Database::Open(db);
    EXPECT_TRUE(conn.ok()) << conn.message();
    return *(*conn)->QueryText("SELECT instance FROM meta");
  };
  const auto copy = [](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to);
  };
  static const struct {
    const char* name;
    // Files of `made` left where: "" not made yet, "s" staging, "c" commit
    // directory, "d" moved into place; for data, policy and admin.token.
    const char* where;
    bool same_state;  // the interrupted init's state is the one kept
  } kCases[] = {
      {"killed before any database", "", false},
      {"killed while staging", "ss", false},
      {"killed before the commit", "sss", false},
      {"killed right after the commit", "ccc", true},
      {"killed after moving data", "dcc", true},
      {"killed before moving the credential", "ddc", true},
  };
  const char* kFiles[] = {"data.sqlite", "policy.sqlite", "admin.token"};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / ("init" + std::to_string(n++));
    // Each case starts from an empty lock file and an empty .init-staging, then places made's
    // files by where: where[i] gives the spot for kFiles[i], so "dcc" puts data.sqlite in place
    // and the other two in .init-commit.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::close(::open((dir + "/lock").c_str(), O_CREAT | O_WRONLY, 0600));
    ::mkdir((dir + "/.init-staging").c_str(), 0700);
    for (int i = 0; c.where[i] != '\0'; ++i) {
      const std::string sub = c.where[i] == 's'   ? "/.init-staging/"
                              : c.where[i] == 'c' ? "/.init-commit/"
                                                  : "/";
      ::mkdir((dir + sub).c_str(), 0700);
      copy(made + "/" + kFiles[i], dir + sub + kFiles[i]);
    }
    // Init over this leftover layout must succeed and clear both work directories.
    auto store = Store::Open(dir, true);
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->Close();
    EXPECT_FALSE(std::filesystem::exists(dir + "/.init-staging"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/.init-commit"));
    for (const char* file : kFiles) EXPECT_EQ(ModeOf(dir + "/" + file), 0600);
    // Whatever the case, data and policy end up sharing one instance.
    EXPECT_EQ(instance(dir + "/data.sqlite"), instance(dir + "/policy.sqlite"));
    // For "", "ss" and "sss" the staged files are discarded and a new instance and token are made;
    // once files reached .init-commit, the commit is finished with made's values.
    EXPECT_EQ(instance(dir + "/data.sqlite") == instance(made + "/data.sqlite"),
              c.same_state);
    EXPECT_EQ(*files::ReadFile(dir + "/admin.token") ==
                  *files::ReadFile(made + "/admin.token"),
              c.same_state);
    EXPECT_TRUE(Store::Open(dir, false).ok());
    // The completed directory now counts as existing state, so a second init is refused.
    EXPECT_EQ(Store::Open(dir, true).message(), kExists);
  }
}

// WritePrivate only creates: writing to the same path again fails with the open error and leaves
// the first contents.
TEST(StoreWritePrivate, ExclusiveAndPrivate) {
  ::umask(077);
  TempDir tmp;
  const std::string path = tmp / "f";
  ASSERT_TRUE(WritePrivate(path, "abc").ok());
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(*files::ReadFile(path), "abc");
  EXPECT_EQ(WritePrivate(path, "x").message(),
            "open " + path + ": file exists");
  EXPECT_EQ(*files::ReadFile(path), "abc");
}

}  // namespace
}  // namespace vantorel::hub::store
