#ifndef VANTOREL_HUB_BACKUP_CATALOGUE_H_
#define VANTOREL_HUB_BACKUP_CATALOGUE_H_

// Every fixed text and limit of hub/backup: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <chrono>
#include <cstddef>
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
// A file of a backup directory that is a symbolic link, a FIFO, a device or
// anything but a regular file; the file's path follows.
inline constexpr char kBackupFileNotRegular[] =
    "backup file must be a regular file, not a symlink: ";
inline constexpr char kManifestTooLarge[] = "backup manifest too large";
// The copy's tables, columns, indexes, triggers or views are not exactly
// those of a data database.
inline constexpr char kSchemaMismatch[] =
    "invalid backup schema: its tables, indexes, triggers or views are not "
    "those of a data database";
// The state directory holds the data database's log files without the
// database: a restore stopped between its moves.
inline constexpr char kSplitData[] =
    "the state directory holds data.sqlite-wal or data.sqlite-shm without "
    "data.sqlite (an earlier restore stopped part-way): move the files back "
    "from the newest pre-restore- directory first (README, Backup and "
    "restore)";
// Begins the error of a restore that failed after the backup's copy became
// "data.sqlite"; the step's error follows.
inline constexpr char kRestoredButPrefix[] =
    "content restored (data.sqlite is now the backup's copy), but a later "
    "step failed: ";
// "backups" in the state directory is not a directory of its own.
inline constexpr char kBackupsNotDirectory[] =
    "backups must be a directory in the state directory, not a symlink";

// export
inline constexpr char kNotABackup[] =
    "not a backup directory (data.sqlite and manifest.json, regular files): ";
inline constexpr char kExportInsideState[] =
    "the copy must go outside the state directory of the backup: ";
inline constexpr char kExportChanged[] =
    "BACKUP_HASH_MISMATCH: the copy does not match the manifest";
// Entries of "backups" looked at to find the newest backup.
inline constexpr size_t kMaxBackupsScanned = 100000;

// Names inside the state directory and inside a backup directory; the copy
// of the data database keeps the live file's name (store::kDataFile).
inline constexpr char kBackupsDir[] = "backups";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kWorkingPrefix[] = "restore-";
inline constexpr char kAsidePrefix[] = "pre-restore-";

// How often the disk writes of a backup copy are started while the copy is
// being written.
inline constexpr std::chrono::milliseconds kBackupWritebackPeriod{200};

// The data database schema version this program writes and accepts.
inline constexpr int64_t kSchema = 1;
// The largest manifest read; one the program writes is a few hundred bytes.
inline constexpr size_t kMaxManifestBytes = 65536;

}  // namespace vantorel::hub::backup

#endif  // VANTOREL_HUB_BACKUP_CATALOGUE_H_
