#ifndef VANTOREL_CMD_ENTRY_H_
#define VANTOREL_CMD_ENTRY_H_

// The process entry: file-creation mask, flags, stop signals, command
// dispatch and the exit status.

#include <signal.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/catalogue.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cmd {

// Turns SIGINT and SIGTERM into `cancel` for as long as it lives: the
// signals are blocked in the constructing thread (threads started later
// inherit the mask) and a dedicated thread takes them with sigwait() and
// fires `cancel`; a second signal does nothing more. Construct it before any
// other thread starts, or a thread that does not block the signals may be
// chosen to receive them. The destructor stops the thread and leaves the
// signals blocked, so one that arrives while the process winds down is
// ignored rather than ending it. `cancel` must outlive this object.
class StopSignals {
 public:
  explicit StopSignals(Cancel& cancel);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

 private:
  sigset_t signals_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs the command line `args` (the program name left out): parses the flags
// after the command (flag diagnostics go to `diagnostics`), turns SIGINT and
// SIGTERM into the shared cancellation signal while the command runs, and
// runs the command. Returns the command's error, or the entry's own
// (kUsage, a flag error, kUnexpectedArguments, kUnknownCommand).
// Must be called before any other thread of the process has started, so that
// every thread inherits the blocked stop signals.
Status Run(const std::vector<std::string>& args, std::ostream& diagnostics);

// The whole process: sets the file-creation mask to 077, calls Run, and on an
// error writes its text and a line break to standard error. Returns the exit
// status: 0 on success, 1 on an error.
int Main(int argc, char** argv);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_ENTRY_H_
