/*
 * Tests the path and file helpers against a scratch directory. Covered are lexical cleaning,
 * making paths absolute, resolving symbolic links, creating directories, stat and read errors, the
 * LockFile, opening only regular files, hashing, syncing and private copying. Error messages are
 * compared in full, in the form "call path: lowercase OS text", so a change to the wording or to
 * which call is named breaks these tests. TempDir gives each test its own directory, joined with
 * the / operator. ScopedCwd sets the working directory, and ModeOf reports a file's permission
 * bits, or -1 when nothing is there.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "temp_dir.h"

namespace vantorel::files {
namespace {

using ::vantorel::testing::ModeOf;
using ::vantorel::testing::ScopedCwd;
using ::vantorel::testing::TempDir;

// Writes `content` to a new file at `path`.
bool WriteNew(const std::string& path, const std::string& content) {
  // O_EXCL makes the helper fail rather than overwrite, so a loop that reuses a path must unlink
  // it first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. close still runs so the descriptor is released, and both the
  // write and the close must succeed.
  bool ok = ::write(fd, content.data(), content.size()) ==
            static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

// Cleaning is purely lexical. Repeated slashes and "." drop out, and ".." removes the preceding
// name. Leading ".." steps stay in relative paths but vanish at the root, and an empty result
// becomes ".".
TEST(FilesClean, Table) {
  static const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"///abc", "/abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},  // ".." at the root stays at the root
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/..b/c", "a/..b/c"},  // "..b" is a name, not a parent step
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
  }
}

// The OS error text is lowercased, and an empty path drops the path part together with its space.
TEST(FilesPosixError, PlatformForm) {
  EXPECT_EQ(PosixError("lstat", "/x/y", ENOENT).message(),
            "lstat /x/y: no such file or directory");
  EXPECT_EQ(PosixError("open", "/x", EACCES).message(),
            "open /x: permission denied");
  EXPECT_EQ(PosixError("getwd", "", ENOENT).message(),
            "getwd: no such file or directory");
}

// The working directory is joined and the result cleaned, so "x/../y//z/" becomes <tmp>/y/z, and
// "" gives the working directory itself. An absolute input is only cleaned.
TEST(FilesAbsolute, JoinsWorkingDirectory) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  auto rel = Absolute("x/../y//z/");
  ASSERT_TRUE(rel.ok()) << rel.message();
  EXPECT_EQ(*rel, tmp.path() + "/y/z");
  EXPECT_EQ(*Absolute(""), tmp.path());
  EXPECT_EQ(*Absolute("/a/./b/.."), "/a");
}

// tmp/a/real/sub, tmp/file, and links:
//   tmp/rel -> a/real         tmp/abs -> <tmp>/a/real
//   tmp/chain -> rel/sub      tmp/loop -> loop
class FilesEvalSymlinks : public ::testing::Test {
 protected:
  // Builds the layout drawn above. The loop link points at itself, so resolving it can only end in
  // the link-limit error.
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "a").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_ / "a/real").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_ / "a/real/sub").c_str(), 0700), 0);
    ::close(::open((tmp_ / "file").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(::symlink("a/real", (tmp_ / "rel").c_str()), 0);
    ASSERT_EQ(::symlink((tmp_ / "a/real").c_str(), (tmp_ / "abs").c_str()), 0);
    ASSERT_EQ(::symlink("rel/sub", (tmp_ / "chain").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (tmp_ / "loop").c_str()), 0);
  }
  TempDir tmp_;
};

// Each result is a fully resolved path. A relative link target is taken from the link's own
// directory, and chain resolves through rel before sub is appended.
TEST_F(FilesEvalSymlinks, Resolves) {
  const std::string t = tmp_.path();
  static const struct {
    const char* in;  // under the scratch directory
    const char* want;
  } kCases[] = {
      {"/a/real", "/a/real"},
      {"/rel", "/a/real"},
      {"/rel/sub", "/a/real/sub"},
      {"/abs/sub/", "/a/real/sub"},
      {"/chain", "/a/real/sub"},
      // ".." applies to the link's target, not lexically to the link.
      {"/rel/..", "/a"},
      {"/chain/../..", "/a"},
      {"/./a//real/./sub", "/a/real/sub"},
  };
  for (const auto& c : kCases) {
    auto got = EvalSymlinks(t + c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.message();
    EXPECT_EQ(*got, t + c.want) << c.in;
  }
}

// A relative input gives a relative result while the link targets on the way are relative. The
// absolute target of abs makes the result absolute.
TEST_F(FilesEvalSymlinks, RelativeStaysRelative) {
  ScopedCwd cwd(tmp_.path());
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(*EvalSymlinks("chain"), "a/real/sub");
  // rel resolves to a/real, so two ".." steps land back at the working directory, written as ".".
  EXPECT_EQ(*EvalSymlinks("rel/../.."), ".");
  EXPECT_EQ(*EvalSymlinks(""), ".");
  EXPECT_EQ(*EvalSymlinks("abs"), tmp_.path() + "/a/real");
}

// A missing name is reported at its resolved location: the name under rel appears under a/real. A
// regular file used as a directory yields only the OS text, with no call or path.
TEST_F(FilesEvalSymlinks, Errors) {
  const std::string t = tmp_.path();
  static const struct {
    const char* in;
    const char* want;  // "@" stands for the scratch directory
  } kCases[] = {
      {"/missing/x", "lstat @/missing: no such file or directory"},
      {"/rel/missing", "lstat @/a/real/missing: no such file or directory"},
      {"/file/x", "not a directory"},
      {"/loop", "EvalSymlinks: too many links"},
  };
  for (const auto& c : kCases) {
    std::string want = c.want;
    // Replaces the "@" placeholder with the scratch directory path.
    if (auto at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, t);
    }
    auto got = EvalSymlinks(t + c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.message(), want) << c.in;
  }
}

// The mode is applied to every directory created, parents included. An existing directory counts
// as success.
TEST(FilesMkdirAll, CreatesParentsAndRefusesFiles) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp / "x/y/z", 0700).ok());
  EXPECT_EQ(ModeOf(tmp / "x"), 0700);
  EXPECT_EQ(ModeOf(tmp / "x/y/z"), 0700);
  EXPECT_TRUE(MkdirAll(tmp / "x/y", 0700).ok());  // already there

  ::close(::open((tmp / "f").c_str(), O_CREAT | O_WRONLY, 0600));
  // A regular file at the target is refused with "not a directory" rather than treated as already
  // made.
  EXPECT_EQ(MkdirAll(tmp / "f", 0700).message(),
            "mkdir " + (tmp / "f") + ": not a directory");
  // The parent is examined first, so the file is named.
  EXPECT_EQ(MkdirAll(tmp / "f/g", 0700).message(),
            "mkdir " + (tmp / "f") + ": not a directory");
}

// Each helper names its own call in errors. Lstat examines a link itself, so a dangling link
// succeeds, while Stat follows the link and fails.
TEST(FilesStat, ErrorsNameTheCall) {
  TempDir tmp;
  EXPECT_EQ(Lstat(tmp / "no").message(),
            "lstat " + (tmp / "no") + ": no such file or directory");
  EXPECT_EQ(Stat(tmp / "no").message(),
            "stat " + (tmp / "no") + ": no such file or directory");
  EXPECT_EQ(ReadFile(tmp / "no").message(),
            "open " + (tmp / "no") + ": no such file or directory");
  ASSERT_EQ(::symlink("no", (tmp / "dangling").c_str()), 0);
  EXPECT_TRUE(Lstat(tmp / "dangling").ok());
  EXPECT_FALSE(Stat(tmp / "dangling").ok());
}

// Two LockFile objects on one path exclude each other: the second cannot lock until the first
// releases. Moving a LockFile carries the lock to the target and leaves the source not held.
TEST(FilesLockFile, ExclusiveUntilReleased) {
  TempDir tmp;
  const std::string path = tmp / "lock";
  LockFile first, second;
  // OpenFile creates the lock file with mode 0600. The second argument is the message returned
  // when the path is not a regular file.
  ASSERT_TRUE(first.OpenFile(path, "not regular").ok());
  EXPECT_EQ(ModeOf(path), 0600);
  ASSERT_TRUE(first.TryLock());
  ASSERT_TRUE(second.OpenFile(path, "not regular").ok());
  EXPECT_FALSE(second.TryLock());

  LockFile moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(second.TryLock());  // the move keeps the lock
  moved.Release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(second.TryLock());

  LockFile bad;
  EXPECT_EQ(bad.OpenFile(tmp / "no/lock", "not regular").message(),
            "open " + (tmp / "no/lock") + ": no such file or directory");
  // A symbolic link at the lock path is refused with that message rather than followed, even
  // though it points at a valid lock file.
  ASSERT_EQ(::symlink(path.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(bad.OpenFile(tmp / "link", "not regular").message(), "not regular");
  EXPECT_FALSE(bad.held());
}

// The lock must hold however the file at the path is changed under it: the
// holder's file unlinked or replaced (another opener then gets a new file,
// which is not enough), or the file replaced between one opener's open and
// its lock (it locks the file now at the path).
TEST(FilesLockFile, SurvivesAnUnlinkedOrReplacedFile) {
  TempDir tmp;
  const std::string path = tmp / "lock";
  static const struct {
    const char* name;
    void (*change)(const std::string& path, const std::string& spare);
  } kChanges[] = {
      {"unlinked",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(::unlink(at.c_str()), 0);
       }},
      {"replaced",
       [](const std::string& at, const std::string& spare) {
         // Creating the spare and renaming it over the path swaps the file in one step, so the
         // path never goes missing.
         ASSERT_EQ(::close(::open(spare.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(::rename(spare.c_str(), at.c_str()), 0);
       }},
  };
  // After each change, other opens whatever file is now at the path, not the one holder locked.
  // Its TryLock must still fail until holder releases.
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.name);
    LockFile holder, other;
    ASSERT_TRUE(holder.OpenFile(path, "not regular").ok());
    ASSERT_TRUE(holder.TryLock());
    change.change(path, tmp / "spare");
    ASSERT_TRUE(other.OpenFile(path, "not regular").ok());
    EXPECT_FALSE(other.TryLock());
    holder.Release();
    EXPECT_TRUE(other.TryLock());
  }

  // late opens the original file, and the path is replaced before late locks. Its TryLock must
  // take the lock on the replacement.
  LockFile late;
  ASSERT_TRUE(late.OpenFile(path, "not regular").ok());
  kChanges[1].change(path, tmp / "spare");
  ASSERT_TRUE(late.TryLock());
  // What `late` holds is the file now at the path.
  const int now = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(now, 0);
  // A plain flock on the current file fails while late holds the lock and succeeds after release,
  // which shows the lock sits on that file.
  EXPECT_NE(::flock(now, LOCK_EX | LOCK_NB), 0);
  late.Release();
  EXPECT_EQ(::flock(now, LOCK_EX | LOCK_NB), 0);
  ::close(now);
}

// Only regular files are opened. Links are neither followed nor created through, and a FIFO is
// refused without waiting for a writer. A directory opened read-only is refused with the caller's
// message, while O_RDWR on a directory already fails in open with the OS error.
TEST(FilesOpenRegular, RefusesLinksAndSpecialFilesWithoutBlocking) {
  TempDir tmp;
  const std::string file = tmp / "file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0640)), 0);
  ASSERT_EQ(::symlink(file.c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  static const struct {
    const char* name;
    int flags;
    const char* error;  // empty: opens; "OS:" prefix: the OS error text
  } kCases[] = {
      {"file", O_RDONLY, ""},
      {"link", O_RDONLY, "not regular"},      // a link to a regular file
      {"dangling", O_RDONLY, "not regular"},  // never followed
      {"dangling", O_RDWR | O_CREAT, "not regular"},  // nor created through
      {"fifo", O_RDONLY, "not regular"},  // opened without waiting for a writer
      {"fifo", O_RDWR, "not regular"},
      {"dir", O_RDONLY, "not regular"},
      {"dir", O_RDWR, "OS:open DIR: is a directory"},
      {"missing", O_RDONLY, "OS:open DIR: no such file or directory"},
  };
  for (const auto& c : kCases) {
    const std::string path = tmp / c.name;
    struct stat st {};
    auto fd = OpenRegular(path, c.flags, 0600, "not regular", &st);
    std::string want = c.error;
    // Rows starting with "OS:" expect an open error in which DIR stands for the full path.
    if (want.rfind("OS:", 0) == 0) {
      want = want.substr(3);
      want.replace(want.find("DIR"), 3, path);
    }
    EXPECT_EQ(fd.message(), want) << c.name;
    if (want.empty()) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    }
  }
  // The O_CREAT row on the dangling link must not have created its target, "missing".
  EXPECT_EQ(ModeOf(tmp / "missing"), -1);
  // The descriptor OpenRegular returns reads the empty file through ReadAll.
  auto fd = OpenRegular(file, O_RDONLY, 0, "not regular");
  ASSERT_TRUE(fd.ok()) << fd.message();
  EXPECT_EQ(*ReadAll(*fd, file), "");
}

// A NUL byte can name no file: every path operation refuses it instead of
// acting on the part before it.
TEST(FilesPaths, NulIsRefusedNotTruncated) {
  TempDir tmp;
  const std::string real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // As a C string this path would stop at real, an existing directory, so any success would show
  // it had been cut at the NUL.
  const std::string nul = real + std::string("\0junk", 5);
  const std::string want = nul + ": invalid argument";
  EXPECT_EQ(Lstat(nul).message(), "lstat " + want);
  EXPECT_EQ(Stat(nul).message(), "stat " + want);
  EXPECT_EQ(ReadFile(nul).message(), "open " + want);
  EXPECT_EQ(MkdirAll(nul, 0700).message(), "mkdir " + want);
  // The error names the component holding the NUL, without the trailing "/x".
  EXPECT_EQ(EvalSymlinks(nul + "/x").message(), "lstat " + want);
  EXPECT_EQ(OpenRegular(nul, O_RDONLY, 0, "not regular").message(),
            "open " + want);
  LockFile lock;
  EXPECT_EQ(lock.OpenFile(nul, "not regular").message(), "open " + want);
  // The refused OpenFile must not have created a lock file inside real.
  EXPECT_EQ(ModeOf(real + "/lock"), -1);
}

// FileHash returns the hex digest of the whole file. The third case is bigger than one read piece,
// so every piece must reach the digest.
TEST(FilesFileHash, StreamsWholeContent) {
  TempDir tmp;
  static const struct {
    std::string content;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read piece: 2 MiB + 1 of 'a'.
      {std::string((2 << 20) + 1, 'a'),
       "16a429a1e5162fcf59e3079724763e9afafcef1e2c7f862571e9267b3d959113"},
  };
  for (const auto& c : kCases) {
    const std::string path = tmp / "f";
    ::unlink(path.c_str());
    ASSERT_TRUE(WriteNew(path, c.content));
    auto digest = FileHash(path);
    ASSERT_TRUE(digest.ok()) << digest.message();
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
  EXPECT_EQ(FileHash(tmp / "none").message(),
            "open " + (tmp / "none") + ": no such file or directory");
  // A directory opens but fails on read, so this error names read instead of open.
  EXPECT_EQ(FileHash(tmp.path()).message(),
            "read " + tmp.path() + ": is a directory");
}

// SyncDir opens its path as a directory and refuses a regular file, while SyncFile accepts that
// file.
TEST(FilesSyncDir, OpensDirectoriesOnly) {
  TempDir tmp;
  EXPECT_TRUE(SyncDir(tmp.path()).ok());
  ASSERT_TRUE(WriteNew(tmp / "f", "x"));
  EXPECT_EQ(SyncDir(tmp / "f").message(),
            "open " + (tmp / "f") + ": not a directory");
  EXPECT_EQ(SyncDir(tmp / "none").message(),
            "open " + (tmp / "none") + ": no such file or directory");
  EXPECT_TRUE(SyncFile(tmp / "f").ok());
}

// The copy gets mode 0600 whatever the source's mode (0644 here), and all 1 MiB + 7 bytes arrive
// intact.
TEST(FilesCopyToNewPrivate, CopiesIntoNewPrivateFileOnly) {
  TempDir tmp;
  const std::string content((1 << 20) + 7, 'z');
  ASSERT_TRUE(WriteNew(tmp / "from", content));
  ::chmod((tmp / "from").c_str(), 0644);
  ASSERT_TRUE(CopyToNewPrivate(tmp / "from", tmp / "to").ok());
  EXPECT_EQ(ModeOf(tmp / "to"), 0600);
  EXPECT_EQ(*ReadFile(tmp / "to"), content);

  // The target must be new; an existing one is left as it was.
  EXPECT_EQ(CopyToNewPrivate(tmp / "from", tmp / "to").message(),
            "open " + (tmp / "to") + ": file exists");
  // The source is opened first: a missing one creates nothing.
  EXPECT_EQ(CopyToNewPrivate(tmp / "none", tmp / "new").message(),
            "open " + (tmp / "none") + ": no such file or directory");
  EXPECT_EQ(ModeOf(tmp / "new"), -1);
}

}  // namespace
}  // namespace vantorel::files
