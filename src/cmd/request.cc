#include "cmd/commands.h"

namespace vantorel::cmd {

Status Request(const Flags&, Cancel&) {
  return Error("request: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
