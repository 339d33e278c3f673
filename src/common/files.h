#ifndef VANTOREL_COMMON_FILES_H_
#define VANTOREL_COMMON_FILES_H_

// File-system helpers: errno turned into text in one place, RAII descriptors
// and the advisory lock, and the path rules (absolute + clean, links resolved).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::files {

// The operating system's error for `op` on `path`, in the platform's form:
// "<op> <path>: <lower-case strerror text>", e.g.
// "lstat /x/y: no such file or directory".
Status PosixError(std::string_view op, std::string_view path, int err);

// An owned file descriptor (opened with O_CLOEXEC); closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();
  // Closes now and reports the error of close(2).
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// The `lock` file of a state directory with an exclusive flock held on it,
// and on the directory itself, so that the exclusion survives the file being
// unlinked or replaced while it is held (a directory that holds files cannot
// be removed). Releasing unlocks and closes. Move-only; a moved-from lock is
// empty.
class LockFile {
 public:
  LockFile() = default;
  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile() { Release(); }

  bool held() const { return fd_.valid(); }
  // Opens (creating 0600) `path` read-write with OpenRegular: `not_regular`
  // when it is a symbolic link or not a regular file, else the OS error when
  // it or its directory cannot be opened.
  Status OpenFile(const std::string& path, std::string_view not_regular);
  // Takes LOCK_EX|LOCK_NB on the directory, then on the file; false when
  // either cannot be taken. A file that is no longer the one at the path
  // once locked (unlinked or replaced meanwhile) is opened and locked again,
  // a few times at most, so that the file locked is the file at the path.
  bool TryLock();
  void Release();

 private:
  Fd fd_;
  Fd dir_;
  std::string path_;
  std::string not_regular_;
};

// Opens `path` with `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC, so
// that a symbolic link as the last component is not followed and a FIFO or
// device answers at once instead of blocking, then requires a regular file.
// `mode` applies when O_CREAT creates the file; `*st` (when given) receives
// the opened file's status. A link or any other non-regular file fails with
// `not_regular`; other failures are the OS error, e.g. "open /x: no such file
// or directory". O_NONBLOCK stays set (it changes nothing for regular files).
Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode,
                       std::string_view not_regular, struct stat* st = nullptr);

// Reads from `fd` to its end, but at most `limit` bytes (nothing beyond is
// read; ask for one byte more than allowed to detect excess); `path` names it
// in the OS error.
Result<std::string> ReadAll(const Fd& fd, const std::string& path,
                            size_t limit = SIZE_MAX);

// Reads from `fd` into `into` until its end or until `capacity` bytes are
// there, and returns how many were read; `path` names it in the OS error.
Result<size_t> ReadInto(const Fd& fd, const std::string& path, char* into,
                        size_t capacity);

// `dir` and `name` with one "/" between them (none added when `dir` is empty
// or already ends with one).
std::string Join(std::string_view dir, std::string_view name);

// Every operation below that takes a path refuses one holding a NUL byte,
// which can name no file, with the OS error for it ("lstat /x\0y: invalid
// argument") instead of acting on the part before the NUL.

// Lexically cleans a path (Go's path cleaning: no ".", "..", repeated or
// trailing slashes; "" becomes ".").
std::string Clean(std::string_view path);
// Joins `path` to the working directory when relative, then cleans it.
Result<std::string> Absolute(std::string_view path);
// Resolves every symbolic link in `path` (relative to the working directory
// when relative); the OS error for a missing component.
Result<std::string> EvalSymlinks(std::string_view path);

// Creates `path` and any missing parents with `mode` (less the umask);
// nothing to do when it already is a directory. The OS error otherwise, e.g.
// "mkdir /x: not a directory" when `path` exists and is something else.
Status MkdirAll(const std::string& path, mode_t mode);

// lstat / stat with the platform's error text.
Result<struct stat> Lstat(const std::string& path);
Result<struct stat> Stat(const std::string& path);

// Forces a directory's entries (names created, renamed or removed in it) to
// stable storage.
Status SyncDir(const std::string& path);

// Renames `from` to `to` (replacing a file at `to`); the OS error, e.g.
// "rename /a /b: no such file or directory".
Status Rename(const std::string& from, const std::string& to);

// Reads a whole file (following links); the OS error on failure.
Result<std::string> ReadFile(const std::string& path);
// Reads a whole file that is not a symbolic link: opening a link fails with
// "open PATH: too many levels of symbolic links".
Result<std::string> ReadFileNoFollow(const std::string& path);

// The error of ReadAtMost when the cancellation signal fires.
inline constexpr char kInputInterrupted[] = "input: interrupted";

// Reads `fd` (named `name` in errors) to its end, but at most `limit` bytes;
// nothing beyond is read. A terminal or pipe may never end, so `cancel`
// stops the wait with kInputInterrupted. The OS error of poll or read
// otherwise.
Result<std::string> ReadAtMost(Cancel& cancel, int fd, const std::string& name,
                               size_t limit);

// Flushes the content of the existing file `path` to stable storage. The
// error of the open or of the flush.
Status SyncFile(const std::string& path);

// The errors of FileHash when the digest library fails.
inline constexpr char kDigestStartFailed[] = "sha256: cannot start the digest";
inline constexpr char kDigestUpdateFailed[] =
    "sha256: cannot update the digest";
inline constexpr char kDigestFinishFailed[] =
    "sha256: cannot finish the digest";

// SHA-256 of the whole content of `path` as 64 lowercase hexadecimal digits,
// read in fixed-size pieces so that memory does not grow with the file. The
// error of the open or of a read ("read PATH: ...").
Result<std::string> FileHash(const std::string& path);
// The same over `fd` (named `path` in errors) from its start to its end.
Result<std::string> FileHash(const Fd& fd, const std::string& path);

// Copies `from` into a new file `to` with mode 0600: `from` is opened
// read-only first, `to` is created exclusively (it must not exist), the whole
// content is streamed across, `to` is flushed to stable storage and closed.
// Returns the first error of opening, copying or flushing, or else of the
// close. A partial `to` is left in place after a failure.
Status CopyToNewPrivate(const std::string& from, const std::string& to);
// The same from the start of the open file `from_fd`, named `from` in errors.
Status CopyToNewPrivate(const Fd& from_fd, const std::string& from,
                        const std::string& to);

}  // namespace vantorel::files

#endif  // VANTOREL_COMMON_FILES_H_
