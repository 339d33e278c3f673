#include "cmd/commands.h"

namespace vantorel::cmd {

Status Relay(const Flags&, Cancel&) {
  return Error("relay: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
