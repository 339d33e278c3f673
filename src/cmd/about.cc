/*
 * Builds the text printed by the version and help commands. HelpText joins the fixed usage text,
 * the administrator methods, the consumer methods and the flag text, in that order. The method
 * lines are generated from protocol::kMethods by filtering on caller, so each group follows that
 * table's order and a new method shows up without editing the help text. Version and Help write to
 * standard output, flush, and return an OK Status.
 */
#include "cmd/about.h"

#include <iostream>

#include "cmd/commands.h"
#include "cmd/version.h"
#include "protocol/methods.h"

namespace vantorel::cmd {
namespace {

// Ends with a line feed, so the administrator heading that HelpText appends next starts on a line
// of its own.
constexpr char kHelpStart[] =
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
)";

// The methods of protocol::kMethods come between kHelpStart and kHelpEnd,
// administrator methods first, each on a line of its own.
constexpr char kAdministratorMethods[] =
    "With the administrator credential (admin.token):\n";
// Appended right after the last administrator method line, which AppendMethods ends with a line
// feed.
constexpr char kConsumerMethods[] = "With a consumer token (from grant):\n";
// Starts with a line feed so a blank line separates the last consumer method from the flag list.
constexpr char kHelpEnd[] = R"(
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

// The lines of one caller class: two spaces, the name in a column of
// kNameColumn, the summary.
void AppendMethods(std::string& out, protocol::Caller caller) {
  // Padding lines up the summaries: a 12-byte name gets 5 spaces, so after the two leading spaces
  // every summary starts 19 characters into the line.
  constexpr size_t kNameColumn = 17;
  for (const protocol::Method& method : protocol::kMethods) {
    // One pass over the whole table per caller keeps table order within each group; methods of the
    // other caller are skipped.
    if (method.caller != caller) continue;
    out += "  ";
    out += method.name;
    out.append(kNameColumn - method.name.size(), ' ');
    out += method.summary;
    out += '\n';
  }
}

}  // namespace

// kVersion comes from cmd/version.h; this line is what `vantorel version` prints, without its line
// feed.
std::string VersionLine() { return std::string("vantorel ") + kVersion; }

// The order of appends fixes the layout: administrator methods always come before consumer
// methods, whatever their order in protocol::kMethods.
std::string HelpText() {
  std::string text = kHelpStart;
  text += kAdministratorMethods;
  AppendMethods(text, protocol::Caller::kAdministrator);
  text += kConsumerMethods;
  AppendMethods(text, protocol::Caller::kConsumer);
  text += kHelpEnd;
  return text;
}

// Flags and the cancel signal are ignored; the flush makes sure the line is written before the
// command returns.
Status Version(const Flags&, Cancel&) {
  std::cout << VersionLine() << "\n" << std::flush;
  return Status();
}

// HelpText already ends with a line feed, so none is added here.
Status Help(const Flags&, Cancel&) {
  std::cout << HelpText() << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
