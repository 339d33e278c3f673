#ifndef VANTOREL_CMD_FLAGS_H_
#define VANTOREL_CMD_FLAGS_H_

// The shared flags of every command and their parser. The parser follows the
// conventions of Go's `flag` package in its report-errors-instead-of-exiting
// mode, because operators and scripts rely on that syntax and its messages:
//
//   -name=value, -name value, --name=value, --name value
//   "--" ends the flags; parsing stops at the first argument that is not a
//   flag ("-" alone is not a flag); a repeated flag keeps its last value.

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "common/status.h"

namespace vantorel::cmd {

// One shared flag: its name, help text and the member of Flags it sets.
struct FlagDef {
  std::string_view name;
  std::string_view help;
  std::string Flags::*value;
};

// The eight shared flags in definition order.
std::span<const FlagDef> SharedFlags();
// The shared flag called `name`, or nullptr.
const FlagDef* FindSharedFlag(std::string_view name);

// What the parser produced: the flag values (defaults for the flags not
// given) and the arguments left after the flags.
struct ParsedFlags {
  Flags flags;
  std::vector<std::string> rest;
};

// Parses `args` (the arguments after the command) as the shared flags of a
// flag set called `name`. On an error, writes the error line and then the
// summary to `diagnostics` and returns that same error text; for a help
// request, writes only the summary and returns kHelpRequested. Errors:
//   "flag provided but not defined: -NAME"
//   "flag needs an argument: -NAME"
//   "bad flag syntax: ARG"
Result<ParsedFlags> ParseFlags(std::string_view name,
                               const std::vector<std::string>& args,
                               std::ostream& diagnostics);

// The flag summary of a flag set called `name`: "Usage of NAME:" and then,
// per flag in alphabetical order, its name, type, help text and non-empty
// default.
std::string FlagSummary(std::string_view name);

// One flag of a summary: "  -NAME" and `type` (" string" or empty), then a
// line break, four spaces, a tab, the help text and a non-empty default in
// double quotes.
std::string FlagLine(std::string_view name, std::string_view type,
                     std::string_view help, std::string_view default_value);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_FLAGS_H_
