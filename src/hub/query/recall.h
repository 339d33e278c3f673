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
#include "hub/query/catalogue.h"
#include "hub/query/evidence.h"
#include "hub/store/records.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::query {

// The body of "recall" and "context_get", as the protocol declares it.
using protocol::Query;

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
