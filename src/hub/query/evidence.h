#ifndef VANTOREL_HUB_QUERY_EVIDENCE_H_
#define VANTOREL_HUB_QUERY_EVIDENCE_H_

// Evidence: the scoped, denial-checked, hash-checked loading of one stored
// message, hash-pinned windows of a message body, and the check of a claim's
// references. Every read of message content goes through `LoadMessage` (or a
// `MessageReader`, its form for loops).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/query/catalogue.h"
#include "hub/store/records.h"
#include "hub/store/revoke.h"
#include "hub/store/sqlite.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::query {

// One stored message as loaded by `LoadMessage`. Never encoded by itself.
struct Message {
  std::string id;
  std::string source;
  std::string native;  // the transcript record's "uuid"
  std::string role;    // "user" or "assistant"
  std::string body;    // the visible text, valid UTF-8
  std::string hash;    // the body hash stored at import
  std::string at;      // the record's timestamp, verbatim
  int64_t line = 0;    // line of the record in the snapshot that brought it
};

// Loads message `id` inside the scope's project and environment (the
// consumer is not used). Checks, in this order: the message exists in the
// scope, its session is not denied, its native record is not denied, its body
// still hashes to the stored hash, its source is not denied, the message is
// not denied.
//
// Errors: "UNAVAILABLE" (unknown, outside the scope, or denied; the three
// cannot be told apart), "EVIDENCE_CORRUPT" (the body no longer matches its
// hash), or a database error unchanged. Callers that scan many messages skip
// one that answers "UNAVAILABLE" and fail on any other error; callers given
// one identifier fail with whatever it answers.
//
// Nothing is cached: every call reads the row, re-hashes the body and asks
// the denials, so corruption and revocation show on the next read.
Result<Message> LoadMessage(store::Store& store, const store::Scope& scope,
                            std::string_view id);

// `LoadMessage` for loops: the same checks and answers, reading the denials
// in one read transaction of the policy database. Borrows the store; use it
// within one call under the store's mutex and drop it before the call returns.
class MessageReader {
 public:
  explicit MessageReader(store::Store& store)
      : store_(store), denials_(store) {}

  Result<Message> Load(const store::Scope& scope, std::string_view id);

 private:
  store::Store& store_;
  store::DenialLookup denials_;
};

// Whether byte `offset` of `text` is a UTF-8 character boundary: 0 <= offset
// <= size, and offset == size or the byte there is not a continuation byte
// (10xxxxxx). Does not check that `text` is valid UTF-8.
bool Boundary(std::string_view text, int64_t offset);

// The body of "evidence_read", as the protocol declares it; a `limit` of 0
// means kDefaultWindow.
using protocol::EvidenceRequest;

// A window of one message body. Its first four members form a `Ref` for
// exactly the bytes returned.
struct EvidenceWindow {
  store::Ref ref;  // id, hash, start (the requested offset), end (exclusive)
  std::string source;
  std::string native_id;
  int64_t line = 0;
  std::string role;
  std::string text;
  int64_t total_bytes = 0;
  std::optional<int64_t> next_offset;  // null when the window reaches the end
  std::string coverage = kEvidenceCoverage;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.ref);
    v("source", self.source);
    v("native_id", self.native_id);
    v("line", self.line);
    v("role", self.role);
    v("text", self.text);
    v("total_bytes", self.total_bytes);
    v("next_offset", self.next_offset);
    v("coverage", self.coverage);
  }
};

// Reads the window of message `request.id` that starts at `request.offset`
// and holds at most `request.limit` bytes, shortened so that it never ends
// inside a character. Reading from offset 0 and then from each next_offset
// until it is null yields windows that concatenate to the whole body.
//
// Errors, in the order checked: those of `LoadMessage`;
// "EVIDENCE_VERSION_MISMATCH" (hash empty or not the stored one);
// "INVALID_UTF8_OFFSET" (offset negative, past the body or inside a
// character); "limit must be 4..16384 bytes".
Result<EvidenceWindow> Evidence(store::Store& store, const store::Scope& scope,
                                const EvidenceRequest& request);

// Checks a claim's references against the current messages of the scope:
// 1 to kMaxRefs dependencies and 1 to kMaxRefs supports; no dependency twice;
// every dependency loads with `LoadMessage`; every support names a dependency,
// carries its stored hash and covers a non-empty range inside its body whose
// ends are character boundaries. All dependencies are loaded before any
// support is looked at.
//
// Errors: "1..64 dependencies and supports required", "duplicate
// dependency", an error of `LoadMessage` unchanged, "invalid support
// range/version or undeclared dependency".
Status ValidateRefs(store::Store& store, const store::Scope& scope,
                    const std::vector<std::string>& dependencies,
                    const std::vector<store::Ref>& supports);

}  // namespace vantorel::hub::query

#endif  // VANTOREL_HUB_QUERY_EVIDENCE_H_
