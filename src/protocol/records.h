#ifndef VANTOREL_PROTOCOL_RECORDS_H_
#define VANTOREL_PROTOCOL_RECORDS_H_

// The records that travel between the hub and its clients, each declared
// once: the reply envelope, and the request and reply bodies that both sides
// write or read. The hub decodes requests strictly (unknown members refused);
// clients read replies leniently.

#include <cstdint>
#include <string>

#include "common/json.h"
#include "protocol/schema.h"

namespace vantorel::protocol {

// ---- The envelope -----------------------------------------------------------

// Every reply: one JSON object, written compact and followed by one line
// feed. On success `data` (absent for calls that only change state) and
// `revision` ("DATA:POLICY"); on failure `error` alone. The hub writes it
// with Data = json::Raw.
template <class Data>
struct Envelope {
  Data data{};
  std::string revision;
  std::string error;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("data", self.data, json::kOmitEmpty);
    v("revision", self.revision, json::kOmitEmpty);
    v("error", self.error, json::kOmitEmpty);
  }
};

// A failed call's envelope as a client reads it: only "error" matters.
struct ErrorReply {
  std::string error;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("error", self.error);
  }
};

// ---- Requests and replies ---------------------------------------------------

// The body of the methods that take no arguments: accepts only {} or null
// (any member is unknown to it).
struct Empty {
  template <class Self, class V>
  static void Fields(Self&, V&) {}
  static void Schema(SchemaHints&) {}
};

// The body of "project": the pair, its root directory and the operator's
// approval.
struct Project {
  std::string project;
  std::string environment;
  std::string root;
  std::string approval;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("root", self.root);
    v("approval", self.approval);
  }
};

// The body of "grant": one project and environment, the consumer the token
// is for, and the operator's export approval.
struct Grant {
  std::string project;
  std::string environment;
  std::string consumer;
  std::string approval;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("consumer", self.consumer);
    v("approval", self.approval);
  }
};

// The data of a "grant" reply: the grant's id (for revocation) and the
// token, which no other reply ever shows.
struct GrantReply {
  std::string id;
  std::string token;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("token", self.token);
  }
};

// The body of "import". All members are kept exactly as received (never
// trimmed); `approval` is required but neither stored nor echoed.
struct Import {
  std::string project;
  std::string environment;
  std::string path;  // relative to the hub's working directory when relative
  std::string session;
  std::string generation;
  std::string approval;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("path", self.path);
    v("session", self.session);
    v("generation", self.generation);
    v("approval", self.approval);
  }
};

// What an import result says the stored data does not hold.
inline constexpr char kImportCoverage[] =
    "snapshot-visible-text-only; no tools/thinking/branch reconstruction; no "
    "live freshness guarantee";

// The data of an "import" reply. `accepted + replayed` is the number of
// visible messages in the file.
struct ImportResult {
  std::string source;
  int64_t accepted = 0;
  int64_t replayed = 0;
  int64_t lines = 0;
  int64_t skipped = 0;
  std::string snapshot_hash;
  std::string coverage = kImportCoverage;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("source", self.source);
    v("accepted", self.accepted);
    v("replayed", self.replayed);
    v("lines", self.lines);
    v("skipped", self.skipped);
    v("snapshot_hash", self.snapshot_hash);
    v("coverage", self.coverage);
  }
};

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
  static void Schema(SchemaHints& h) {
    h.Required("query");
    h.OneOf("intent", {"current"});
  }
};

// The body of "evidence_read".
struct EvidenceRequest {
  std::string id;
  std::string hash;    // the body hash the caller holds; required
  int64_t offset = 0;  // where the window starts, in bytes
  int64_t limit = 0;   // largest window in bytes; 0 means the default window

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("hash", self.hash);
    v("offset", self.offset);
    v("limit", self.limit);
  }
  static void Schema(SchemaHints& h) {
    h.Required("id");
    h.Required("hash");
  }
};

}  // namespace vantorel::protocol

#endif  // VANTOREL_PROTOCOL_RECORDS_H_
