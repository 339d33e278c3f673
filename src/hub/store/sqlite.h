#ifndef VANTOREL_HUB_STORE_SQLITE_H_
#define VANTOREL_HUB_STORE_SQLITE_H_

// Small RAII wrappers over the SQLite C API. Every error carries SQLite's own
// message text unchanged (sqlite3_errmsg), which is what callers pass up.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "hub/store/catalogue.h"

namespace vantorel::hub::store {

// One bound argument of a statement.
class Arg {
 public:
  Arg(std::string_view text) : is_text_(true), text_(text) {}    // NOLINT
  Arg(const std::string& text) : is_text_(true), text_(text) {}  // NOLINT
  Arg(const char* text) : is_text_(true), text_(text) {}         // NOLINT
  Arg(int64_t n) : is_text_(false), int_(n) {}                   // NOLINT
  Arg(int n) : is_text_(false), int_(n) {}                       // NOLINT

  bool is_text() const { return is_text_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }

 private:
  bool is_text_;
  std::string_view text_;
  int64_t int_ = 0;
};

// A prepared statement; finalized by its destructor. Move-only.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds `args` to its placeholders in order; an
  // error when their number differs from the placeholders'. A statement is
  // reused by calling Bind again (rows of the previous run are dropped).
  Status Bind(const std::vector<Arg>& args);
  // Ends the current run (releasing its read lock) and keeps the bindings.
  void Reset();
  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Column readers for the current row.
  std::string Text(int column) const;
  std::string_view TextView(int column) const;  // valid until the next Step
  int64_t Int64(int column) const;
  bool IsNull(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open connection; closed by its destructor or Close(). Move-only.
class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating when missing) the plain file `path`, through the file
  // system layer named `vfs` (the default one when null).
  static Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                const char* vfs = nullptr);
  // Finalizes the cached statements and closes the connection; a Statement
  // from Prepare that is still alive keeps the file open until it goes.
  void Close();

  // Runs a script of one or more statements separated by semicolons, binding
  // `args` to the placeholders of the script in order; statements run one
  // after another, so a failure part-way leaves the earlier ones done (run
  // scripts that change data inside a transaction). Too few or too many
  // arguments: "sql: expected N arguments, got M".
  Status Exec(std::string_view sql, const std::vector<Arg>& args = {});
  // Prepares the first statement of `sql`.
  Result<Statement> Prepare(std::string_view sql);
  // The prepared statement for `sql`, kept for the life of the connection
  // and reset before it is handed out. For hot single-row lookups: the caller
  // finishes with it (Reset, or a Step that ends) before anyone asks for the
  // same text again.
  Result<Statement*> Cached(std::string_view sql);

  // Runs a single-row query and returns its first column as an integer or a
  // text; kNoRows (kInternal) when no row comes back.
  Result<int64_t> QueryInt(std::string_view sql,
                           const std::vector<Arg>& args = {});
  Result<std::string> QueryText(std::string_view sql,
                                const std::vector<Arg>& args = {});

  sqlite3* get() const { return db_; }
  std::string ErrorText() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, Statement, std::less<>> cache_;
};

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_SQLITE_H_
