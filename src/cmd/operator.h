#ifndef VANTOREL_CMD_OPERATOR_H_
#define VANTOREL_CMD_OPERATOR_H_

// The operator's commands that take plain arguments and options of their own
// (see options.h): each row names the command, its synopsis, its options and
// the function that runs it.

#include <span>
#include <string_view>

#include "client/transcripts.h"
#include "cmd/options.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cmd {

struct OperatorCommand {
  std::string_view name;
  std::string_view synopsis;
  std::span<const OptionDef> options;
  Status (*run)(const Invocation& invocation, Cancel& cancel);
};

inline constexpr OptionDef kImportOptions[] = {
    {"project", "registered project to import into"},
    {"environment", "registered environment of that project"},
    {"approval", "approval note (default: names the command and the folder)"},
};

inline constexpr OptionDef kAddOptions[] = {
    {"project", "project name (default: the name of the project's root)"},
    {"environment", "environment name (default \"default\")"},
    {"consumer", "name of the agent's consumer token (default \"agent\")"},
    {"token-out",
     "new 0600 file for the agent's token (default: "
     "~/.config/vantorel/PROJECT-ENVIRONMENT-CONSUMER.token)"},
    {"approval", "approval note (default: names the command and the folder)"},
};

inline constexpr OptionDef kGrantOptions[] = {
    {"project", "registered project the token reads"},
    {"environment", "registered environment of that project"},
    {"consumer", "name of the consumer (the agent or application)"},
    {"approval", "approval note (default: names the command and the file)"},
};

inline constexpr OptionDef kStatusOptions[] = {
    {"json", "print the hub's overview as JSON", true},
};

inline constexpr OptionDef kClaimOptions[] = {
    {"quote", "the exact text of the message that the claim cites"},
    {"text", "the claim: what holds"},
    {"conditions", "when it holds (default: as stated in the cited message)"},
    {"confirm", "confirm the claim in the same run with this note"},
};

inline constexpr OptionDef kConfirmOptions[] = {
    {"note", "how you verified the claim"},
};

inline constexpr OptionDef kClaimsOptions[] = {
    {"project", "only this project (with --environment)"},
    {"environment", "only this environment (with --project)"},
    {"all", "active claims too, not only candidates", true},
};

// `vantorel import FOLDER --project P --environment E`, or the JSON plan on
// --input without plain arguments (src/cmd/import.cc).
Status ImportCommand(const Invocation& invocation, Cancel& cancel);
// The error of an import run that refused files or could not read folders
// (after its report): "N of M files refused" and the folders; nothing when
// all went through.
Status ImportOutcome(const client::ImportTotals& totals);
// src/cmd/add.cc
Status Add(const Invocation& invocation, Cancel& cancel);
// src/cmd/export_backup.cc
Status ExportBackup(const Invocation& invocation, Cancel& cancel);
// `vantorel grant FILE --project P --environment E --consumer C`, or the
// JSON plan on --input without plain arguments (src/cmd/grant.cc).
Status GrantCommand(const Invocation& invocation, Cancel& cancel);
// src/cmd/status.cc
Status StatusCommand(const Invocation& invocation, Cancel& cancel);
// src/cmd/claim.cc
Status ClaimCommand(const Invocation& invocation, Cancel& cancel);
Status ConfirmCommand(const Invocation& invocation, Cancel& cancel);
Status ClaimsCommand(const Invocation& invocation, Cancel& cancel);

inline constexpr OperatorCommand kOperatorCommands[] = {
    {"import", "[FILE|FOLDER --project P --environment E] [flags]",
     kImportOptions, ImportCommand},
    {"add", "FOLDER [options] --token-file ADMIN_TOKEN_FILE", kAddOptions, Add},
    {"export-backup", "--backup BACKUP_DIR DESTINATION", {}, ExportBackup},
    {"grant",
     "[FILE --project P --environment E --consumer C] [flags] (without FILE: "
     "the JSON plan on --input)",
     kGrantOptions, GrantCommand},
    {"status", "[--json] --token-file ADMIN_TOKEN_FILE", kStatusOptions,
     StatusCommand},
    {"claim", "MESSAGE_ID --quote TEXT --text CLAIM [--confirm NOTE]",
     kClaimOptions, ClaimCommand},
    {"confirm", "CLAIM_ID --note NOTE", kConfirmOptions, ConfirmCommand},
    {"claims", "[--project P --environment E] [--all]", kClaimsOptions,
     ClaimsCommand},
};

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_OPERATOR_H_
