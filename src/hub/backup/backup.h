#ifndef VANTOREL_HUB_BACKUP_BACKUP_H_
#define VANTOREL_HUB_BACKUP_BACKUP_H_

// Online backup of the data database and offline restore of it under the
// current policy database.
//
// A backup is a directory "backups/<ID>" in the state directory holding
// "data.sqlite" (a standalone copy of the data database) and "manifest.json"
// (the Manifest below). The policy database is never copied: access rights
// always come from the live one, and a restore only ever raises its revision.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "hub/backup/catalogue.h"
#include "hub/store/store.h"

namespace vantorel::hub::backup {

// What "manifest.json" records about the copy beside it; members in file
// order.
struct Manifest {
  int64_t schema = 0;
  std::string instance;
  int64_t data_revision = 0;
  int64_t policy_revision = 0;
  std::string sha256;
  std::string authority;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("schema", self.schema);
    v("instance", self.instance);
    v("data_revision", self.data_revision);
    v("policy_revision", self.policy_revision);
    v("sha256", self.sha256);
    v("authority", self.authority);
  }
};

// The reply of the "backup" method.
struct BackupResult {
  std::string backup;  // absolute path of the new backup directory
  std::string sha256;  // digest of its "data.sqlite", as in the manifest

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("backup", self.backup);
    v("sha256", self.sha256);
  }
};

// Writes a new backup directory "backups/<new ID>" (mode 0700; "backups" is
// created on first use and always set back to 0700) with a consistent copy
// of the data database ("data.sqlite", 0600) and its manifest (0600, two-space
// indented, no trailing line feed), the revisions read right after the copy.
// A "backups" that is a symbolic link or not a directory is refused
// (kBackupsNotDirectory) before anything is written.
// Every name written is flushed to stable storage before the reply. Errors
// are the file system's or SQLite's text, unchanged; whatever was written
// before a failure stays in place, and the live databases are never changed.
// Requires a store open in normal mode; the caller holds `store.mu()`.
Result<BackupResult> Backup(store::Store& store) REQUIRES(store.mu());

// The points of Restore after which a test may stop the process; each is
// reported once the work it names is done (a missing database file counts as
// moved).
enum class RestoreStep {
  kManifestRead,
  kPolicyMetaRead,
  kAuthorityChecked,
  kBackupHashed,
  kWorkingCopyWritten,
  kWorkingCopyHashed,
  kWorkingCopyChecked,
  kPolicyRevisionRaised,
  kAsideDirCreated,
  kDataMovedAside,
  kWalMovedAside,
  kShmMovedAside,
  kWorkingCopyInPlace,
  kStateDirSynced,
  kDataOpened,
};

// Called after each step of Restore (tests stop the process there).
using RestoreObserver = std::function<void(RestoreStep)>;

// Puts the data database of the backup directory `backup_dir` back into the
// state directory of `store`, which must be open for recovery (policy
// database only). Refuses, before writing anything, a state directory that
// holds "data.sqlite-wal" or "-shm" without "data.sqlite" (kSplitData), a
// backup file that is a link or not a regular file (kBackupFileNotRegular;
// opened without blocking), a manifest over kMaxManifestBytes
// (kManifestTooLarge), missing or not JSON (the reader's error), of another
// schema or instance or with a newer policy revision than the current one
// (kAuthorityUnavailable), and a copy whose digest differs from the
// manifest's, compared exactly (kHashMismatch). Then it copies the backup
// (through the descriptor it hashed) into a private working copy
// "restore-<ID>.sqlite", checks its digest again (kChangedDuringRestore),
// its integrity, its schema (kSchemaMismatch unless exactly a data
// database's) and its meta row (kInvalidBackup), raises the policy revision
// by one, moves "data.sqlite", "-wal" and "-shm" (those present) into a new
// directory "pre-restore-<ID2>", renames the working copy to "data.sqlite",
// flushes the directories and connects it as the store's data database; a
// failure of those last two steps is returned after kRestoredButPrefix.
// Nothing is cleaned up after a failure: a working copy and the
// "pre-restore-" directory stay for the operator.
Status Restore(store::Store& store, std::string_view backup_dir,
               const RestoreObserver& observer = nullptr);

}  // namespace vantorel::hub::backup

#endif  // VANTOREL_HUB_BACKUP_BACKUP_H_
