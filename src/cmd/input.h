#ifndef VANTOREL_CMD_INPUT_H_
#define VANTOREL_CMD_INPUT_H_

// The --input of the commands that read a JSON plan from the operator.

#include <cstddef>
#include <string>

#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cmd {

// Reads the input named by `input` ("-" for standard input, else a file
// path) to its end, but at most `limit` bytes; `cancel` stops the wait
// (files::kInputInterrupted). Errors: the file system's for a file that
// cannot be opened or read.
Result<std::string> ReadInput(Cancel& cancel, const std::string& input,
                              size_t limit);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_INPUT_H_
