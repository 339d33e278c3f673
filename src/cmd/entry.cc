#include "cmd/entry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/flags.h"
#include "cmd/operator.h"
#include "common/cancel.h"

namespace vantorel::cmd {
namespace {

struct Command {
  std::string_view name;
  Status (*run)(const Flags&, Cancel&);
};

constexpr Command kCommands[] = {
    {"init", Init},   {"serve", Serve},     {"request", Request},
    {"mcp", Mcp},     {"restore", Restore}, {"pair", Pair},
    {"relay", Relay}, {"version", Version}, {"help", Help},
};

// No exception leaves a command: one that escapes becomes its error.
template <class Run>
Status Guarded(const Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return InternalError(std::string(kInternalErrorPrefix) + e.what());
  } catch (...) {
    return InternalError(kUnknownException);
  }
}

}  // namespace

StopSignals::StopSignals(Cancel& cancel) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  // Fire() runs on an ordinary thread, so no async-signal-safety rules apply.
  thread_ = std::thread([this, &cancel] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals_, &signal_number) != 0) continue;
      if (stopping_.load(std::memory_order_acquire)) return;
      cancel.Fire();
    }
  });
}

StopSignals::~StopSignals() {
  // Wake the waiting thread with a signal aimed at it alone; it sees
  // `stopping_` and ends, so no thread is left in sigwait() with a reference
  // to a Cancel that is about to be destroyed.
  stopping_.store(true, std::memory_order_release);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

Status Run(const std::vector<std::string>& args, std::ostream& diagnostics) {
  if (args.empty()) return Error(kUsage);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const OperatorCommand& command : kOperatorCommands) {
    if (command.name != args[0]) continue;
    ASSIGN_OR_RETURN(Invocation invocation,
                     ParseInvocation(command.name, command.synopsis,
                                     command.options, rest, diagnostics));
    Cancel cancel;
    StopSignals stop_signals(cancel);
    return Guarded([&] { return command.run(invocation, cancel); });
  }
  // Flags are parsed before the command is recognised, so an unknown command
  // with a bad flag reports the flag error.
  ASSIGN_OR_RETURN(ParsedFlags parsed, ParseFlags(args[0], rest, diagnostics));
  if (!parsed.rest.empty()) return Error(kUnexpectedArguments);

  Cancel cancel;
  StopSignals stop_signals(cancel);
  for (const Command& command : kCommands) {
    if (command.name != args[0]) continue;
    return Guarded([&] { return command.run(parsed.flags, cancel); });
  }
  return Error(kUnknownCommand);
}

int Main(int argc, char** argv) {
  // Before anything else, so that every file and directory this process
  // creates is private to its owner whatever the caller's mask.
  umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  Status status;
  try {
    status = Run(args, std::cerr);
  } catch (const std::exception& e) {
    status = InternalError(std::string(kInternalErrorPrefix) + e.what());
  } catch (...) {
    status = InternalError(kUnknownException);
  }
  if (status.ok()) return 0;
  std::cout.flush();
  std::cerr << status.message() << "\n" << std::flush;
  return 1;
}

}  // namespace vantorel::cmd
