#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "cmd/commands.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"

namespace vantorel::cmd {
namespace {

// The hub's request body limit; one byte more is read to detect excess.
constexpr size_t kMaxInputBytes = 131072;
constexpr char kInputTooLarge[] = "input too large";
constexpr char kInputNotJson[] = "input must be JSON";

constexpr char kInterrupted[] = "input: interrupted";

// Reads `fd` to its end, but at most `limit` bytes. A terminal or pipe may
// never end, so the shared cancellation signal stops the wait.
Result<std::string> ReadAtMost(Cancel& cancel, int fd, const std::string& name,
                               size_t limit) {
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("poll", name, errno);
    }
    if (cancel.fired()) return Error(kInterrupted);
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("read", name, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("write", "/dev/stdout", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

Status Request(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));

  files::Fd file;
  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  if (flags.input != "-") {
    name = flags.input;
    file = files::Fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return files::PosixError("open", name, errno);
    fd = file.get();
  }
  ASSIGN_OR_RETURN(std::string body, ReadAtMost(cancel, fd, name, kMaxInputBytes + 1));
  if (body.size() > kMaxInputBytes) return Error(kInputTooLarge);
  if (unicode::TrimSpace(body).empty()) body = "{}";
  if (!json::Valid(body)) return Error(kInputNotJson);

  ASSIGN_OR_RETURN(std::string reply, hub.Call(cancel, flags.method, body));
  reply.push_back('\n');
  return WriteAll(STDOUT_FILENO, reply);
}

}  // namespace vantorel::cmd
