/*
 * Used by claims.cc, evidence.cc and recall.cc. Several error texts repeat a limit as literal
 * digits (kBadLimit says 1..20, kClaimTextRequired says 8192 and 4096), so a changed number needs
 * its text changed as well.
 */
#ifndef VANTOREL_HUB_QUERY_CATALOGUE_H_
#define VANTOREL_HUB_QUERY_CATALOGUE_H_

// Every fixed text and limit of hub/query: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::hub::query {

// claims
inline constexpr size_t kMaxClaimText = 8192;
inline constexpr size_t kMaxClaimConditions = 4096;
inline constexpr size_t kMaxVerification = 4096;
// Returned alike for any of four failures: blank text, text over kMaxClaimText bytes, blank
// conditions, or conditions over kMaxClaimConditions bytes.
inline constexpr char kClaimTextRequired[] =
    "text (1..8192 bytes) and conditions (1..4096 bytes) required";
// CreateClaim checks this only after the replaced claim has loaded, and only for an empty reason.
inline constexpr char kCorrectionRequiresReason[] =
    "correction requires reason";
inline constexpr char kVerificationRequired[] =
    "explicit verification (max 4096 bytes) required";
inline constexpr char kNotCandidate[] = "claim is not a candidate";
// Stored status values; claims.cc also writes 'candidate' and 'active' as SQL literals, so these
// must stay equal to them.
inline constexpr char kClaimCandidate[] = "candidate";
inline constexpr char kClaimActive[] = "active";
inline constexpr char kKindMemory[] = "memory";
// LoadClaim's authority for an active claim; any other status gets kClaimCandidate as its
// authority.
inline constexpr char kAuthorityReviewed[] =
    "operator_reviewed; not an automatic user decision";
// evidence
// Default and bounds of an evidence window, in bytes.
inline constexpr int64_t kDefaultWindow = 4096;
// At least 4 so that, on valid UTF-8, a window starting at a boundary always keeps at least one
// whole character, since a sequence is at most 4 bytes long.
inline constexpr int64_t kMinWindow = 4;
inline constexpr int64_t kMaxWindow = 16384;
// Most dependencies, and most supports, of one claim.
inline constexpr size_t kMaxRefs = 64;
inline constexpr char kEvidenceCoverage[] =
    "normalized visible text; byte offsets refer to this version";
// recall
inline constexpr size_t kMaxTerms = 8;
inline constexpr size_t kMaxQueryCodePoints = 128;
inline constexpr int64_t kDefaultLimit = 5;
inline constexpr int64_t kMaxLimit = 20;
inline constexpr int64_t kDefaultBudget = 8000;
inline constexpr int64_t kMinBudget = 256;
inline constexpr int64_t kMaxBudget = 32000;
// The SQL in recall.cc asks for 501 and 10001 rows, one above kLatestWindow, kClaimWindow and
// kMessageWindow, so an extra row shows a cut and adds a gap.
inline constexpr size_t kLatestWindow = 500;
inline constexpr size_t kLatestItems = 3;
inline constexpr size_t kClaimWindow = 500;
inline constexpr size_t kMessageWindow = 10000;
// An excerpt starts kExcerptLead bytes before the first term's match and spans kExcerptBytes: a
// match at stored byte 500 gives bytes 340..1340, capped at the body and each end moved back to a
// character start.
inline constexpr int64_t kExcerptLead = 160;
inline constexpr int64_t kExcerptBytes = 1000;
inline constexpr char kIntentCurrent[] = "current";
inline constexpr char kCodeOk[] = "OK";
inline constexpr char kCodeBudgetTooSmall[] = "BUDGET_TOO_SMALL";
// estimated_tokens is the sum of the JSON-encoded byte lengths of the items, compared with the
// budget.
inline constexpr char kEstimateNote[] =
    "UTF-8 bytes upper-bound estimate; not a model tokenizer";
inline constexpr char kAsOfUnavailable[] = "AS_OF_UNAVAILABLE";
inline constexpr char kBadQuery[] =
    "query requires 1..8 terms and at most 128 codepoints";
inline constexpr char kBadLimit[] = "limit must be 1..20";
inline constexpr char kBadBudget[] = "budget must be 256..32000";
inline constexpr char kGapLatestWindow[] =
    "LATEST_WINDOW_LIMIT: latest raw-user scan is limited to 500 rows; use "
    "recall/evidence for older context";
inline constexpr char kGapLatestNote[] =
    "latest user text is unverified, may quote or negate older requirements; "
    "no automatic authority promotion";
inline constexpr char kGapSearchWindow[] =
    "SEARCH_WINDOW_LIMIT: newest 500 matching claims / 10000 matching "
    "messages; older matches may be omitted";
inline constexpr char kGapKeywordNote[] =
    "keyword substring AND baseline; no semantic recall or live capture; "
    "source snapshots may be stale";
// The budget gap: this prefix, the full estimate in decimal, this suffix.
inline constexpr char kGapBudgetPrefix[] = "need at least ";
inline constexpr char kGapBudgetSuffix[] =
    " conservative tokens; read references or increase budget";
inline constexpr char kKindEvidence[] = "evidence";
inline constexpr char kExcerptConditions[] =
    "source scope only; inspect surrounding evidence before applying";
inline constexpr char kExcerptAuthoritySuffix[] = " raw text; unverified";
inline constexpr char kExcerptStatus[] = "observed";
// sessions
// Most readable sources one listing may hold.
inline constexpr size_t kMaxSessions = 500;
inline constexpr char kSessionCoverage[] = "visible-text snapshot only";

// evidence and sessions
inline constexpr char kSessionWindowLimit[] = "SESSION_WINDOW_LIMIT";
inline constexpr char kEvidenceCorrupt[] = "EVIDENCE_CORRUPT";
inline constexpr char kVersionMismatch[] = "EVIDENCE_VERSION_MISMATCH";
inline constexpr char kInvalidOffset[] = "INVALID_UTF8_OFFSET";
inline constexpr char kBadWindowLimit[] = "limit must be 4..16384 bytes";
// Returned when either list is empty or longer than kMaxRefs, before any message is loaded.
inline constexpr char kRefCount[] = "1..64 dependencies and supports required";
inline constexpr char kDuplicateDependency[] = "duplicate dependency";
inline constexpr char kInvalidSupport[] =
    "invalid support range/version or undeclared dependency";

}  // namespace vantorel::hub::query

#endif  // VANTOREL_HUB_QUERY_CATALOGUE_H_
