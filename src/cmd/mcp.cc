#include "client/mcp.h"

#include <unistd.h>

#include <csignal>

#include "client/client.h"
#include "cmd/commands.h"

namespace vantorel::cmd {

Status Mcp(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  // A peer that goes away must end the session with a write error, not kill
  // the process in the middle of its calls.
  std::signal(SIGPIPE, SIG_IGN);
  client::McpServer server = client::Server(hub);
  return server.Run(cancel, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace vantorel::cmd
