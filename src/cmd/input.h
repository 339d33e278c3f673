#ifndef VANTOREL_CMD_INPUT_H_
#define VANTOREL_CMD_INPUT_H_

// The --input of the commands that read a JSON plan from the operator.

#include <cstddef>
#include <string>
#include <string_view>

#include "cmd/catalogue.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/status.h"

namespace vantorel::cmd {

// Reads the input named by `input` ("-" for standard input, else a file
// path) to its end, but at most `limit` bytes; `cancel` stops the wait
// (files::kInputInterrupted). Errors: the file system's for a file that
// cannot be opened or read.
Result<std::string> ReadInput(Cancel& cancel, const std::string& input,
                              size_t limit);

// Reads the JSON plan of `command` ("grant", "import") from `input` into
// `plan`, decoded strictly (unknown members refused). Errors: ReadInput's;
// COMMAND kPlanTooLarge beyond kMaxPlanBytes; COMMAND kPlanError followed by
// the decoder's error.
template <class T>
Status ReadPlan(Cancel& cancel, const std::string& input,
                std::string_view command, T& plan) {
  ASSIGN_OR_RETURN(std::string text,
                   ReadInput(cancel, input, kMaxPlanBytes + 1));
  if (text.size() > kMaxPlanBytes) {
    return Error(std::string(command) + kPlanTooLarge);
  }
  Status decoded = json::Decode(text, plan);
  if (!decoded.ok()) {
    return Error(std::string(command) + kPlanError + decoded.message());
  }
  return Status();
}

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_INPUT_H_
