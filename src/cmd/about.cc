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
  add       add FOLDER: register the project of an agent's transcript folder,
            import it, write the agent's token to a new 0600 file and print
            its MCP configuration (--project, --environment, --consumer,
            --token-out, --approval)
  import    import a transcript file or folder: import FOLDER --project P
            --environment E [--approval NOTE], or a JSON plan on --input
  grant     issue a consumer token into a new 0600 file: grant FILE --project P
            --environment E --consumer C [--approval NOTE], or a JSON plan on
            --input
  status    the hub at a glance: per project and environment its sessions,
            messages, last import, claims, live grants; revision, last backup,
            recall index (--json for scripts)
  claim     claim MESSAGE_ID --quote TEXT --text CLAIM [--confirm NOTE]: file a
            claim citing the quote (byte range, hash and revision found for
            you), and confirm it in the same run
  confirm   confirm CLAIM_ID --note NOTE: make a candidate claim active
  claims    the candidate claims with the text each cites ([--project P
            --environment E] [--all])
  request   send one API call (--method, --input) and print the reply
  mcp       MCP server on standard input and output for a consumer agent
  restore   restore the data database from a backup (--dir, --backup)
  export-backup  export-backup --backup DIR DESTINATION: copy a backup off the
            state directory and check the copy against its manifest
  pair      pair this device with a web application (--dir, --cloud, --input)
  relay     keep the relay to the paired web application open (--dir)
  version   print the version
  help      print this help
Commands that talk to the hub take --token-file and --endpoint. Options of a
command and plain arguments may come in any order; vantorel COMMAND -h lists
them.

API methods: POST http://127.0.0.1:7341/v1/METHOD with a JSON body and the
credential as "Authorization: Bearer TOKEN", or: vantorel request --method M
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
  overview         projects with their counts, revision, last backup, index
  sources_list     the readable sources of one project and environment
  claims_list      the readable claims of one scope with their evidence
  grants_list      the grants (consumer, scope, id, live or revoked; no token)
  denials_list     everything revoked, with the reasons
  message_read     one message by id: body (in windows), role, hash, scope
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

The README (share/doc/vantorel/README.md where installed) is the operator
guide: install, first run, importing a transcript folder, tokens,
registering the MCP server with an agent, troubleshooting.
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
