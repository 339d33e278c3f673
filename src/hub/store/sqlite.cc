/*
 * Wraps SQLite connections and prepared statements so that each failure comes back as a Status
 * carrying SQLite's message. Database owns the connection and a cache of statements keyed by their
 * SQL text; Statement owns one sqlite3_stmt and finalizes it when destroyed or assigned over.
 * BindFrom consumes arguments from a shared cursor, so Exec can spread one argument list across
 * the placeholders of several statements in a script, while Bind requires the list to fit one
 * statement exactly. QueryInt and QueryText run a cached statement for one row and reset it
 * afterwards.
 */
#include "hub/store/sqlite.h"

#include <string>
#include <utility>

namespace vantorel::hub::store {

namespace {

Status ArgCountError(size_t want, size_t got) {
  return Error("sql: expected " + std::to_string(want) + " arguments, got " +
               std::to_string(got));
}

// Binds args[*next ...] to the placeholders of `stmt`, advancing *next.
Status BindFrom(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Arg>& args,
                size_t* next) {
  const int count = sqlite3_bind_parameter_count(stmt);
  // The check subtracts rather than adds, with *next at most args.size(). For example, 3 args with
  // next at 2 and 2 placeholders gives 1 < 2, reported as expected 4, got 3.
  if (args.size() - *next < static_cast<size_t>(count)) {
    return ArgCountError(*next + count, args.size());
  }
  for (int i = 1; i <= count; ++i) {
    const Arg& arg = args[(*next)++];
    int rc;
    if (arg.is_text()) {
      // SQLITE_TRANSIENT makes SQLite copy the text, since the Arg's view may point at a temporary
      // that is gone before the statement steps.
      rc = sqlite3_bind_text64(stmt, i, arg.text().data(), arg.text().size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(stmt, i, arg.integer());
    }
    if (rc != SQLITE_OK) return InternalError(sqlite3_errmsg(db));
  }
  return Status();
}

// Tells Exec whether any statement follows. Only spaces, tabs, line ends and semicolons count as
// blank, so a trailing comment does not.
bool Blank(std::string_view sql) {
  return sql.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

// The moved-from statement keeps null handles, and finalizing null does nothing, so its destructor
// is harmless.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far is finalized before the other's is taken, so it is not leaked.
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::Bind(const std::vector<Arg>& args) {
  // The reset drops the previous run's rows, so a new run starts from the first row.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  size_t next = 0;
  RETURN_IF_ERROR(BindFrom(db_, stmt_, args, &next));
  // For example, 2 placeholders and 3 args give "expected 2 arguments, got 3".
  if (next != args.size()) {
    return ArgCountError(sqlite3_bind_parameter_count(stmt_), args.size());
  }
  return Status();
}

void Statement::Reset() { sqlite3_reset(stmt_); }

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Status error = InternalError(sqlite3_errmsg(db_));
  // The reset after an error lets the statement's next use start a fresh run.
  sqlite3_reset(stmt_);
  return error;
}

std::string Statement::Text(int column) const {
  return std::string(TextView(column));
}

std::string_view Statement::TextView(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // A NULL column reads as an empty view; only IsNull tells it apart from "".
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          sqlite3_column_bytes(stmt_, column));
}

int64_t Statement::Int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Database::~Database() { Close(); }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                 const char* vfs) {
  // SQLite's memory statistics take a process-wide mutex on every
  // allocation; nothing here reads them, and a large import allocates for
  // every row. Turned off once, before the library's first use (a call
  // after that is refused by SQLite and changes nothing).
  static const int kStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)kStatisticsOff;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle that holds the message and must be closed; with no
    // handle, sqlite3_errstr gives the generic text for the code.
    Status error = InternalError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Database>(new Database(db));
}

void Database::Close() {
  // The cached statements are finalized through their destructors first, so close_v2 closes at
  // once unless a caller still holds a statement from Prepare.
  cache_.clear();
  if (db_ != nullptr) {
    // close_v2 lets a statement still held by a caller finish the handle
    // later instead of leaving the connection open forever.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::string Database::ErrorText() const {
  return db_ ? sqlite3_errmsg(db_) : kClosed;
}

Status Database::Exec(std::string_view sql, const std::vector<Arg>& args) {
  if (db_ == nullptr) return InternalError(ErrorText());
  size_t next = 0;
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  // Each pass prepares the next statement from rest, and tail moves past it. With "BEGIN; INSERT
  // INTO t VALUES(?)" and one arg, BEGIN binds nothing and runs, then the INSERT takes the arg.
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw,
                           &tail) != SQLITE_OK) {
      return InternalError(sqlite3_errmsg(db_));
    }
    rest = tail;
    if (raw == nullptr) continue;  // white space or a comment
    // Wrapping the raw handle finalizes it on every return path, errors included.
    Statement stmt(db_, raw);
    RETURN_IF_ERROR(BindFrom(db_, raw, args, &next));
    // Refuse surplus arguments before the last statement runs, so that a
    // wrong call changes nothing (a trailing comment only delays the check).
    if (next != args.size() && Blank(std::string_view(rest, end - rest))) {
      return ArgCountError(next, args.size());
    }
    for (;;) {
      ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
    }
  }
  // BindFrom has already refused too few arguments, so what reaches here is a surplus, such as one
  // left over when the script ends in a comment.
  if (next != args.size()) return ArgCountError(next, args.size());
  return Status();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (db_ == nullptr) return InternalError(ErrorText());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    return InternalError(sqlite3_errmsg(db_));
  }
  // A text holding only white space or comments prepares no statement; here that is an error
  // instead of an empty Statement.
  if (raw == nullptr) return Error(kEmptyStatement);
  return Statement(db_, raw);
}

// The transparent comparator finds the entry from the view without building a string, so a key is
// built only on first use. Map nodes do not move, so the returned pointer stays valid until Close.
Result<Statement*> Database::Cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
  }
  // Resetting here ends any run the previous holder left unfinished.
  it->second.Reset();
  return &it->second;
}

namespace {

// Runs the cached single-row query and hands its first row to `read`.
template <class T, class Read>
Result<T> QueryOne(Database& db, std::string_view sql,
                   const std::vector<Arg>& args, Read read) {
  ASSIGN_OR_RETURN(Statement * stmt, db.Cached(sql));
  RETURN_IF_ERROR(stmt->Bind(args));
  ASSIGN_OR_RETURN(bool row, stmt->Step());
  // Reached on DONE, which has already ended the run; the next Cached call resets it anyway.
  if (!row) return InternalError(kNoRows);
  T value = read(*stmt);
  // Only one row is stepped, so without this reset the run would stay open and keep its read lock
  // between calls.
  stmt->Reset();
  return value;
}

}  // namespace

Result<int64_t> Database::QueryInt(std::string_view sql,
                                   const std::vector<Arg>& args) {
  return QueryOne<int64_t>(*this, sql, args,
                           [](Statement& s) { return s.Int64(0); });
}

Result<std::string> Database::QueryText(std::string_view sql,
                                        const std::vector<Arg>& args) {
  return QueryOne<std::string>(*this, sql, args,
                               [](Statement& s) { return s.Text(0); });
}

}  // namespace vantorel::hub::store
