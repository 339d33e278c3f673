#include "cmd/commands.h"

namespace vantorel::cmd {

Status Pair(const Flags&, Cancel&) {
  return Error("pair: this command is not available in this build yet");
}

}  // namespace vantorel::cmd
