#ifndef VANTOREL_HUB_QUERY_CLAIMS_H_
#define VANTOREL_HUB_QUERY_CLAIMS_H_

// Claims: operator-written statements resting on exact byte ranges of stored
// messages. They are filed as candidates, become active only through an
// explicit confirmation, are never edited, and are withdrawn by revocation
// (directly, or by a correcting claim that replaces them).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/query/catalogue.h"
#include "hub/store/records.h"
#include "hub/store/store.h"

namespace vantorel::hub::query {

// The body of the administrator method "claim".
struct ClaimInput {
  std::string project;
  std::string environment;
  std::string text;
  std::string conditions;
  std::vector<std::string> dependencies;
  std::vector<store::Ref> supports;
  std::string expected;
  std::string replaces;  // identifier of the corrected claim, or empty
  std::string reason;    // required with `replaces`

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("text", self.text);
    v("conditions", self.conditions);
    v("dependencies", self.dependencies);
    v("supports", self.supports);
    v("expected", self.expected);
    v("replaces", self.replaces, json::kOmitEmpty);
    v("reason", self.reason, json::kOmitEmpty);
  }
};

// The body of the administrator method "confirm".
struct ConfirmRequest {
  std::string id;
  std::string expected;
  std::string verification;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("expected", self.expected);
    v("verification", self.verification);
  }
};

// Files a new candidate claim. In order: the expected revision must be the
// current one ("REVISION_CONFLICT"); text and conditions must be non-blank and
// within their limits; dependencies and supports must validate in the claim's
// project and environment (errors of `ValidateRefs` unchanged). With
// `replaces`, the replaced claim must be readable in the same scope (its error
// unchanged), a reason is required, and it is revoked first (a committed
// policy change that stays even if the insert then fails). Returns
// {"id": new identifier, "status": "candidate"}; raises the data revision.
Result<std::map<std::string, std::string>> CreateClaim(store::Store& st,
                                                       const ClaimInput& in);

// Turns candidate claim `id` into an active one with the verification note.
// Errors in order: "REVISION_CONFLICT"; a blank or over-long note; an unknown
// id gives the database layer's no-row text (store::kNoRows, as kInvalid,
// since the caller named it); an unreadable
// claim "UNAVAILABLE" (or its dependency's error); an active claim "claim is
// not a candidate". Raises the data revision.
Status Confirm(store::Store& st, std::string_view id, std::string_view expected,
               std::string_view verification);

// Loads one claim of `scope` (the consumer may be empty) as an item of kind
// "memory", re-validating all its dependencies and supports against the
// current messages. "UNAVAILABLE" when the claim is missing from the scope,
// revoked, or any dependency is unavailable; "EVIDENCE_CORRUPT" when a
// dependency no longer matches its hash; stored-list parse errors and
// database errors unchanged. The only reader of a claim's content.
Result<store::Item> LoadClaim(store::Store& st, const store::Scope& scope,
                              std::string_view id);

}  // namespace vantorel::hub::query

#endif  // VANTOREL_HUB_QUERY_CLAIMS_H_
