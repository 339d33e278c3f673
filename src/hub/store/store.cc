#include "hub/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hub/store/catalogue.h"
#include "hub/store/gathered_writes.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::store {

using files::Join;

namespace {

constexpr char kPragmas[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000;";

// The page cache of the hub's data connection: 16 MiB (a negative size
// counts KiB). Message identifiers are random, so each insert of an import
// touches a random page of the identifier index; with the engine's usual
// 2 MiB an import spends much of its time writing pages out and reading them
// back. The cache stays this wide between imports: given back after each
// one, its pages cost a fault and a zeroing each time they come back, which
// on a virtual machine costs more than the import's own work on them.
constexpr char kDataCacheSize[] = "PRAGMA cache_size=-16384";

// Creation scripts: one statement per line, the instance bound to the single
// placeholder of the final INSERT.
constexpr char kDataSchema[] =
    "CREATE TABLE meta(instance TEXT NOT NULL, revision INTEGER NOT NULL, "
    "schema_version INTEGER NOT NULL);\n"
    "CREATE TABLE sources(id TEXT PRIMARY KEY, project TEXT NOT NULL, "
    "environment TEXT NOT NULL, session TEXT NOT NULL, generation TEXT NOT "
    "NULL, path_hash TEXT NOT NULL, snapshot_hash TEXT NOT NULL, line_count "
    "INTEGER NOT NULL, imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);\n"
    "CREATE TABLE messages(id TEXT PRIMARY KEY, source TEXT NOT NULL "
    "REFERENCES sources(id), native_id TEXT NOT NULL, line INTEGER NOT NULL, "
    "role TEXT NOT NULL, body TEXT NOT NULL, hash TEXT NOT NULL, occurred_at "
    "TEXT NOT NULL, body_fold TEXT NOT NULL, UNIQUE(source,native_id));\n"
    "CREATE INDEX messages_source ON messages(source);\n"
    "CREATE TABLE claims(id TEXT PRIMARY KEY, project TEXT NOT NULL, "
    "environment TEXT NOT NULL, body TEXT NOT NULL, conditions TEXT NOT NULL, "
    "status TEXT NOT NULL CHECK(status IN ('candidate','active')), "
    "verification TEXT NOT NULL, dependencies TEXT NOT NULL, supports TEXT NOT "
    "NULL, replaces TEXT NOT NULL, body_fold TEXT NOT NULL, created_at TEXT "
    "NOT "
    "NULL DEFAULT CURRENT_TIMESTAMP);\n"
    "CREATE INDEX claims_scope ON claims(project,environment);\n"
    "INSERT INTO meta VALUES(?,0,1);";

constexpr char kPolicySchema[] =
    "CREATE TABLE meta(instance TEXT NOT NULL, revision INTEGER NOT NULL, "
    "schema_version INTEGER NOT NULL);\n"
    "CREATE TABLE projects(project TEXT NOT NULL, environment TEXT NOT NULL, "
    "root TEXT NOT NULL, approval TEXT NOT NULL, "
    "PRIMARY KEY(project,environment));\n"
    "CREATE TABLE grants(id TEXT PRIMARY KEY, project TEXT NOT NULL, "
    "environment TEXT NOT NULL, consumer TEXT NOT NULL, approval TEXT NOT "
    "NULL);\n"
    "CREATE TABLE denials(kind TEXT NOT NULL, id TEXT NOT NULL, reason TEXT "
    "NOT "
    "NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY(kind,id));\n"
    "INSERT INTO meta VALUES(?,0,1);";

// An init builds the new state in kStagingDir inside the state directory and
// then renames it to kCommitDir: from that rename on, the init has happened,
// and its files are moved into place one by one. So an init killed before
// the rename leaves a staging directory, which the next init discards, and
// one killed while moving leaves a commit directory, whose files the next
// init moves into place. Either way no half-made database is ever in place.
constexpr char kStagingDir[] = ".init-staging";
constexpr char kCommitDir[] = ".init-commit";
// The files an init makes, in the order they are moved into place.
constexpr const char* kStateFiles[] = {kDataFile, kPolicyFile, kAdminTokenFile};

constexpr char kMetaQuery[] = "SELECT instance,schema_version FROM meta";
// Every schema object of a database, in a fixed order, the statement that
// made it as its text (NULL for the indexes of PRIMARY KEY and UNIQUE).
constexpr char kSchemaQuery[] =
    "SELECT type,name,tbl_name,coalesce(sql,'') FROM sqlite_master "
    "ORDER BY type,name";
constexpr char kInMemory[] = ":memory:";
constexpr int64_t kSchemaVersion = 1;

struct Meta {
  std::string instance;
  int64_t schema_version = 0;
};

Result<Meta> ReadMeta(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, db.Prepare(kMetaQuery));
  ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return NoRows();
  return Meta{stmt.Text(0), stmt.Int64(1)};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Completes an init that was committed but not wholly moved into place and
// discards one that never reached its commit. True when it completed one.
Result<bool> FinishInit(const std::string& dir) {
  const std::string staging = Join(dir, kStagingDir);
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) return files::PosixError("remove", staging, ec.value());
  const std::string commit = Join(dir, kCommitDir);
  if (!Exists(commit)) return false;
  for (const char* name : kStateFiles) {
    const std::string from = Join(commit, name);
    if (!Exists(from)) continue;  // moved before the interruption
    const std::string to = Join(dir, name);
    if (Exists(to)) return Error(kStateExists);  // never replace a file
    RETURN_IF_ERROR(files::Rename(from, to));
  }
  RETURN_IF_ERROR(files::SyncDir(dir));
  if (::rmdir(commit.c_str()) != 0) {
    return files::PosixError("remove", commit, errno);
  }
  RETURN_IF_ERROR(files::SyncDir(dir));
  return true;
}

// Creates one database of a new state directory with its script, the
// instance bound, and leaves it whole in its own file (the log folded in).
Status CreateDatabase(const std::string& path, const char* script,
                      const std::string& instance) {
  ASSIGN_OR_RETURN(std::unique_ptr<Database> db, Connect(path));
  RETURN_IF_ERROR(db->Exec(script, {instance}));
  return db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Builds the files of a new state directory in the staging directory,
// forces them to disk, commits and moves them into place.
Status BuildState(const std::string& dir) {
  const std::string staging = Join(dir, kStagingDir);
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return files::PosixError("mkdir", staging, errno);
  }
  const std::string instance = ID();
  RETURN_IF_ERROR(
      CreateDatabase(Join(staging, kDataFile), kDataSchema, instance));
  RETURN_IF_ERROR(
      CreateDatabase(Join(staging, kPolicyFile), kPolicySchema, instance));
  RETURN_IF_ERROR(WritePrivate(Join(staging, kAdminTokenFile), ID()));
  RETURN_IF_ERROR(files::SyncDir(staging));
  RETURN_IF_ERROR(files::Rename(staging, Join(dir, kCommitDir)));
  RETURN_IF_ERROR(files::SyncDir(dir));
  return FinishInit(dir).status();
}

}  // namespace

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(std::string_view dir, bool create) {
  return OpenState(dir, create, /*recovery=*/false);
}

Result<std::unique_ptr<Store>> Store::OpenRecovery(std::string_view dir) {
  return OpenState(dir, /*create=*/false, /*recovery=*/true);
}

void Store::Close() {
  // The recall index goes first (it may read the data database through a
  // connection of its own), then the databases: the lock must outlive every
  // open connection.
  recall_index_.reset();
  checkpointer_.reset();
  data_.reset();
  policy_.reset();
  lock_.Release();
}

Result<std::unique_ptr<Store>> Store::OpenState(std::string_view dir_arg,
                                                bool create, bool recovery) {
  ASSIGN_OR_RETURN(std::string dir, files::Absolute(dir_arg));
  if (create) RETURN_IF_ERROR(files::MkdirAll(dir, 0700));
  ASSIGN_OR_RETURN(struct stat dir_stat, files::Lstat(dir));
  if (!S_ISDIR(dir_stat.st_mode) || (dir_stat.st_mode & 077) != 0) {
    return Error(kDirNotPrivate);
  }

  files::LockFile lock;
  RETURN_IF_ERROR(lock.OpenFile(Join(dir, kLockFile), kLockNotRegular));
  if (!lock.TryLock()) return Error(kInUse);

  // From here on the store owns the lock; dropping it on an error path runs
  // Close, which releases the databases before the lock.
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->lock_ = std::move(lock);

  bool finished = false;
  if (create) {
    ASSIGN_OR_RETURN(finished, FinishInit(dir));
  }

  std::vector<const char*> databases = {kDataFile, kPolicyFile};
  if (recovery) databases = {kPolicyFile};
  for (const char* name : databases) {
    struct stat st;
    if (::lstat(Join(dir, name).c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
        return Error(kDatabaseNotPrivate);
      }
    } else if (!(errno == ENOENT && create)) {
      return Error(kMissingDatabase);
    }
  }

  if (create && !finished) {
    for (const char* name : kStateFiles) {
      struct stat st;
      if (::stat(Join(dir, name).c_str(), &st) == 0) return Error(kStateExists);
    }
    RETURN_IF_ERROR(BuildState(dir));
  }

  if (!recovery) {
    ASSIGN_OR_RETURN(store->data_,
                     Connect(Join(dir, kDataFile), Writes::kGathered));
    RETURN_IF_ERROR(store->data_->Exec(kDataCacheSize));
    ASSIGN_OR_RETURN(store->checkpointer_,
                     Checkpointer::Start(*store->data_, Join(dir, kDataFile)));
  }
  ASSIGN_OR_RETURN(store->policy_, Connect(Join(dir, kPolicyFile)));

  if (recovery) {
    ASSIGN_OR_RETURN(Meta policy, ReadMeta(*store->policy_));
    if (policy.instance.empty() || policy.schema_version != kSchemaVersion) {
      return Error(kMismatch);
    }
  } else {
    ASSIGN_OR_RETURN(Meta data, ReadMeta(*store->data_));
    ASSIGN_OR_RETURN(Meta policy, ReadMeta(*store->policy_));
    if (data.instance != policy.instance ||
        data.schema_version != kSchemaVersion ||
        policy.schema_version != kSchemaVersion) {
      return Error(kMismatch);
    }
  }
  return store;
}

Result<std::string> Store::ReadAdminToken() const {
  const std::string path = Join(dir_, kAdminTokenFile);
  struct stat st;
  ASSIGN_OR_RETURN(
      files::Fd fd,
      files::OpenRegular(path, O_RDONLY, 0, kAdminTokenNotPrivate, &st));
  if ((st.st_mode & 077) != 0) return Error(kAdminTokenNotPrivate);
  return files::ReadAll(fd, path);
}

Result<std::unique_ptr<Database>> Connect(const std::string& path,
                                          Writes writes) {
  ASSIGN_OR_RETURN(
      std::unique_ptr<Database> db,
      Database::Open(
          path, writes == Writes::kGathered ? GatheredWritesLayer() : nullptr));
  RETURN_IF_ERROR(db->Exec(kPragmas));
  if (::chmod(path.c_str(), 0600) != 0) {
    return files::PosixError("chmod", path, errno);
  }
  return db;
}

namespace {

Result<std::vector<std::string>> SchemaRows(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, db.Prepare(kSchemaQuery));
  std::vector<std::string> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    for (int column = 0; column < 4; ++column) {
      rows.push_back(stmt.Text(column));
    }
  }
  return rows;
}

}  // namespace

Result<bool> IsDataSchema(Database& db) {
  ASSIGN_OR_RETURN(std::unique_ptr<Database> fresh, Database::Open(kInMemory));
  RETURN_IF_ERROR(fresh->Exec(kDataSchema, {std::string(kIdBytes * 2, '0')}));
  ASSIGN_OR_RETURN(std::vector<std::string> want, SchemaRows(*fresh));
  ASSIGN_OR_RETURN(std::vector<std::string> got, SchemaRows(db));
  return got == want;
}

Status WritePrivate(const std::string& path, std::string_view bytes) {
  files::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return files::PosixError("open", path, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("write", path, errno);
    }
    bytes.remove_prefix(n);
  }
  if (::fsync(fd.get()) != 0) return files::PosixError("sync", path, errno);
  // The bytes are durable; an error of the final close changes nothing.
  fd.Reset();
  return Status();
}

}  // namespace vantorel::hub::store
