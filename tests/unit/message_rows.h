#ifndef VANTOREL_TESTS_UNIT_MESSAGE_ROWS_H_
#define VANTOREL_TESTS_UNIT_MESSAGE_ROWS_H_

// Messages and denials written straight into a store's databases, for the
// tests of the readers (recall, the index, the dashboard) that need many
// rows, or rows no import would write (a body that no longer matches its
// hash).

#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "common/unicode.h"
#include "hub/import/catalogue.h"
#include "hub/store/identifiers.h"
#include "hub/store/sqlite.h"
#include "hub/store/store.h"

namespace vantorel::testing {

// Inserts one message row with the import's own statement: its native id
// is its id, its hash Hash(body) unless `hash` is given (a body that no
// longer matches it), its folded body as the import folds it, and no time
// of its own.
inline Status InsertMessage(hub::store::Database& data, const std::string& id,
                            const std::string& source, const std::string& body,
                            const std::string& role = "user", int64_t line = 1,
                            const std::optional<std::string>& hash = {}) {
  return data.Exec(
      hub::import::kInsertMessage,
      {id, source, id, line, role, body, hash ? *hash : hub::store::Hash(body),
       "", unicode::ToLower(body)});
}

// Files the denial (kind, id) as a revocation would, without its derived
// denial and without raising the policy revision.
inline Status InsertDenial(hub::store::Store& store, const std::string& kind,
                           const std::string& id) {
  return store.policy()->Exec(
      "INSERT INTO denials(kind,id,reason) VALUES(?,?,'r')", {kind, id});
}

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTS_UNIT_MESSAGE_ROWS_H_
