#ifndef VANTOREL_COMMON_STATUS_H_
#define VANTOREL_COMMON_STATUS_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vantorel {

// What an error means to the code that receives it. Code branches on the
// kind, never on the text; the text is what the caller is shown, byte for
// byte. Kinds are few on purpose: add one only when some caller must act on
// it differently.
enum class StatusKind {
  kOk,
  kInvalid,       // bad input, or an operation refused as asked
  kUnauthorized,  // the credential does not allow the call
  kUnavailable,   // unknown, outside the caller's scope, or withdrawn
  kConflict,      // the caller's revision is not the current one
  kInternal,      // the system itself failed: database, file system, a bug
};

// The outcome of an operation: success, or an error with a kind and its exact
// text. An error may carry any text, including the empty one.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // An error of `kind` (not kOk) with exactly `text`.
  Status(StatusKind kind, std::string text)
      : kind_(kind), text_(std::move(text)) {
    assert(kind != StatusKind::kOk);
  }
  static Status Ok() { return Status(); }

  bool ok() const { return kind_ == StatusKind::kOk; }
  StatusKind kind() const { return kind_; }
  bool IsUnavailable() const { return kind_ == StatusKind::kUnavailable; }
  // The error text; empty on success.
  const std::string& message() const { return text_; }

 private:
  StatusKind kind_ = StatusKind::kOk;
  std::string text_;
};

// An error with exactly `text`: invalid input or a refused operation.
inline Status Error(std::string text) {
  return Status(StatusKind::kInvalid, std::move(text));
}
inline Status UnauthorizedError(std::string text) {
  return Status(StatusKind::kUnauthorized, std::move(text));
}
inline Status UnavailableError(std::string text) {
  return Status(StatusKind::kUnavailable, std::move(text));
}
inline Status ConflictError(std::string text) {
  return Status(StatusKind::kConflict, std::move(text));
}
inline Status InternalError(std::string text) {
  return Status(StatusKind::kInternal, std::move(text));
}

// The one-line guard: success when `condition` holds, else `error`.
inline Status Require(bool condition, Status error) {
  return condition ? Status() : std::move(error);
}

// A value or an error. Built from a Status only when that status is an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // `error` must not be ok(); an ok status here is a bug, caught by an
  // assertion in debug builds and turned into an internal error otherwise.
  Result(Status error) : v_(std::move(error)) {  // NOLINT: implicit by design
    if (std::get<Status>(v_).ok()) {
      assert(false && "Result built from an ok Status");
      v_ = InternalError("internal error: no value and no error");
    }
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }
  const std::string& message() const { return StatusRef().message(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  const Status& StatusRef() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  std::variant<T, Status> v_;
};

}  // namespace vantorel

#define VANTOREL_CONCAT_INNER_(a, b) a##b
#define VANTOREL_CONCAT_(a, b) VANTOREL_CONCAT_INNER_(a, b)

// Returns the status from the enclosing function when it is an error. The
// temporary's name is unique, so the macro nests (in a lambda) without
// shadowing.
#define RETURN_IF_ERROR(expr) \
  RETURN_IF_ERROR_IMPL_(VANTOREL_CONCAT_(vantorel_status_, __COUNTER__), expr)
#define RETURN_IF_ERROR_IMPL_(tmp, expr) \
  do {                                   \
    ::vantorel::Status tmp = (expr);     \
    if (!tmp.ok()) return tmp;           \
  } while (0)

// Declares `lhs` from a Result, returning its error from the enclosing
// function.
#define ASSIGN_OR_RETURN(lhs, expr)                                            \
  ASSIGN_OR_RETURN_IMPL_(VANTOREL_CONCAT_(vantorel_result_, __COUNTER__), lhs, \
                         expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.status();          \
  lhs = std::move(tmp).value()

#endif  // VANTOREL_COMMON_STATUS_H_
