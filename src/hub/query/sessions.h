#ifndef VANTOREL_HUB_QUERY_SESSIONS_H_
#define VANTOREL_HUB_QUERY_SESSIONS_H_

// The listing of the imported sources a consumer can read.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/query/catalogue.h"
#include "hub/store/records.h"
#include "hub/store/store.h"

namespace vantorel::hub::query {

// One readable source. Members are declared in ascending key order, so the
// entry encodes exactly as a map of its seven keys would.
struct SessionEntry {
  std::string coverage = kSessionCoverage;
  std::string generation;
  std::string id;           // the source identifier
  std::string imported_at;  // "YYYY-MM-DD HH:MM:SS" UTC of the first import
  int64_t lines = 0;        // line count of the most recent import
  std::string session;
  std::string snapshot_hash;  // hash of the most recent import

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("coverage", self.coverage);
    v("generation", self.generation);
    v("id", self.id);
    v("imported_at", self.imported_at);
    v("lines", self.lines);
    v("session", self.session);
    v("snapshot_hash", self.snapshot_hash);
  }
};

// The readable sources of the scope's project and environment (the consumer
// is not used), newest first import first, ties by descending identifier.
// Sources whose session or source identifier is denied are left out and do
// not count towards the window. An empty result is an empty list.
//
// Errors: "SESSION_WINDOW_LIMIT" when more than kMaxSessions sources are
// readable (no partial list), or a database error unchanged.
Result<std::vector<SessionEntry>> Sessions(store::Store& store,
                                           const store::Scope& scope);

}  // namespace vantorel::hub::query

#endif  // VANTOREL_HUB_QUERY_SESSIONS_H_
