#ifndef VANTOREL_HUB_BACKUP_CATALOGUE_H_
#define VANTOREL_HUB_BACKUP_CATALOGUE_H_

// Every fixed text and limit of hub/backup: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstdint>

namespace vantorel::hub::backup {

// What a manifest says about the authority a backup needs.
inline constexpr char kAuthority[] =
    "requires original current policy.sqlite; never restore policy from this "
    "backup";
// The line the restore command prints when it is done.
inline constexpr char kRestored[] =
    "Content restored with current revocation authority; post-backup content "
    "may be missing.";
inline constexpr char kAuthorityUnavailable[] =
    "RECOVERY_AUTHORITY_UNAVAILABLE: keep current authority; snapshot cannot "
    "grant access";
inline constexpr char kHashMismatch[] = "BACKUP_HASH_MISMATCH";
inline constexpr char kChangedDuringRestore[] = "BACKUP_CHANGED_DURING_RESTORE";
inline constexpr char kInvalidBackup[] = "invalid backup metadata/integrity";
inline constexpr char kNotRecovery[] =
    "restore requires a store opened for recovery";

// Names inside the state directory and inside a backup directory; the copy
// of the data database keeps the live file's name (store::kDataFile).
inline constexpr char kBackupsDir[] = "backups";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kWorkingPrefix[] = "restore-";
inline constexpr char kAsidePrefix[] = "pre-restore-";

// The data database schema version this program writes and accepts.
inline constexpr int64_t kSchema = 1;

}  // namespace vantorel::hub::backup

#endif  // VANTOREL_HUB_BACKUP_CATALOGUE_H_
