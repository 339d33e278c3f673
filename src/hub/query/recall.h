#ifndef VANTOREL_HUB_QUERY_RECALL_H_
#define VANTOREL_HUB_QUERY_RECALL_H_

// Keyword recall and current context: case-insensitive substring AND search
// over the active claims and the messages of one scope, newest first, within
// a byte budget of output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/query/evidence.h"
#include "hub/store/records.h"
#include "hub/store/store.h"

namespace vantorel::hub::query {

inline constexpr size_t kMaxTerms = 8;
inline constexpr size_t kMaxQueryCodePoints = 128;
inline constexpr int64_t kDefaultLimit = 5;
inline constexpr int64_t kMaxLimit = 20;
inline constexpr int64_t kDefaultBudget = 8000;
inline constexpr int64_t kMinBudget = 256;
inline constexpr int64_t kMaxBudget = 32000;
inline constexpr size_t kLatestWindow = 500;
inline constexpr size_t kLatestItems = 3;
inline constexpr size_t kClaimWindow = 500;
inline constexpr size_t kMessageWindow = 10000;
inline constexpr int64_t kExcerptLead = 160;
inline constexpr int64_t kExcerptBytes = 1000;

inline constexpr char kIntentCurrent[] = "current";
inline constexpr char kCodeOk[] = "OK";
inline constexpr char kCodeBudgetTooSmall[] = "BUDGET_TOO_SMALL";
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

// The body of "recall" and "context_get".
struct Query {
  std::string query;
  int64_t limit = 0;   // 0 means 5
  int64_t budget = 0;  // 0 means 8000
  std::string intent;  // "" or "current"

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("query", self.query);
    v("limit", self.limit);
    v("budget", self.budget);
    v("intent", self.intent);
  }
};

// The reply data of "recall" and "context_get". (Named apart from the
// status-or-value template `Result`, which every namespace here uses.)
struct SearchResult {
  std::string revision;
  store::Scope scope;
  std::vector<store::Item> items;
  std::vector<std::string> gaps;
  std::string code;
  int64_t budget = 0;
  int64_t estimated_tokens = 0;
  std::string estimate;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("revision", self.revision);
    v("scope", self.scope);
    v("items", self.items);
    v("gaps", self.gaps);
    v("code", self.code);
    v("budget", self.budget);
    v("estimated_tokens", self.estimated_tokens);
    v("estimate", self.estimate);
  }
};

// Answers "recall" (`current_context` false) and "context_get" (true) for the
// caller's scope. Errors, in the order checked: the revision read's error;
// "AS_OF_UNAVAILABLE"; the query, limit and budget texts above; then, during
// the scans, "EVIDENCE_CORRUPT" or any other load error except UNAVAILABLE
// (unavailable items are skipped), and statement errors unchanged. Output:
// the three newest user excerpts (context_get only), then matching active
// claims, then matching message excerpts, each newest first; up to `limit`
// claims and messages together. Texts are withheld with "BUDGET_TOO_SMALL"
// when the items' encoded size exceeds the budget. Writes nothing.
Result<SearchResult> Search(store::Store& st, const store::Scope& scope,
                            bool current_context, const Query& query);

// The search terms of `query`: lower-cased per code point (invalid bytes
// become U+FFFD) and split at runs of Unicode white space; order and
// duplicates kept, empty pieces dropped.
std::vector<std::string> Terms(std::string_view query);

// Whether every term occurs in the lower-cased `text`; true for no terms.
bool Matches(std::string_view text, const std::vector<std::string>& terms);

// An "evidence" item for `m`: at most 1000 bytes of its body starting up to
// 160 bytes before the first occurrence of `term` (the body's start when the
// term is empty or absent), never splitting a UTF-8 sequence, with a Ref to
// exactly those bytes.
store::Item Excerpt(std::string_view term, const Message& m);

}  // namespace vantorel::hub::query

#endif  // VANTOREL_HUB_QUERY_RECALL_H_
