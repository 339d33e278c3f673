/*
 * Sends one raw request to the hub. The JSON body comes from standard input or the --input file
 * and goes to the method named by --method. The reply is written to standard output with a
 * trailing newline.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"

namespace vantorel::cmd {
namespace {

// write may take fewer bytes than asked, so the loop resends the rest and retries after EINTR; any
// error is reported against /dev/stdout whatever `fd` is.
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
  ASSIGN_OR_RETURN(std::string body,
                   files::ReadAtMost(cancel, fd, name, kMaxInputBytes + 1));
  if (body.size() > kMaxInputBytes) return Error(kInputTooLarge);
  // Empty or whitespace-only input becomes "{}", so a method without parameters needs no body.
  if (unicode::TrimSpace(body).empty()) body = "{}";
  if (!json::Valid(body)) return Error(kInputNotJson);

  // The body is checked as JSON locally, so malformed input never reaches the hub.
  ASSIGN_OR_RETURN(std::string reply, hub.Call(cancel, flags.method, body));
  reply.push_back('\n');
  return WriteAll(STDOUT_FILENO, reply);
}

}  // namespace vantorel::cmd
