#ifndef VANTOREL_COMMON_STATUS_H_
#define VANTOREL_COMMON_STATUS_H_

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantorel {

// The outcome of an operation: success, or an error carrying its exact text.
// The text is the contract (the hub maps texts to HTTP statuses), so an error
// may carry any text, including the empty one.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // The error text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return error_ ? *error_ : kEmpty;
  }

  friend Status Error(std::string text);

 private:
  std::optional<std::string> error_;
};

// An error with exactly `text`.
inline Status Error(std::string text) {
  Status s;
  s.error_ = std::move(text);
  return s;
}

// The store's one-line guard: success when `condition` holds, else `text`.
inline Status require(bool condition, const char* text) {
  return condition ? Status() : Error(text);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}  // NOLINT; must not be ok()

  bool ok() const { return std::holds_alternative<T>(v_); }
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }
  const std::string& message() const { return status_ref().message(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  const Status& status_ref() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  std::variant<T, Status> v_;
};

}  // namespace vantorel

#define VANTOREL_CONCAT_INNER_(a, b) a##b
#define VANTOREL_CONCAT_(a, b) VANTOREL_CONCAT_INNER_(a, b)

// Returns the status from the enclosing function when it is an error.
#define RETURN_IF_ERROR(expr)                         \
  do {                                                \
    ::vantorel::Status vantorel_status_ = (expr);     \
    if (!vantorel_status_.ok()) return vantorel_status_; \
  } while (0)

// Declares `lhs` from a Result, returning its error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(VANTOREL_CONCAT_(vantorel_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) return tmp.status();          \
  lhs = std::move(tmp).value()

#endif  // VANTOREL_COMMON_STATUS_H_
