#ifndef VANTOREL_HUB_OVERVIEW_CATALOGUE_H_
#define VANTOREL_HUB_OVERVIEW_CATALOGUE_H_

// Every fixed text and limit of hub/overview: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::hub::overview {

// Windows: the most entries one reply lists, newest first. A reply that had
// more carries the gap text of its window.
inline constexpr size_t kProjectWindow = 200;
inline constexpr size_t kSourceWindow = 500;
inline constexpr size_t kClaimWindow = 200;
inline constexpr size_t kGrantWindow = 500;
inline constexpr size_t kDenialWindow = 500;
inline constexpr char kGapProjectWindow[] =
    "PROJECT_LIST_LIMIT: newest 200 projects and environments listed; older "
    "ones omitted";
inline constexpr char kGapSourceWindow[] =
    "SOURCE_LIST_LIMIT: newest 500 readable sources listed; older ones "
    "omitted";
inline constexpr char kGapClaimWindow[] =
    "CLAIM_LIST_LIMIT: newest 200 readable claims listed; older ones omitted";
inline constexpr char kGapGrantWindow[] =
    "GRANT_LIST_LIMIT: newest 500 grants listed; older ones omitted";
inline constexpr char kGapDenialWindow[] =
    "DENIAL_LIST_LIMIT: newest 500 denials listed; older ones omitted";

// claims_list
// Most bytes of a support's text shown as its excerpt.
inline constexpr int64_t kExcerptBytes = 300;
inline constexpr char kBadClaimStatus[] =
    "status must be \"candidate\", \"active\" or empty (both)";
inline constexpr char kScopeRequired[] = "project and environment required";

// grants_list
inline constexpr char kGrantLive[] = "live";
inline constexpr char kGrantRevoked[] = "revoked";

// message_read
// Default and largest window of a message body, in bytes: small enough that
// a reply stays well inside what the hub client accepts, however the body
// escapes in JSON.
inline constexpr int64_t kMaxMessageWindow = 262144;
inline constexpr char kBadMessageWindow[] =
    "limit must be 0 (the largest window) or 4..262144 bytes";

// The recall index's state as the overview names it.
inline constexpr char kIndexOff[] = "off";
inline constexpr char kIndexFromFiles[] = "read from its files";
inline constexpr char kIndexBuilt[] = "built anew (no files)";
inline constexpr char kIndexRebuiltTorn[] = "rebuilt (damaged files)";
inline constexpr char kIndexRebuiltForeign[] =
    "rebuilt (files of another data file)";
inline constexpr char kIndexRebuiltStale[] =
    "rebuilt (files disagreed with the data)";

}  // namespace vantorel::hub::overview

#endif  // VANTOREL_HUB_OVERVIEW_CATALOGUE_H_
