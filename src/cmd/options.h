#ifndef VANTOREL_CMD_OPTIONS_H_
#define VANTOREL_CMD_OPTIONS_H_

// The command line of the operator's commands that take plain arguments and
// options of their own (`add`, `import FOLDER`, `status`, `claim`, ...). They
// accept the eight shared flags with the same syntax and errors as every
// command, plus their own options, and plain arguments anywhere among them:
//
//   vantorel add ~/.claude/projects/-home-me-src-demo --project demo
//
// An option is written like a flag (one or two dashes, the value after "="
// or as the next argument); a switch takes no value. "--" ends the options;
// "-" alone is a plain argument. A repeated option keeps its last value.

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/commands.h"
#include "common/status.h"

namespace vantorel::cmd {

// One option of a command besides the shared flags.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  bool is_switch = false;  // takes no value: given or not
};

// A parsed command line.
struct Invocation {
  Flags flags;
  std::map<std::string, std::string, std::less<>> options;  // those given
  std::vector<std::string> args;                            // plain arguments

  // The value of option `name`, or `fallback` when it was not given.
  std::string Option(std::string_view name,
                     std::string_view fallback = "") const;
  bool Given(std::string_view name) const;
};

// Parses `args` (the arguments after the command `name`) against the shared
// flags and `own`. On an error, writes the error line and then the summary
// to `diagnostics` and returns that same error; for -h or -help, writes only
// the summary and returns kHelpRequested. Errors as for ParseFlags, plus
// "flag takes no value: -NAME" for a switch given a value.
Result<Invocation> ParseInvocation(std::string_view name,
                                   std::string_view synopsis,
                                   std::span<const OptionDef> own,
                                   const std::vector<std::string>& args,
                                   std::ostream& diagnostics);

// The summary of such a command: "Usage: " and `synopsis`, then the shared
// flags and `own` in alphabetical order in the form of FlagSummary.
std::string OptionSummary(std::string_view name, std::string_view synopsis,
                          std::span<const OptionDef> own);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_OPTIONS_H_
