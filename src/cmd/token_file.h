#ifndef VANTOREL_CMD_TOKEN_FILE_H_
#define VANTOREL_CMD_TOKEN_FILE_H_

// A consumer token issued by the hub straight into a new private file, so
// that it never appears on a terminal, a command line or in shell history.

#include <ostream>
#include <string>
#include <string_view>

#include "client/client.h"
#include "common/cancel.h"
#include "common/status.h"
#include "protocol/records.h"

namespace vantorel::cmd {

// Asks the hub for a consumer token as `grant` describes and writes it, with
// a line feed, into the new file `path` (absolute; mode 0600); then writes to
// `out` where it went and the grant id. Refuses a `path` that exists before
// any grant is issued (nothing is overwritten). Errors: the hub's; the
// file system's; when the file cannot be written after the grant was issued,
// that error with the grant id to revoke.
Status IssueTokenFile(const client::Client& hub, Cancel& cancel,
                      const protocol::Grant& grant, const std::string& path,
                      std::ostream& out);

// The approval note the operator's commands send when none is given: it
// names the command and what it was given.
std::string DefaultApproval(std::string_view command, std::string_view path);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_TOKEN_FILE_H_
