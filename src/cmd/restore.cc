#include "cmd/commands.h"

namespace vantorel::cmd {

Status Restore(const Flags&, Cancel&) {
  return Error("restore: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
