/*
 * Reads operator input from standard input or a named file, never past a given byte limit.
 */
#include "cmd/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace vantorel::cmd {

Result<std::string> ReadInput(Cancel& cancel, const std::string& input,
                              size_t limit) {
  if (input == "-") {
    return files::ReadAtMost(cancel, STDIN_FILENO, "/dev/stdin", limit);
  }
  // The file is opened read-only and close-on-exec, and stays held by files::Fd while ReadAtMost
  // reads it.
  files::Fd file(open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return files::PosixError("open", input, errno);
  return files::ReadAtMost(cancel, file.get(), input, limit);
}

}  // namespace vantorel::cmd
