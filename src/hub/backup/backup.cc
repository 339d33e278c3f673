#include "hub/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/files.h"
#include "common/json.h"
#include "hub/store/catalogue.h"
#include "hub/store/gathered_writes.h"
#include "hub/store/identifiers.h"
#include "hub/store/sqlite.h"

namespace vantorel::hub::backup {

using files::Join;

namespace {

constexpr char kCopyStatement[] = "VACUUM INTO ?";
// The copy reads every page of the data database once. Mapped, the pages are
// read in place from the kernel's cache instead of being copied out of it one
// system call each; the engine caps the mapping at its own limit (2 GiB here)
// and reads the rest as usual. The mapping is dropped after the copy.
constexpr char kMapForCopy[] = "PRAGMA mmap_size=2147418112";
constexpr char kUnmapAfterCopy[] = "PRAGMA mmap_size=0";
constexpr char kMetaQuery[] = "SELECT instance,revision FROM meta";
constexpr char kPolicyRevisionQuery[] = "SELECT revision FROM meta";
constexpr char kIntegrityQuery[] = "PRAGMA integrity_check";
constexpr char kCopyMetaQuery[] =
    "SELECT instance,revision,schema_version FROM meta";
constexpr char kIntegrityOk[] = "ok";

// The data database and its companions, by the suffix each adds to its name,
// moved aside together in this order.
constexpr const char* kDataSuffixes[] = {"", "-wal", "-shm"};
constexpr RestoreStep kMovedSteps[] = {RestoreStep::kDataMovedAside,
                                       RestoreStep::kWalMovedAside,
                                       RestoreStep::kShmMovedAside};

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    return files::PosixError("chmod", path, errno);
  }
  return Status();
}

// Creates "backups" when it is missing and sets it to 0700 whatever it was.
// One that is a symbolic link or not a directory is refused: backups never
// leave the state directory, and no other directory's mode is changed.
Status PrepareBackupsDir(const std::string& backups) {
  if (::mkdir(backups.c_str(), 0700) != 0 && errno != EEXIST) {
    return files::PosixError("mkdir", backups, errno);
  }
  files::Fd fd(
      ::open(backups.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return Error(kBackupsNotDirectory);
    }
    return files::PosixError("open", backups, errno);
  }
  if (::fchmod(fd.get(), 0700) != 0) {
    return files::PosixError("chmod", backups, errno);
  }
  return Status();
}

// Opens a file of the backup directory for reading: no link followed, no
// wait on a FIFO, a regular file required (kBackupFileNotRegular).
Result<files::Fd> OpenBackupFile(const std::string& path) {
  return files::OpenRegular(path, O_RDONLY, 0,
                            std::string(kBackupFileNotRegular) + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first row of a query whose columns are read by `read`; kNoRows when
// the query returns none.
template <class F>
Status ReadRow(store::Database& db, std::string_view sql, F read) {
  ASSIGN_OR_RETURN(store::Statement stmt, db.Prepare(sql));
  ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return InternalError(store::kNoRows);
  read(stmt);
  return Status();
}

// Starts the disk writes of a file while it is being written, from a thread
// of its own. The copy of a large database is otherwise written to the disk
// only by the sync that follows it (the kernel holds that much written data
// back), so the copy's work and the disk's would run one after the other.
// Only starts writes: the sync after the copy is what makes it durable.
class Writeback {
 public:
  explicit Writeback(std::string path)
      : path_(std::move(path)), thread_([this] { Run(); }) {}
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  ~Writeback() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    files::Fd fd;
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, kBackupWritebackPeriod, [&] { return done_; })) {
      // The engine creates the file when the copy starts; until then, and if
      // it cannot be opened, there is nothing to start.
      if (!fd.valid()) {
        fd = files::Fd(::open(path_.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      }
      if (fd.valid()) {
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread thread_;
};

struct CopyMeta {
  std::string integrity;
  std::string instance;
  int64_t revision = 0;
  int64_t schema_version = 0;
};

// Integrity text and meta row of the working copy, read on a connection of
// its own that is closed before this returns (also on errors). The plain
// connection leaves the file's journal mode as the backup wrote it.
Result<CopyMeta> ReadCopyMeta(const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<store::Database> db,
                   store::Database::Open(path));
  CopyMeta meta;
  Status status = ReadRow(*db, kIntegrityQuery, [&](store::Statement& s) {
    meta.integrity = s.Text(0);
  });
  // The digest beside the copy only catches accidents: a copy edited on
  // purpose (a trigger that deletes, a table dropped or made a view) must
  // not become the live database.
  if (status.ok() && meta.integrity == kIntegrityOk) {
    Result<bool> schema = store::IsDataSchema(*db);
    if (!schema.ok()) {
      status = schema.status();
    } else if (!*schema) {
      status = Error(kSchemaMismatch);
    }
  }
  if (status.ok()) {
    status = ReadRow(*db, kCopyMetaQuery, [&](store::Statement& s) {
      meta.instance = s.Text(0);
      meta.revision = s.Int64(1);
      meta.schema_version = s.Int64(2);
    });
  }
  db->Close();
  RETURN_IF_ERROR(status);
  return meta;
}

}  // namespace

Result<BackupResult> Backup(store::Store& store) {
  store::Database* data = store.data();
  store::Database* policy = store.policy();
  if (data == nullptr || policy == nullptr) {
    return InternalError(store::kClosed);
  }
  const std::string backups = Join(store.dir(), kBackupsDir);
  const std::string target = Join(backups, store::ID());
  RETURN_IF_ERROR(PrepareBackupsDir(backups));
  if (::mkdir(target.c_str(), 0700) != 0) {
    return files::PosixError("mkdir", target, errno);
  }

  const std::string copy = Join(target, store::kDataFile);
  RETURN_IF_ERROR(data->Exec(kMapForCopy));
  Status copied;
  {
    Writeback writeback(copy);
    copied = data->Exec(kCopyStatement, {store::GatheredWritesName(copy)});
  }
  // Should dropping the mapping fail, the connection merely keeps reading
  // through it.
  (void)data->Exec(kUnmapAfterCopy);
  RETURN_IF_ERROR(copied);
  RETURN_IF_ERROR(Chmod(copy, 0600));
  // The engine flushes the copy at its commit only as far as the data
  // connection's synchronous setting asks; the manifest below must not become
  // durable before the file it pins.
  RETURN_IF_ERROR(files::SyncFile(copy));

  Manifest manifest;
  manifest.schema = kSchema;
  manifest.authority = kAuthority;
  RETURN_IF_ERROR(ReadRow(*data, kMetaQuery, [&](store::Statement& s) {
    manifest.instance = s.Text(0);
    manifest.data_revision = s.Int64(1);
  }));
  ASSIGN_OR_RETURN(manifest.policy_revision,
                   policy->QueryInt(kPolicyRevisionQuery));
  ASSIGN_OR_RETURN(manifest.sha256, files::FileHash(copy));
  RETURN_IF_ERROR(store::WritePrivate(Join(target, kManifestFile),
                                      json::EncodeIndent(manifest)));

  RETURN_IF_ERROR(files::SyncDir(target));
  RETURN_IF_ERROR(files::SyncDir(backups));
  // On the first backup "backups" itself is a new name in the state
  // directory.
  RETURN_IF_ERROR(files::SyncDir(store.dir()));
  return BackupResult{target, manifest.sha256};
}

Status Restore(store::Store& store, std::string_view backup_dir,
               const RestoreObserver& observer) {
  auto done = [&](RestoreStep step) {
    if (observer) observer(step);
  };
  store::Database* policy = store.policy();
  if (store.data() != nullptr || policy == nullptr) {
    return InternalError(kNotRecovery);
  }
  const std::string dir = store.dir();
  const std::string source_dir(backup_dir);

  // A restore stopped between its moves left the database's log files
  // without the database; restoring now would part them for good.
  const std::string live = Join(dir, store::kDataFile);
  if (!Exists(live) &&
      (Exists(live + kDataSuffixes[1]) || Exists(live + kDataSuffixes[2]))) {
    return Error(kSplitData);
  }

  // Nothing is written before the backup has proven its authority and its
  // digest.
  const std::string manifest_path = Join(source_dir, kManifestFile);
  ASSIGN_OR_RETURN(files::Fd manifest_file, OpenBackupFile(manifest_path));
  ASSIGN_OR_RETURN(
      std::string manifest_text,
      files::ReadAll(manifest_file, manifest_path, kMaxManifestBytes + 1));
  RETURN_IF_ERROR(Require(manifest_text.size() <= kMaxManifestBytes,
                          Error(kManifestTooLarge)));
  Manifest manifest;
  RETURN_IF_ERROR(
      json::Unmarshal(manifest_text, manifest, json::Mode::kLenient));
  done(RestoreStep::kManifestRead);

  std::string instance;
  int64_t policy_revision = 0;
  RETURN_IF_ERROR(ReadRow(*policy, kMetaQuery, [&](store::Statement& s) {
    instance = s.Text(0);
    policy_revision = s.Int64(1);
  }));
  done(RestoreStep::kPolicyMetaRead);

  RETURN_IF_ERROR(Require(manifest.schema == kSchema &&
                              manifest.instance == instance &&
                              policy_revision >= manifest.policy_revision,
                          Error(kAuthorityUnavailable)));
  done(RestoreStep::kAuthorityChecked);

  // Hashed and copied through one descriptor: the file checked is the file
  // copied.
  const std::string source = Join(source_dir, store::kDataFile);
  ASSIGN_OR_RETURN(files::Fd source_file, OpenBackupFile(source));
  ASSIGN_OR_RETURN(std::string source_hash,
                   files::FileHash(source_file, source));
  RETURN_IF_ERROR(
      Require(source_hash == manifest.sha256, Error(kHashMismatch)));
  done(RestoreStep::kBackupHashed);

  const std::string working =
      Join(dir, std::string(kWorkingPrefix) + store::ID() + ".sqlite");
  RETURN_IF_ERROR(files::CopyToNewPrivate(source_file, source, working));
  source_file.Reset();
  done(RestoreStep::kWorkingCopyWritten);

  ASSIGN_OR_RETURN(std::string working_hash, files::FileHash(working));
  RETURN_IF_ERROR(
      Require(working_hash == manifest.sha256, Error(kChangedDuringRestore)));
  done(RestoreStep::kWorkingCopyHashed);

  ASSIGN_OR_RETURN(CopyMeta meta, ReadCopyMeta(working));
  RETURN_IF_ERROR(Require(meta.integrity == kIntegrityOk &&
                              meta.instance == manifest.instance &&
                              meta.revision == manifest.data_revision &&
                              meta.schema_version == manifest.schema,
                          Error(kInvalidBackup)));
  done(RestoreStep::kWorkingCopyChecked);

  // The restored content is read under a policy revision never reported
  // before, so nothing derived from the old content can pass for current.
  RETURN_IF_ERROR(
      store::Transaction(*policy, [](store::Database&) { return Status(); }));
  done(RestoreStep::kPolicyRevisionRaised);

  const std::string aside = Join(dir, std::string(kAsidePrefix) + store::ID());
  int rc;
  do {
    rc = ::mkdir(aside.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return files::PosixError("mkdir", aside, errno);
  done(RestoreStep::kAsideDirCreated);

  for (size_t i = 0; i < std::size(kDataSuffixes); ++i) {
    const std::string name = std::string(store::kDataFile) + kDataSuffixes[i];
    const std::string from = Join(dir, name);
    const std::string to = Join(aside, name);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return files::PosixError("rename", from + " " + to, errno);
    }
    done(kMovedSteps[i]);
  }

  RETURN_IF_ERROR(files::Rename(working, live));
  done(RestoreStep::kWorkingCopyInPlace);

  // From here on the content is restored whatever fails; the error says so.
  auto after = [](const Status& failed) {
    return Status(failed.kind(), kRestoredButPrefix + failed.message());
  };
  // The files moved aside are durable in their new directory before their
  // old names are durably gone.
  Status synced = files::SyncDir(aside);
  if (synced.ok()) synced = files::SyncDir(dir);
  if (!synced.ok()) return after(synced);
  done(RestoreStep::kStateDirSynced);

  Result<std::unique_ptr<store::Database>> data = store::Connect(live);
  if (!data.ok()) return after(data.status());
  store.set_data(std::move(data).value());
  done(RestoreStep::kDataOpened);
  return Status();
}

}  // namespace vantorel::hub::backup
