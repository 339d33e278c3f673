#ifndef VANTOREL_HUB_API_DISPATCH_H_
#define VANTOREL_HUB_API_DISPATCH_H_

// Method dispatch: binds each method of the protocol's table
// (protocol/methods.h) to the operation that runs it, checks the caller's
// class, and decodes request bodies.

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "hub/store/records.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::api {

// What a call returns for the envelope's "data": nullopt for methods that only
// change state.
using Outcome = Result<std::optional<json::Raw>>;

// One call as a method's function sees it. `scope` is the authenticated
// consumer's for consumer methods and empty for administrator methods.
struct Call {
  store::Store& store;
  std::string_view method;
  const store::Scope& scope;
  std::string_view body;
};

// A method of the protocol's table bound to the function that runs it.
struct Binding {
  std::string_view name;
  Outcome (*run)(const Call& call);
};

// Exactly one JSON object into a fresh record of type T, unknown keys
// refused. Errors: "EOF" for an empty body, `json: unknown field "KEY"`,
// the reader's own syntax and type messages, and "exactly one JSON object
// required" when anything but white space follows the first value.
template <class T>
Result<T> Decode(std::string_view body) {
  T record{};
  RETURN_IF_ERROR(json::Decode(body, record));
  return record;
}

// Whether `bearer` is the administrator credential: non-empty, of the same
// length and equal byte for byte, compared in constant time.
bool IsAdministrator(std::string_view bearer, std::string_view admin_token);

// The binding of the method named exactly `name`, or null. Every method of
// the protocol's table has one, and no other name has.
const Binding* FindBinding(std::string_view name);

// Runs `method` for the caller holding `bearer`. Consumer methods authenticate
// the token first (its error unchanged: "UNAUTHORIZED", "UNAVAILABLE" or a
// database error) and only then decode the body. Any other method requires
// the administrator ("UNAUTHORIZED" otherwise, also for names that exist
// nowhere); an administrator call to an unknown name fails with
// "UNKNOWN_METHOD". The caller holds `store.mu()`.
Outcome Execute(store::Store& store, std::string_view method,
                std::string_view bearer, std::string_view admin_token,
                std::string_view body) REQUIRES(store.mu());

}  // namespace vantorel::hub::api

#endif  // VANTOREL_HUB_API_DISPATCH_H_
