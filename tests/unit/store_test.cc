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
  void SetUp() override { ::umask(077); }

  // A closed, freshly initialised state directory at tmp/name.
  std::string Init(const std::string& name = "state") {
    const std::string dir = tmp_ / name;
    auto store = Store::Open(dir, /*create=*/true);
    EXPECT_TRUE(store.ok()) << store.message();
    return dir;
  }

  static void Sql(const std::string& db_path, const std::string& sql) {
    auto db = Database::Open(db_path);
    ASSERT_TRUE(db.ok()) << db.message();
    Status s = (*db)->Exec(sql);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // Whether the state directory's lock is free to take.
  static bool LockFree(const std::string& dir) {
    files::LockFile lock;
    return lock.OpenFile(dir + "/lock").ok() && lock.TryLock();
  }

  TempDir tmp_;
};

TEST_F(StoreOpen, InitCreatesPrivateState) {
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
  EXPECT_EQ(instance->size(), 48u);
  for (const char* table : {"sources", "messages", "claims"}) {
    EXPECT_EQ(*(*store)->data()->QueryInt(std::string("SELECT count(*) FROM ") +
                                          table),
              0);
  }

  auto token = files::ReadFile(dir + "/admin.token");
  ASSERT_TRUE(token.ok()) << token.message();
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, *instance);

  (*store)->Close();
  (*store)->Close();  // a second Close is harmless
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"lock", "data.sqlite",
                                          "policy.sqlite", "admin.token"}));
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
  auto store = Store::Open("./x/../rel/", /*create=*/true);
  ASSERT_TRUE(store.ok()) << store.message();
  EXPECT_EQ((*store)->dir(), tmp_ / "rel");
}

TEST_F(StoreOpen, LockExcludesOtherOpeners) {
  const std::string dir = Init();
  auto first = Store::Open(dir, /*create=*/false);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(Store::Open(dir, false).message(), kInUse);
  EXPECT_EQ(Store::Open(dir, true).message(), kInUse);
  EXPECT_EQ(Store::OpenRecovery(dir).message(), kInUse);
  (*first)->Close();

  // A lock held through another descriptor (another process) counts too.
  files::LockFile other;
  ASSERT_TRUE(other.OpenFile(dir + "/lock").ok());
  ASSERT_TRUE(other.TryLock());
  EXPECT_EQ(Store::Open(dir, false).message(), kInUse);
  other.Release();
  EXPECT_TRUE(Store::Open(dir, false).ok());
}

TEST_F(StoreOpen, DirectoryChecks) {
  const std::string missing = tmp_ / "missing";
  EXPECT_EQ(Store::Open(missing, false).message(),
            "lstat " + missing + ": no such file or directory");
  EXPECT_EQ(Store::OpenRecovery(missing).message(),
            "lstat " + missing + ": no such file or directory");

  const std::string open_dir = tmp_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  EXPECT_EQ(Store::Open(open_dir, true).message(), kDirNotPrivate);
  EXPECT_EQ(ModeOf(open_dir), 0755);  // never changed
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/lock"));

  const std::string real = Init("real");
  const std::string link = tmp_ / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(Store::Open(link, false).message(), kDirNotPrivate);

  const std::string file = tmp_ / "file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(Store::Open(file, false).message(), kDirNotPrivate);
  EXPECT_EQ(Store::Open(file, true).message(),
            "mkdir " + file + ": not a directory");
}

// Damage done to an initialised directory, the mode it is then opened in,
// and the outcome ("" for success). Every failure must leave the lock free.
TEST_F(StoreOpen, DatabaseChecks) {
  enum Mode { kServe, kInit, kRecovery };
  static const struct {
    const char* name;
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
         std::filesystem::copy_file(
             o + "/data.sqlite", d + "/data.sqlite",
             std::filesystem::copy_options::overwrite_existing);
       },
       kServe, kMismatch},
      {"policy from another directory is fine alone",
       [](auto& d, auto& o) {
         std::filesystem::copy_file(
             o + "/policy.sqlite", d + "/policy.sqlite",
             std::filesystem::copy_options::overwrite_existing);
       },
       kRecovery, ""},
      {"schema version 2",
       [](auto& d, auto&) {
         Sql(d + "/data.sqlite", "UPDATE meta SET schema_version=2");
       },
       kServe, kMismatch},
      {"empty instance, recovery",
       [](auto& d, auto&) {
         Sql(d + "/policy.sqlite", "UPDATE meta SET instance=''");
       },
       kRecovery, kMismatch},
      {"meta row gone",
       [](auto& d, auto&) { Sql(d + "/policy.sqlite", "DELETE FROM meta"); },
       kServe, kNoRows},
      {"not a database",
       [](auto& d, auto&) {
         ::unlink((d + "/data.sqlite").c_str());
         int fd =
             ::open((d + "/data.sqlite").c_str(), O_CREAT | O_WRONLY, 0600);
         std::string junk(4096, 'x');
         (void)!::write(fd, junk.data(), junk.size());
         ::close(fd);
       },
       kServe, "file is not a database"},
  };
  const std::string other = Init("other");
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Init("case" + std::to_string(n++));
    c.harm(dir, other);
    Result<std::unique_ptr<Store>> store =
        c.mode == kRecovery ? Store::OpenRecovery(dir)
                            : Store::Open(dir, c.mode == kInit);
    EXPECT_EQ(store.message(), c.want);
    if (store.ok()) {
      EXPECT_EQ((*store)->data() == nullptr, c.mode == kRecovery);
      EXPECT_NE((*store)->policy(), nullptr);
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
