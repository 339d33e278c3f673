/*
 * Turns POSIX file operations into Status results whose text PosixError builds from the operation,
 * the path and a locale-independent errno description. Fd owns descriptors. OpenRegular is the
 * guarded open that LockFile uses, and LockFile pairs a lock on its file with one on that file's
 * directory. Clean, Absolute and EvalSymlinks rewrite path strings, and of these only EvalSymlinks
 * consults the file system, one element at a time. FileHash streams a file into SHA-256 while a
 * ReadAhead thread fills a ring of three 1 MiB buffers ahead of the hashing.
 */
#include "common/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::files {

namespace {

// Symbolic links followed by EvalSymlinks before it gives up.
constexpr int kMaxLinks = 255;

// Size of the pieces in which files are streamed (hashing, copying).
constexpr size_t kChunk = 1 << 20;

// read(2) that retries after a signal; -1 with errno set on failure.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads a descriptor to its end in kChunk pieces on a thread of its own, a
// few pieces ahead of the one being used. Taking a cached file's bytes out of
// the kernel costs about as much again as hashing them; read ahead, the two
// run side by side.
class ReadAhead {
 public:
  // The thread starts from the initializer list, so thread_ is declared last: Run must find
  // pieces_, the mutex and the counters already built.
  explicit ReadAhead(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Setting stop_ under the lock wakes a Run that is waiting for a free slot. join then also waits
  // for any read(2) already under way, so destruction can block until that read returns.
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The next piece, valid until the following call: its size (0 at the end)
  // and bytes, or -1 with the read's errno in *err.
  ssize_t Next(const char** data, int* err) {
    std::unique_lock<std::mutex> lock(mu_);
    // A new call means the piece handed out by the previous call is finished, so every piece taken
    // so far counts as released and its slot may be refilled. Example: on the second call
    // released_ goes from 0 to 1, which lets Run read piece 3 into slot 0.
    released_ = taken_;
    cv_.notify_all();
    // Waits for a piece beyond those already taken. Run stops after it publishes a piece of size 0
    // or -1, so the caller must not call Next after receiving one, because no further piece would
    // come.
    cv_.wait(lock, [&] { return read_ > taken_; });
    Piece& piece = pieces_[taken_ % kPieces];
    ++taken_;
    *data = piece.bytes.data();
    *err = piece.err;
    return piece.size;
  }

 private:
  static constexpr size_t kPieces = 3;

  struct Piece {
    std::vector<char> bytes = std::vector<char>(kChunk);
    ssize_t size = 0;
    int err = 0;
  };

  // Reads piece `next` only while fewer than kPieces pieces are read but not yet released: with
  // three slots, the reader holds one and two can wait ahead of it.
  void Run() {
    for (size_t next = 0;; ++next) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next - released_ < kPieces; });
        if (stop_) return;
      }
      // The piece is the reader's alone until read_ passes it.
      Piece& piece = pieces_[next % kPieces];
      piece.size = ReadSome(fd_, piece.bytes.data(), piece.bytes.size());
      // errno is saved at once, before the locking below can change it.
      piece.err = piece.size < 0 ? errno : 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        read_ = next + 1;
      }
      cv_.notify_all();
      // End of file or a failed read ends the thread, but that last piece has already been
      // published above, so Next still reports it.
      if (piece.size <= 0) return;
    }
  }

  const int fd_;
  Piece pieces_[kPieces];
  std::mutex mu_;
  std::condition_variable cv_;
  size_t read_ = 0;      // pieces read; guarded by mu_
  size_t taken_ = 0;     // pieces handed out; guarded by mu_
  size_t released_ = 0;  // pieces done with; guarded by mu_
  bool stop_ = false;    // guarded by mu_
  std::thread thread_;   // last: starts once the rest is set
};

// Opens `path` read-only, following links.
Result<Fd> OpenRead(const std::string& path, int extra_flags = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PosixError("open", path, errno);
  return Fd(fd);
}

Status Fsync(const Fd& fd, const std::string& path) {
  if (::fsync(fd.get()) != 0) return PosixError("sync", path, errno);
  return Status();
}

// The platform's text for `err`, first letter lower-cased ("no such file or
// directory"), independent of the locale.
std::string ErrnoText(int err) {
  // strerrordesc_np gives the untranslated description, or null for an unknown number, which falls
  // back to "errno N".
  const char* desc = strerrordesc_np(err);
  std::string text = desc ? desc : "errno " + std::to_string(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A path with a NUL byte names no file: the system call would see only the
// part before it.
bool HasNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

}  // namespace

// Example: op "open", an empty path and ENOENT give "open: no such file or directory", with no
// space before the colon.
Status PosixError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return InternalError(std::move(text));
}

// Without the self-check, Reset would close the very descriptor that is about to be taken back
// from `other`.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Fd::Close(std::string_view path) {
  if (fd_ < 0) return Status();
  // Released before close(2), so the object is empty whatever close returns, and the destructor
  // never closes the same number a second time.
  int fd = release();
  // After close(2) fails the descriptor is gone all the same; never retry.
  if (::close(fd) != 0) return PosixError("close", path, errno);
  return Status();
}

// This object's locks are dropped first. Moving each Fd empties `other`, so its destructor unlocks
// nothing.
LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    not_regular_ = std::move(other.not_regular_);
  }
  return *this;
}

Status LockFile::OpenFile(const std::string& path,
                          std::string_view not_regular) {
  // Releasing first means that a failure below leaves nothing held, rather than the previous file.
  Release();
  ASSIGN_OR_RETURN(Fd fd,
                   OpenRegular(path, O_RDWR | O_CREAT, 0600, not_regular));
  // The directory is the part before the last slash: "/run/v/lock" gives "/run/v", "/lock" gives
  // "/", and "lock" gives ".".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return PosixError("open", dir, errno);
  // The members are set only after both opens succeed, so a failed call never leaves a file
  // without its directory.
  fd_ = std::move(fd);
  dir_ = std::move(dir_fd);
  path_ = path;
  not_regular_ = not_regular;
  return Status();
}

namespace {

// Openings of the lock file tried when it keeps being replaced.
constexpr int kLockAttempts = 8;

// Returns false on any failure other than EINTR, including the would-block answer to a LOCK_NB
// request that another holder refuses.
bool Flock(const Fd& fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd.get(), operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Whether `fd` is the file now at `path` (same device and inode).
bool IsAtPath(const Fd& fd, const std::string& path) {
  // lstat rather than stat, because a symbolic link now standing at the path has its own inode and
  // so never matches the opened file.
  struct stat opened, named;
  return ::fstat(fd.get(), &opened) == 0 &&
         ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

bool LockFile::TryLock() {
  if (!fd_.valid() || !dir_.valid()) return false;
  // The directory is locked before the file, so competing processes meet first on the directory
  // lock, which an unlink or rename of the file cannot take away.
  if (!Flock(dir_, LOCK_EX | LOCK_NB)) return false;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!Flock(fd_, LOCK_EX | LOCK_NB)) break;
    // A lock on a file that was unlinked or replaced before the lock was granted excludes nobody;
    // only the file still at the path counts.
    if (IsAtPath(fd_, path_)) return true;
    Flock(fd_, LOCK_UN);
    // O_CREAT recreates the file when it was unlinked. A link or non-regular file now at the path
    // ends the attempts.
    Result<Fd> reopened =
        OpenRegular(path_, O_RDWR | O_CREAT, 0600, not_regular_);
    if (!reopened.ok()) break;
    fd_ = std::move(reopened).value();
  }
  // Every failure returns through here, so a false result never leaves the directory locked.
  Flock(dir_, LOCK_UN);
  return false;
}

// The file is unlocked before the directory, the reverse of TryLock's order.
void LockFile::Release() {
  if (fd_.valid()) {
    Flock(fd_, LOCK_UN);
    fd_.Reset();
  }
  if (dir_.valid()) {
    Flock(dir_, LOCK_UN);
    dir_.Reset();
  }
}

Result<Fd> OpenRegular(const std::string& path, int flags, mode_t mode,
                       std::string_view not_regular, struct stat* st) {
  if (HasNul(path)) return PosixError("open", path, EINVAL);
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_NONBLOCK keeps the open of a
  // FIFO with no writer from waiting. The file type is checked afterwards, on what was actually
  // opened.
  Fd fd(
      ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    // errno is kept before lstat can overwrite it.
    const int err = errno;
    struct stat link;
    // ELOOP also reports a loop of links earlier in the path; only a link
    // as the last component is this file's own fault.
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      return Error(std::string(not_regular));
    }
    return PosixError("open", path, err);
  }
  struct stat opened;
  // fstat on the descriptor checks the file that was opened, not whatever the path names a moment
  // later.
  if (::fstat(fd.get(), &opened) != 0) return PosixError("stat", path, errno);
  if (!S_ISREG(opened.st_mode)) return Error(std::string(not_regular));
  if (st != nullptr) *st = opened;
  return fd;
}

Result<std::string> ReadAll(const Fd& fd, const std::string& path,
                            size_t limit) {
  std::string out;
  char buf[65536];
  // Each read asks for no more than what remains under the limit. Example: a limit of 100000 reads
  // 65536 bytes, then at most 34464. A short ReadInto means the end, and the next call then
  // returns 0.
  while (out.size() < limit) {
    ASSIGN_OR_RETURN(
        size_t n,
        ReadInto(fd, path, buf, std::min(sizeof buf, limit - out.size())));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<size_t> ReadInto(const Fd& fd, const std::string& path, char* into,
                        size_t capacity) {
  size_t got = 0;
  // read(2) may return fewer bytes than asked, so the loop keeps reading until the buffer is full
  // or a read returns 0 at the end; EINTR is retried.
  while (got < capacity) {
    ssize_t n = ::read(fd.get(), into + got, capacity - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Examples: ("/a", "b") and ("/a/", "b") both give "/a/b".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Works in one pass, copying elements into `out` and backing up over the last one at each "..".
// Example: "a/b/../../../c" becomes "a", then "", then keeps ".." because a relative path cannot
// back up further, and ends as "../c". In "/../a", the ".." at the root is dropped, giving "/a".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `dotdot` marks where ".." may no longer back up (after the root or after
  // leading ".." elements of a relative path).
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backing up stops at `dotdot`, so it never removes the root or a kept leading "..".
      // Example: "/a/b" backs up to "/a", and "/a" backs up to "/".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before each element except the first, and none is added after the root
      // slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // "a/.." backs up to nothing and so gives ".".
  if (out.empty()) return ".";
  return out;
}

Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return PosixError("getwd", "", errno);
  }
  std::string joined(buf);
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  return Clean(joined);
}

Result<std::string> EvalSymlinks(std::string_view input) {
  // Walks the path one element at a time, splicing each link's target into
  // the rest of the path, so that ".." applies to the resolved parent.
  std::string path(input);
  // `vol` is "/" for an absolute path and empty for a relative one; `dest` collects the part
  // resolved so far.
  size_t vol_len = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size();
       start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    // Only slashes were left, so the walk is done.
    if (end == start) break;
    std::string_view element(path.data() + start, end - start);
    if (element == ".") continue;
    if (element == "..") {
      // Back up over the last element of `dest`, unless it has none after
      // the root or ends in a ".." that had to be kept.
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      while (r >= static_cast<ptrdiff_t>(vol_len) && dest[r] != '/') --r;
      if (r < static_cast<ptrdiff_t>(vol_len) ||
          std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += element;

    struct stat st;
    if (HasNul(dest)) return PosixError("lstat", dest, EINVAL);
    if (::lstat(dest.c_str(), &st) != 0)
      return PosixError("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      // A file that is not a directory may only be the last element; otherwise the error is the
      // bare ENOTDIR text, with no operation or path.
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        return Error(ErrnoText(ENOTDIR));
      }
      continue;
    }
    // Counts every link followed across the whole walk, so a loop of links ends with an error
    // after kMaxLinks of them.
    if (++links > kMaxLinks) return Error("EvalSymlinks: too many links");
    // A link's st_size is the length of its target. One byte more lets a full buffer signal
    // truncation, and a reported size of 0 falls back to PATH_MAX. The loop doubles the buffer
    // until readlink leaves room.
    std::string link(st.st_size > 0 ? st.st_size + 1 : PATH_MAX, '\0');
    ssize_t len;
    for (;;) {
      len = ::readlink(dest.c_str(), link.data(), link.size());
      if (len < 0) return PosixError("readlink", dest, errno);
      if (static_cast<size_t>(len) < link.size()) break;
      link.resize(link.size() * 2);
    }
    link.resize(len);
    // The target takes the place of the link's element, and the walk restarts at the start of the
    // new path. Example: dest "/a/b", where b links to "../c" and "/d" is still to walk, becomes
    // path "../c/d" with dest "/a".
    path = link + path.substr(end);
    // An absolute target restarts from the root, and end = 1 makes the next element begin after
    // its leading slash.
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      vol = "/";
      vol_len = 1;
      end = 1;
    } else {
      ptrdiff_t r = static_cast<ptrdiff_t>(dest.size()) - 1;
      while (r >= static_cast<ptrdiff_t>(vol_len) && dest[r] != '/') --r;
      if (r < static_cast<ptrdiff_t>(vol_len)) {
        dest = vol;
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  // Clean removes any ".." that was kept above.
  return Clean(dest);
}

// Creates parents first, by recursion. Example: "/a/b/" drops its trailing slash and takes "/a" as
// its parent; the recursion stops at "/a", whose parent is the root, and a relative "a" has no
// parent to make.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (HasNul(path)) return PosixError("mkdir", path, EINVAL);
  struct stat st;
  // stat follows links, so a link to a directory already counts as done.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return PosixError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // "a/." and races with another creator end up here with a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status();
    }
    return PosixError("mkdir", path, err);
  }
  return Status();
}

Result<struct stat> Lstat(const std::string& path) {
  if (HasNul(path)) return PosixError("lstat", path, EINVAL);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PosixError("lstat", path, errno);
  return st;
}

Result<struct stat> Stat(const std::string& path) {
  if (HasNul(path)) return PosixError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
  return st;
}

Status SyncDir(const std::string& path) {
  if (HasNul(path)) return PosixError("open", path, EINVAL);
  // fsync works on a directory opened read-only; it flushes the directory's entries, not the files
  // they name.
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PosixError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PosixError("sync", path, errno);
  return Status();
}

Status Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) {
    return PosixError("rename", from + " " + to, EINVAL);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return PosixError("rename", from + " " + to, errno);
  }
  return Status();
}

namespace {

Result<std::string> ReadWhole(const std::string& path, int flags) {
  if (HasNul(path)) return PosixError("open", path, EINVAL);
  // With O_NOFOLLOW a final symbolic link fails with ELOOP, which gives the error text that
  // ReadFileNoFollow documents.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return PosixError("open", path, errno);
  return ReadAll(fd, path);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return ReadWhole(path, 0);
}

Result<std::string> ReadFileNoFollow(const std::string& path) {
  return ReadWhole(path, O_NOFOLLOW);
}

Result<std::string> ReadAtMost(Cancel& cancel, int fd, const std::string& name,
                               size_t limit) {
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    // Waits with no timeout on both the input and the cancellation descriptor. A closed input
    // wakes poll, and the read that follows returns 0.
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return PosixError("poll", name, errno);
    }
    // Checked after every wake, so a fired signal wins even when input was also ready.
    if (cancel.fired()) return Error(kInputInterrupted);
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read", name, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status SyncFile(const std::string& path) {
  ASSIGN_OR_RETURN(Fd fd, OpenRead(path));
  return Fsync(fd, path);
}

Result<std::string> FileHash(const std::string& path) {
  ASSIGN_OR_RETURN(Fd fd, OpenRead(path));
  return FileHash(fd, path);
}

Result<std::string> FileHash(const Fd& fd, const std::string& path) {
  // Rewinds first, so a descriptor that was already read from is hashed from its start.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return PosixError("seek", path, errno);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              EVP_MD_CTX_free);
  if (ctx == nullptr ||
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return InternalError(kDigestStartFailed);
  }
  {
    // The ReadAhead lives in an inner scope, so its thread is stopped and joined on every way out
    // of the loop, error returns included, before the digest is finished.
    ReadAhead pieces(fd.get());
    for (;;) {
      const char* data = nullptr;
      int err = 0;
      const ssize_t n = pieces.Next(&data, &err);
      if (n < 0) return PosixError("read", path, err);
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(n)) != 1) {
        return InternalError(kDigestUpdateFailed);
      }
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return InternalError(kDigestFinishFailed);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two lowercase digits per byte, high half first: byte 0xa7 gives "a7", and SHA-256's 32 bytes
  // give 64 digits.
  std::string hex(2 * size, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

Status CopyToNewPrivate(const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(Fd in, OpenRead(from));
  return CopyToNewPrivate(in, from, to);
}

Status CopyToNewPrivate(const Fd& in, const std::string& from,
                        const std::string& to) {
  if (::lseek(in.get(), 0, SEEK_SET) < 0) {
    return PosixError("seek", from, errno);
  }
  int out_fd;
  do {
    // O_EXCL makes the open fail with EEXIST when anything exists at `to`, a symbolic link
    // included, so nothing is overwritten.
    out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (out_fd < 0 && errno == EINTR);
  if (out_fd < 0) return PosixError("open", to, errno);
  Fd out(out_fd);
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ReadSome(in.get(), buf.data(), buf.size());
    if (n < 0) return PosixError("read", from, errno);
    if (n == 0) break;
    // write(2) may take fewer bytes than offered, so the loop resumes at the first byte not yet
    // written.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return PosixError("write", to, errno);
      }
      done += w;
    }
  }
  // The flush comes before the close so that the errors of both are reported; on an early return,
  // `out`'s destructor closes the descriptor.
  RETURN_IF_ERROR(Fsync(out, to));
  return out.Close(to);
}

}  // namespace vantorel::files
