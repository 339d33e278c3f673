#include "cmd/commands.h"

namespace vantorel::cmd {

Status Mcp(const Flags&, Cancel&) {
  return Error("mcp: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
