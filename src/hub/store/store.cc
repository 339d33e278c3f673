#include "hub/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "hub/store/identifiers.h"

namespace vantorel::hub::store {

namespace {

constexpr char kDataFile[] = "data.sqlite";
constexpr char kPolicyFile[] = "policy.sqlite";
constexpr char kAdminTokenFile[] = "admin.token";
constexpr char kLockFile[] = "lock";

constexpr char kDirNotPrivate[] =
    "state directory must be private (0700) and not a symlink";
constexpr char kInUse[] = "authority is in use; stop the hub first";
constexpr char kDatabaseNotPrivate[] =
    "database must be a private regular file";
constexpr char kMissingDatabase[] =
    "missing database/authority; recovery requires the current policy.sqlite";
constexpr char kStateExists[] = "state already exists";
constexpr char kMismatch[] = "authority/schema mismatch";

constexpr char kPragmas[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000;";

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

constexpr char kMetaQuery[] = "SELECT instance,schema_version FROM meta";
constexpr int64_t kSchemaVersion = 1;

std::string Join(const std::string& dir, const char* name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

struct Meta {
  std::string instance;
  int64_t schema_version = 0;
};

Result<Meta> ReadMeta(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, db.Prepare(kMetaQuery));
  ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return Error(kNoRows);
  return Meta{stmt.Text(0), stmt.Int64(1)};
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
  // Derived data goes first (it may read the data database through a
  // connection of its own), then the databases: the lock must outlive every
  // open connection.
  derived_.reset();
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
  RETURN_IF_ERROR(lock.OpenFile(Join(dir, kLockFile)));
  if (!lock.TryLock()) return Error(kInUse);

  // From here on the store owns the lock; dropping it on an error path runs
  // Close, which releases the databases before the lock.
  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->lock_ = std::move(lock);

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

  if (create) {
    for (const char* name : {kDataFile, kPolicyFile, kAdminTokenFile}) {
      struct stat st;
      if (::stat(Join(dir, name).c_str(), &st) == 0) return Error(kStateExists);
    }
  }

  if (!recovery) {
    ASSIGN_OR_RETURN(store->data_, Connect(Join(dir, kDataFile)));
  }
  ASSIGN_OR_RETURN(store->policy_, Connect(Join(dir, kPolicyFile)));

  if (create) {
    const std::string instance = ID();
    RETURN_IF_ERROR(store->data_->Exec(kDataSchema, {instance}));
    RETURN_IF_ERROR(store->policy_->Exec(kPolicySchema, {instance}));
    RETURN_IF_ERROR(WritePrivate(Join(dir, kAdminTokenFile), ID()));
  }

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

Result<std::unique_ptr<Database>> Connect(const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<Database> db, Database::Open(path));
  RETURN_IF_ERROR(db->Exec(kPragmas));
  if (::chmod(path.c_str(), 0600) != 0) {
    return files::PosixError("chmod", path, errno);
  }
  return db;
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
