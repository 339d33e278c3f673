#ifndef VANTOREL_HUB_STORE_REVOKE_H_
#define VANTOREL_HUB_STORE_REVOKE_H_

// Revocation: the only way to withdraw anything. A revocation records a
// permanent denial in the policy database; every read consults the denials.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "hub/store/sqlite.h"
#include "hub/store/store.h"

namespace vantorel::hub::store {

// The body of the administrator method "revoke".
struct RevokeRequest {
  std::string kind;      // "source", "message", "claim" or "token"
  std::string id;        // what to revoke; not empty
  std::string reason;    // not empty
  std::string expected;  // the revision the administrator last saw

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("kind", self.kind);
    v("id", self.id);
    v("reason", self.reason);
    v("expected", self.expected);
  }
};

// Records the denial (kind, id) with `reason`, and with it, in the same policy
// transaction, the derived denial that follows the content across imports:
// kind "source" also denies its session ("session", key of [project,
// environment, session]); kind "message" also denies its transcript record
// ("native", key of [project, environment, session, native id]). Denials that
// already exist are left as they are; every success raises the policy
// revision by one. The data database is never changed.
//
// Errors, in the order checked: "REVISION_CONFLICT" (or the revision read's
// error), "id and reason required", "invalid revocation kind", "UNAVAILABLE"
// (kind "source" or "message" naming nothing, or the lookup failing), or the
// transaction's database error.
Status Revoke(Store& store, std::string_view kind, std::string_view id,
              std::string_view reason, std::string_view expected);

// A denial reader for loops: `Store::Allowed` (whose statement is prepared
// once on the policy database and reused for every call), and unless the policy
// connection is already inside a transaction, the first lookup opens a read
// transaction that the destructor ends, so that a long run of lookups reads one
// snapshot instead of locking the database file for each. While a lookup is
// alive, nothing may write to the policy database. Borrows the store; use it
// within one call under the store's mutex.
class DenialLookup {
 public:
  explicit DenialLookup(Store& store) : store_(store) {}
  DenialLookup(const DenialLookup&) = delete;
  DenialLookup& operator=(const DenialLookup&) = delete;
  ~DenialLookup();

  // Nothing when (kind, id) is not denied; "UNAVAILABLE" when it is; the
  // lookup's error when it fails.
  Status Allowed(std::string_view kind, std::string_view id);

 private:
  Store& store_;
  bool started_ = false;  // the first lookup was made
  bool began_ = false;
};

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_REVOKE_H_
