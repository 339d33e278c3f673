#include "cmd/commands.h"

namespace vantorel::cmd {

Status Serve(const Flags&, Cancel&) {
  return Error("serve: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
