#include <iostream>

#include "cmd/catalogue.h"
#include "cmd/operator.h"
#include "hub/backup/export.h"

namespace vantorel::cmd {

// Runs beside the hub: a finished backup is never written again, and the
// state directory itself is not opened.
Status ExportBackup(const Invocation& invocation, Cancel&) {
  if (invocation.flags.backup.empty()) return Error(kBackupRequired);
  if (invocation.args.size() != 1) return Error(kExportOneDestination);
  ASSIGN_OR_RETURN(
      hub::backup::ExportResult copy,
      hub::backup::ExportBackup(invocation.flags.backup, invocation.args[0]));
  std::cout << "Backup copied to " << copy.directory
            << "\ndata.sqlite matches its manifest after the copy (sha256 "
            << copy.sha256 << ")\n"
            << kExportReminder << "\n"
            << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
