#include "cmd/about.h"

#include <iostream>

#include "cmd/commands.h"
#include "cmd/version.h"

namespace vantorel::cmd {
namespace {

constexpr char kHelp[] =
    R"(vantorel keeps a private record of AI coding-agent sessions and serves
scoped, read-only recall of it to the agents that work for you.

Usage: vantorel COMMAND [flags]

Commands:
  init      create a private state directory and its admin credential (--dir)
  serve     run the hub on a state directory (--dir, --listen)
  import    import a transcript file or a folder of them, one "import" call
            per file; the plan is JSON on --input (--token-file, --input)
  grant     issue a consumer token straight into a new 0600 file; the plan is
            JSON on --input (--token-file, --input)
  request   send one API request and print the reply
            (--token-file, --method, --input)
  mcp       MCP server on standard input and output for a consumer agent
            (--token-file)
  restore   restore the data database from a backup, hub stopped
            (--dir, --backup)
  pair      pair this device with a web application (--dir, --cloud, --input)
  relay     keep the relay to the paired web application open
            (--dir, --token-file)
  version   print the version
  help      print this help
The commands that talk to the hub also use --endpoint.

API methods: POST http://127.0.0.1:7341/v1/METHOD with a JSON body and the
credential as "Authorization: Bearer TOKEN", or vantorel request --method METHOD.
With the administrator credential (admin.token):
  health           is the hub up (the body is not read)
  project          register a project and environment with its root directory
  grant            issue a consumer token for one project and environment
  import           import one transcript snapshot file, with an approval note
  claim            file a candidate claim backed by message byte ranges
  confirm          make a candidate claim active, with a verification note
  revoke           withdraw a source, message, claim or token for good
  activity_report  report an agent's current phase for one source
  backup           copy the data database into the state directory
With a consumer token (from grant):
  recall           claims and messages that contain every keyword
  context_get      like recall, after the newest user messages of the scope
  evidence_read    a window of one message, pinned to its hash
  sessions_list    the imported sources the token may read
  dashboard        newest sources with previews, and the newest claims

Flags (every command accepts all eight; vantorel COMMAND -h shows defaults):
  --dir         private state directory (init, serve, restore, pair, relay)
  --endpoint    hub endpoint, http://127.0.0.1:PORT
  --listen      address serve listens on, 127.0.0.1:PORT
  --token-file  private file holding the credential to present
  --method      API method for request
  --input       JSON input file, or - for standard input
  --backup      backup directory for restore
  --cloud       HTTPS origin of the web application for pair

The README is the operator guide: install, first run, importing a transcript
folder, tokens, registering the MCP server with an agent, troubleshooting.
)";

}  // namespace

std::string VersionLine() { return std::string("vantorel ") + kVersion; }

std::string HelpText() { return kHelp; }

Status Version(const Flags&, Cancel&) {
  std::cout << VersionLine() << "\n" << std::flush;
  return Status();
}

Status Help(const Flags&, Cancel&) {
  std::cout << HelpText() << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
