/*
 * Runs an import of transcripts into the hub, taking the plan either as JSON from --input or from
 * one folder named with its project and environment options. Both paths open a hub client from the
 * endpoint and token file flags and pass the plan to RunPlan. RunPlan prints the report to
 * standard output, and ImportOutcome turns its totals into success or one error line.
 */
#include <iostream>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/transcripts.h"
#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "cmd/input.h"
#include "cmd/operator.h"
#include "cmd/token_file.h"
#include "common/files.h"
#include "common/json.h"

namespace vantorel::cmd {
namespace {

Status RunPlan(const client::Client& hub, const client::ImportPlan& plan,
               Cancel& cancel) {
  // Binds the client and the cancel, so ImportTranscripts supplies only the body of each "import"
  // call.
  auto call = [&](std::string_view body) {
    return hub.Call(cancel, "import", body);
  };
  ASSIGN_OR_RETURN(client::ImportTotals totals,
                   client::ImportTranscripts(plan, call, cancel, std::cout));
  return ImportOutcome(totals);
}

}  // namespace

Status ImportOutcome(const client::ImportTotals& totals) {
  // Succeeds only when no file was refused and every folder could be read; e.g. 3 refused of 10
  // files and 2 unreadable folders gives "3 of 10" + kFilesRefused + kFoldersUnreadable + "2".
  if (totals.refused == 0 && totals.unreadable_folders == 0) return Status();
  std::string failed = std::to_string(totals.refused) + " of " +
                       std::to_string(totals.files) + kFilesRefused;
  if (totals.unreadable_folders > 0) {
    failed +=
        client::kFoldersUnreadable + std::to_string(totals.unreadable_folders);
  }
  return Error(std::move(failed));
}

Status ImportFiles(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  client::ImportPlan plan;
  RETURN_IF_ERROR(ReadPlan(cancel, flags.input, "import", plan));
  return RunPlan(hub, plan, cancel);
}

Status ImportCommand(const Invocation& invocation, Cancel& cancel) {
  // Without a folder or an option of its own, the plan comes as JSON.
  if (invocation.args.empty() && invocation.options.empty()) {
    return ImportFiles(invocation.flags, cancel);
  }
  // Exactly one folder is required, so options given with no folder, or two folders, end here.
  if (invocation.args.size() != 1) return Error(kImportOneFolder);
  client::ImportPlan plan;
  plan.project = invocation.Option("project");
  plan.environment = invocation.Option("environment");
  if (plan.project.empty() || plan.environment.empty()) {
    return Error(kImportScopeRequired);
  }
  // The folder is made absolute before it becomes both the plan's path and part of the default
  // approval note, so the note names the same path that is sent.
  ASSIGN_OR_RETURN(plan.path, files::Absolute(invocation.args[0]));
  plan.approval =
      invocation.Option("approval", DefaultApproval("import", plan.path));
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));
  return RunPlan(hub, plan, cancel);
}

}  // namespace vantorel::cmd
