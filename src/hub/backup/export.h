#ifndef VANTOREL_HUB_BACKUP_EXPORT_H_
#define VANTOREL_HUB_BACKUP_EXPORT_H_

// A finished backup copied out of the state directory, to a disk of its own,
// and checked against its manifest after the copy.

#include <string>
#include <string_view>

#include "common/status.h"

namespace vantorel::hub::backup {

struct ExportResult {
  std::string directory;  // the new copy: DESTINATION/<backup's name>
  std::string sha256;     // of its data.sqlite, equal to the manifest's
};

// Copies the backup directory `backup_dir` ("data.sqlite" and
// "manifest.json", both regular files, not links) into a new directory
// named like it inside `destination` (created with mode 0700 when missing).
// Before copying, the manifest must be one of schema kSchema with a digest
// (else kInvalidBackup) and the backup's "data.sqlite" must match it (else
// kHashMismatch); after copying and flushing, the copy must match it too
// (else kExportChanged). Refuses a destination inside the state directory
// the backup belongs to, or inside the backup (kExportInsideState), and an
// existing copy (the file system's "mkdir ...: file exists"). The manifest
// is copied last, so a copy with a manifest is complete. Nothing is removed
// after a failure.
Result<ExportResult> ExportBackup(std::string_view backup_dir,
                                  std::string_view destination);

// The newest backup directory of the state directory `state_dir` that holds
// a manifest (by the manifest's modification time), or "" when there is
// none. Looks at no more than kMaxBackupsScanned entries of "backups".
std::string NewestBackup(const std::string& state_dir);

// When the manifest of the backup directory `backup_dir` was last written,
// "YYYY-MM-DD HH:MM:SS" UTC; "" when it cannot be examined.
std::string WrittenAt(const std::string& backup_dir);

}  // namespace vantorel::hub::backup

#endif  // VANTOREL_HUB_BACKUP_EXPORT_H_
