#include <iostream>
#include <string>
#include <utility>

#include "client/client.h"
#include "client/transcripts.h"
#include "cmd/commands.h"
#include "cmd/input.h"
#include "common/json.h"

namespace vantorel::cmd {
namespace {

// A plan is a small JSON object; the bound keeps a mistaken input (a
// transcript given as the plan) from being read whole.
constexpr size_t kMaxPlanBytes = 131072;
constexpr char kPlanTooLarge[] = "import plan too large";
constexpr char kPlanError[] = "import plan: ";
constexpr char kFilesRefused[] = " refused";

}  // namespace

Status ImportFiles(const Flags& flags, Cancel& cancel) {
  ASSIGN_OR_RETURN(client::Client hub,
                   client::New(flags.endpoint, flags.token_file));
  ASSIGN_OR_RETURN(std::string text,
                   ReadInput(cancel, flags.input, kMaxPlanBytes + 1));
  if (text.size() > kMaxPlanBytes) return Error(kPlanTooLarge);
  client::ImportPlan plan;
  Status decoded = json::Decode(text, plan);
  if (!decoded.ok()) return Error(kPlanError + decoded.message());

  auto call = [&](std::string_view body) {
    return hub.Call(cancel, "import", body);
  };
  ASSIGN_OR_RETURN(client::ImportTotals totals,
                   client::ImportTranscripts(plan, call, cancel, std::cout));
  if (totals.refused == 0 && totals.unreadable_folders == 0) return Status();
  std::string failed = std::to_string(totals.refused) + " of " +
                       std::to_string(totals.files) + " files" + kFilesRefused;
  if (totals.unreadable_folders > 0) {
    failed +=
        client::kFoldersUnreadable + std::to_string(totals.unreadable_folders);
  }
  return Error(std::move(failed));
}

}  // namespace vantorel::cmd
