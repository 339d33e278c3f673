#ifndef VANTOREL_HUB_STORE_CATALOGUE_H_
#define VANTOREL_HUB_STORE_CATALOGUE_H_

// Every fixed text and limit of hub/store: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/catalogue.h"

namespace vantorel::hub::store {

// identifiers
inline constexpr size_t kIdBytes = 24;
// policy
inline constexpr char kRegisterRequired[] =
    "project, environment and approval are required";
inline constexpr char kRootNotDirectory[] = "root must be a directory";
inline constexpr char kGrantRequired[] =
    "consumer and export approval required";
inline constexpr char kUnknownScope[] = "unknown scope";
// revision
inline constexpr char kClosed[] = "sql: database is closed";
// sqlite
// The text of the database layer's error for a single-row read that found no
// row.
inline constexpr char kNoRows[] = "sql: no rows in result set";
// store
inline constexpr char kDataFile[] = "data.sqlite";
inline constexpr char kPolicyFile[] = "policy.sqlite";
inline constexpr char kAdminTokenFile[] = "admin.token";
inline constexpr char kLockFile[] = "lock";
inline constexpr char kDirNotPrivate[] =
    "state directory must be private (0700) and not a symlink";
inline constexpr char kInUse[] = "authority is in use; stop the hub first";
inline constexpr char kDatabaseNotPrivate[] =
    "database must be a private regular file";
inline constexpr char kMissingDatabase[] =
    "missing database/authority; recovery requires the current policy.sqlite";
inline constexpr char kStateExists[] = "state already exists";
inline constexpr char kMismatch[] = "authority/schema mismatch";
// store
// Error texts of the store that callers and the front end match on; the
// protocol defines them.
using protocol::kRevisionConflict;
using protocol::kUnauthorized;
using protocol::kUnavailable;
// Kinds of denial rows and the identifier each is filed under.
inline constexpr char kDenyToken[] = "token";      // Hash of the bearer token
inline constexpr char kDenySource[] = "source";    // source identifier
inline constexpr char kDenySession[] = "session";  // key(p, e, session)
inline constexpr char kDenyNative[] = "native";    // key(p, e, session, native)
inline constexpr char kDenyMessage[] = "message";  // message identifier
inline constexpr char kDenyClaim[] = "claim";      // claim identifier

// revoke
inline constexpr char kRevokeRequired[] = "id and reason required";
inline constexpr char kInvalidRevocationKind[] = "invalid revocation kind";
// sqlite
inline constexpr char kEmptyStatement[] = "sql: empty statement";

inline constexpr char kAdminTokenNotPrivate[] =
    "admin credential must be a private regular file (0600), not a symlink";
inline constexpr char kLockNotRegular[] =
    "lock must be a regular file, not a symlink";

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_CATALOGUE_H_
