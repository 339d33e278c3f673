#ifndef VANTOREL_HUB_DASHBOARD_DASHBOARD_H_
#define VANTOREL_HUB_DASHBOARD_DASHBOARD_H_

// The dashboard, a consumer's one-call overview of its scope, and the
// administrator's explicit activity reports that it shows. Activity is never
// inferred from transcripts; it exists only as reported and only in memory.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/dashboard/catalogue.h"
#include "hub/query/sessions.h"
#include "hub/store/activity.h"
#include "hub/store/records.h"
#include "hub/store/store.h"

namespace vantorel::hub::dashboard {

using store::Activity;
using store::ObservedActivity;

// A report older than this is stale.
inline constexpr std::chrono::seconds kFreshFor{60};

// One shown source: its listing entry, up to three previews of its newest
// readable messages and the last reported activity.
struct Card {
  query::SessionEntry source;       // exactly as "sessions_list" lists it
  std::vector<store::Item> recent;  // never null
  std::string phase = kPhaseUnknown;
  std::string lifecycle = kPhaseUnknown;
  std::string freshness = kFreshnessUnknown;
  std::string observed_at;  // "2026-12-14T10:35:22Z"; left out when none

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("source", self.source);
    v("recent", self.recent);
    v("phase", self.phase);
    v("lifecycle", self.lifecycle);
    v("freshness", self.freshness);
    v("observed_at", self.observed_at, json::kOmitEmpty);
  }
};

// The reply data of "dashboard".
struct DashboardView {
  store::Scope scope;
  std::vector<Card> fast;         // newest first import first; never null
  std::vector<store::Item> slow;  // readable claims, newest first; never null
  std::vector<std::string> gaps;  // the fixed notes, then window notes

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("scope", self.scope);
    v("fast", self.fast);
    v("slow", self.slow);
    v("gaps", self.gaps);
  }
};

// Records the latest phase and lifecycle of `source` in the store's activity
// table, stamped with the store's wall clock. Any project's source may be
// reported (administrator method). Changes no database and no revision; a
// failed report leaves the table as it was.
//
// Errors, in the order checked: kReportRequired (sequence <= 0, approval
// empty or over 1024 bytes), "invalid phase", "invalid lifecycle",
// "UNAVAILABLE" (no such source, its row unreadable, or the source or its
// session denied; a failing denial lookup answers with its own error),
// "ACTIVITY_OUT_OF_ORDER" (sequence not above the last accepted one),
// "ACTIVITY_WINDOW_LIMIT" (a new source while 500 are tracked).
Status ReportActivity(store::Store& store, std::string_view source,
                      int64_t sequence, std::string_view phase,
                      std::string_view lifecycle, std::string_view approval)
    REQUIRES(store.mu());

// The overview of the scope: the 50 newest readable sources as cards with
// previews and activity, and the 50 newest claims that still load. Writes
// nothing.
//
// Errors: those of `Sessions` ("SESSION_WINDOW_LIMIT" or a database error),
// of `LoadMessage` other than "UNAVAILABLE" ("EVIDENCE_CORRUPT"), of
// `LoadClaim` other than "UNAVAILABLE", and statement errors, all unchanged.
Result<DashboardView> Dashboard(store::Store& store, const store::Scope& scope)
    REQUIRES(store.mu());

// `at` as RFC 3339 in UTC with whole seconds: "2026-12-14T10:35:22Z".
std::string Rfc3339(std::chrono::system_clock::time_point at);

}  // namespace vantorel::hub::dashboard

#endif  // VANTOREL_HUB_DASHBOARD_DASHBOARD_H_
