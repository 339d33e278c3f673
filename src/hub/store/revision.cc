// Revisions, transactions, denial checks and the identifier query of the
// store core.

#include <string>

#include "hub/store/catalogue.h"
#include "hub/store/store.h"

namespace vantorel::hub::store {

namespace {

constexpr char kRevisionQuery[] = "SELECT revision FROM meta";
constexpr char kBump[] = "UPDATE meta SET revision=revision+1";
constexpr char kDeniedQuery[] =
    "SELECT count(*) FROM denials WHERE kind=? AND id=?";

// Rolls the open transaction back unless it was committed.
class TransactionGuard {
 public:
  // The guard is built only after BEGIN succeeds. A failed COMMIT leaves committed_ false, so the
  // destructor still rolls back; its error is ignored because the caller already has one.
  explicit TransactionGuard(Database& db) : db_(db) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    if (!committed_) (void)db_.Exec("ROLLBACK");
  }

  Status Commit() {
    RETURN_IF_ERROR(db_.Exec("COMMIT"));
    committed_ = true;
    return Status();
  }

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace

// The result has the form "12:3" for data revision 12 and policy revision 3. Check compares the
// caller's text with it byte for byte.
Result<std::string> Store::Revision() {
  if (data_ == nullptr || policy_ == nullptr) return Error(kClosed);
  ASSIGN_OR_RETURN(int64_t data, data_->QueryInt(kRevisionQuery));
  ASSIGN_OR_RETURN(int64_t policy, policy_->QueryInt(kRevisionQuery));
  return std::to_string(data) + ":" + std::to_string(policy);
}

Status Store::Check(std::string_view expected) {
  ASSIGN_OR_RETURN(std::string revision, Revision());
  return Require(expected == revision, RevisionConflict());
}

Result<bool> Store::Denied(std::string_view kind, std::string_view id) {
  if (policy_ == nullptr) return Error(kClosed);
  // A cached statement: readers look denials up once per item.
  ASSIGN_OR_RETURN(int64_t count, policy_->QueryInt(kDeniedQuery, {kind, id}));
  return count > 0;
}

Status Store::Allowed(std::string_view kind, std::string_view id) {
  ASSIGN_OR_RETURN(bool is_denied, Denied(kind, id));
  return Require(!is_denied, Unavailable());
}

// Body, then Bump, then COMMIT: the revision rises only when the body's writes commit with it. Any
// error returns early and the guard rolls back both.
Status Transaction(Database& db, const std::function<Status(Database&)>& body) {
  RETURN_IF_ERROR(db.Exec("BEGIN"));
  TransactionGuard guard(db);
  RETURN_IF_ERROR(body(db));
  RETURN_IF_ERROR(Bump(db));
  return guard.Commit();
}

Status Bump(Database& tx) { return tx.Exec(kBump); }

Result<std::vector<std::string>> Ids(Database& db, std::string_view query,
                                     const std::vector<Arg>& args) {
  // A fresh Prepare rather than the cache, since this steps through every row. It collects column
  // 0 of each as text; no rows gives an empty vector.
  ASSIGN_OR_RETURN(Statement stmt, db.Prepare(query));
  RETURN_IF_ERROR(stmt.Bind(args));
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    out.push_back(stmt.Text(0));
  }
  return out;
}

}  // namespace vantorel::hub::store
