#ifndef VANTOREL_CMD_ABOUT_H_
#define VANTOREL_CMD_ABOUT_H_

// What `vantorel version` and `vantorel help` print.

#include <string>

namespace vantorel::cmd {

// "vantorel <version>".
std::string VersionLine();

// The whole help text: usage, one line per command and per hub API method,
// the flags, and where to read more. Ends with a line feed.
std::string HelpText();

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_ABOUT_H_
