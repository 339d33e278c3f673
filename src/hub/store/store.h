#ifndef VANTOREL_HUB_STORE_STORE_H_
#define VANTOREL_HUB_STORE_STORE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "hub/store/activity.h"
#include "hub/store/catalogue.h"
#include "hub/store/checkpoint.h"
#include "hub/store/sqlite.h"

namespace vantorel::hub::index {
class RecallIndex;
}  // namespace vantorel::hub::index

namespace vantorel::hub::store {

// Those errors with the kinds callers branch on.
inline Status Unavailable() { return UnavailableError(kUnavailable); }
inline Status Unauthorized() { return UnauthorizedError(kUnauthorized); }
inline Status RevisionConflict() { return ConflictError(kRevisionConflict); }
// A query that must return a row returned none: the system's own data lacks
// a row it holds by construction (the meta row, a count, a row the index
// named).
inline Status NoRows() { return InternalError(kNoRows); }

// How the store drops the recall index it holds. The index is a layer above
// the store, which knows only its name: the index layer supplies the
// function when it attaches one (index::RecallIndex::Attach).
struct IndexDeleter {
  void (*destroy)(index::RecallIndex* index) = nullptr;
  void operator()(index::RecallIndex* index) const { destroy(index); }
};
using HeldIndex = std::unique_ptr<index::RecallIndex, IndexDeleter>;

// The open state directory: its request mutex, its two database connections
// (the policy one only in recovery mode) and the held advisory lock.
// Store operations never take `mu`; the front end holds it around each call
// (the operations that depend on it say so: REQUIRES(store.mu())).
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Opens `dir` with create on or off (normal mode).
  static Result<std::unique_ptr<Store>> Open(std::string_view dir, bool create);
  // Opens `dir` for the offline restore: only the policy database.
  static Result<std::unique_ptr<Store>> OpenRecovery(std::string_view dir);

  // Closes the databases, then releases the lock. Safe to call repeatedly.
  void Close();

  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  Database* data() { return data_.get(); }  // null in recovery mode
  Database* policy() { return policy_.get(); }
  const std::string& dir() const { return dir_; }
  // Replaces the data connection (the offline restore connects it itself);
  // checkpoints of the new one are its own.
  void set_data(std::unique_ptr<Database> data) {
    checkpointer_.reset();
    data_ = std::move(data);
  }
  // The thread that checkpoints the data database's log; null in recovery
  // mode.
  Checkpointer* checkpointer() { return checkpointer_.get(); }
  // The recall index kept beside the databases, derived from the data
  // database; null when none is attached. The store only holds it and drops
  // it first when it closes, while the databases are still open.
  index::RecallIndex* recall_index() { return recall_index_.get(); }
  // Attaches `index` (null detaches); returns what was attached before.
  HeldIndex set_recall_index(HeldIndex index) {
    std::swap(recall_index_, index);
    return index;
  }

  // The content of `admin.token`, opened without following a symbolic link
  // and without blocking: kAdminTokenNotPrivate for a link, a file that is
  // not regular or one granting anything to group or others; otherwise the
  // OS error ("open /x/admin.token: no such file or directory").
  Result<std::string> ReadAdminToken() const;

  // "<data revision>:<policy revision>".
  Result<std::string> Revision();
  // REVISION_CONFLICT unless `expected` equals Revision() byte for byte.
  Status Check(std::string_view expected);
  // Whether a denial of (kind, id) exists.
  Result<bool> Denied(std::string_view kind, std::string_view id);
  // UNAVAILABLE when denied; the lookup's error when it fails.
  Status Allowed(std::string_view kind, std::string_view id);

  // The latest activity reported per source: absent until the first accepted
  // report, in memory only, empty again after every open. Read and written
  // only under `mu` like everything else.
  std::optional<ActivityTable>& activity() REQUIRES(mu_) { return activity_; }
  // The current wall-clock time, by default the system clock.
  std::chrono::system_clock::time_point now() const { return clock_(); }
  // Replaces the wall clock (tests).
  void set_clock(WallClock clock) { clock_ = std::move(clock); }

 private:
  Store() = default;
  static Result<std::unique_ptr<Store>> OpenState(std::string_view dir,
                                                  bool create, bool recovery);

  Mutex mu_;
  // Dropped first by Close, while the databases are open.
  HeldIndex recall_index_;
  std::unique_ptr<Database> data_;
  // Dropped before data_, whose checkpoints it runs.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Database> policy_;
  std::string dir_;
  files::LockFile lock_;
  std::optional<ActivityTable> activity_ GUARDED_BY(mu_);
  WallClock clock_ = [] { return std::chrono::system_clock::now(); };
};

// How a connection hands its writes to the operating system: page by page,
// or gathered (see gathered_writes.h), which its commits to the write-ahead
// log and its checkpoints into the database file are made of.
enum class Writes { kPlain, kGathered };

// Opens and configures one database connection and makes its file 0600.
Result<std::unique_ptr<Database>> Connect(const std::string& path,
                                          Writes writes = Writes::kPlain);

// Whether the schema of `db` (every table with its columns, index, trigger
// and view: the rows of sqlite_master, their statements compared as text) is
// exactly the one Open creates for a data database. The database layer's
// error when a schema cannot be read or built.
Result<bool> IsDataSchema(Database& db);

// Creates `path` exclusively with mode 0600, writes `bytes`, syncs, closes.
Status WritePrivate(const std::string& path, std::string_view bytes);

// Runs `body` in one transaction on `db` and raises that database's revision
// by one; rolls back on every way out unless committed.
Status Transaction(Database& db, const std::function<Status(Database&)>& body);
Status Bump(Database& tx);

// Runs `query` and collects its single text column, in row order.
Result<std::vector<std::string>> Ids(Database& db, std::string_view query,
                                     const std::vector<Arg>& args = {});

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_STORE_H_
