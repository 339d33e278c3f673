#ifndef VANTOREL_HUB_STORE_POLICY_H_
#define VANTOREL_HUB_STORE_POLICY_H_

// Projects, consumer grants and bearer-token authentication: the writers of
// the `projects` and `grants` tables of the policy database.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "hub/store/records.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::store {

// The body of method "project", as the protocol declares it.
using protocol::Project;

// Records the (project, environment) pair with its root directory, all links
// resolved, absolute and clean, and raises the policy revision. Project,
// environment and approval are stored as given but must hold more than white
// space. Errors: "project, environment and approval are required"; the file
// system's error for a root that cannot be resolved or examined; "root must
// be a directory"; the database's constraint error for a pair already
// registered (nothing changes then).
Status Register(Store& store, std::string_view project,
                std::string_view environment, std::string_view root,
                std::string_view approval);

// Issues a new consumer token for a registered pair (matched exactly) and
// files the grant under the token's Hash; the token itself is not stored.
// Returns the grant identifier and the token. Errors: "consumer and
// export approval required" (either empty), "unknown scope", the database's.
Result<protocol::GrantReply> IssueToken(Store& store, std::string_view project,
                                        std::string_view environment,
                                        std::string_view consumer,
                                        std::string_view approval);

// The scope of the grant filed under Hash(token). Errors: "UNAVAILABLE" when
// the grant is revoked, the denial lookup's error, else "UNAUTHORIZED" when
// no grant can be read for the token.
Result<Scope> Authenticate(Store& store, std::string_view token);

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_POLICY_H_
