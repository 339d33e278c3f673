/*
 * Pairs the hub folder in --dir with the cloud service. The pairing code is read from standard
 * input, or from the --input file, and success is reported on standard output.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cloud/catalogue.h"
#include "cloud/pairing.h"
#include "cmd/commands.h"
#include "common/files.h"

namespace vantorel::cmd {

Status Pair(const Flags& flags, Cancel& cancel) {
  if (flags.dir.empty()) return Error(cloud::kDirRequired);
  cloud::CodeSource code{STDIN_FILENO, "/dev/stdin"};
  // `file` stays open until the function returns, so the descriptor that `code` holds is valid
  // throughout cloud::Pair.
  files::Fd file;
  if (flags.input != "-") {
    file = files::Fd(::open(flags.input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return files::PosixError("open", flags.input, errno);
    code = cloud::CodeSource{file.get(), flags.input};
  }
  RETURN_IF_ERROR(cloud::Pair(cancel, flags.cloud, flags.dir, code));
  std::cout << cloud::kPaired << '\n' << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
