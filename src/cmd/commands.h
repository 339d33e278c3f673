#ifndef VANTOREL_CMD_COMMANDS_H_
#define VANTOREL_CMD_COMMANDS_H_

// The commands of the executable. Each receives the eight parsed flag values
// and the shared cancellation signal, prints what it prints on success itself,
// and returns its error for the process entry to print.

#include <string>

#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cmd {

// The values of the shared flags (defaults applied).
struct Flags {
  std::string dir;
  std::string endpoint = "http://127.0.0.1:7341";
  std::string listen = "127.0.0.1:7341";
  std::string token_file;
  std::string method = "health";
  std::string input = "-";
  std::string backup;
  std::string cloud;
};

Status Init(const Flags& flags, Cancel& cancel);     // src/cmd/init.cc
Status Serve(const Flags& flags, Cancel& cancel);    // src/cmd/serve.cc
Status Request(const Flags& flags, Cancel& cancel);  // src/cmd/request.cc
Status Mcp(const Flags& flags, Cancel& cancel);      // src/cmd/mcp.cc
Status Restore(const Flags& flags, Cancel& cancel);  // src/cmd/restore.cc
Status Pair(const Flags& flags, Cancel& cancel);     // src/cmd/pair.cc
Status Relay(const Flags& flags, Cancel& cancel);    // src/cmd/relay.cc
// Operator conveniences around the hub methods "import" and "grant".
Status ImportFiles(const Flags& flags, Cancel& cancel);  // src/cmd/import.cc
Status GrantToFile(const Flags& flags, Cancel& cancel);  // src/cmd/grant.cc
Status Version(const Flags& flags, Cancel& cancel);      // src/cmd/about.cc
Status Help(const Flags& flags, Cancel& cancel);         // src/cmd/about.cc

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_COMMANDS_H_
