#ifndef VANTOREL_HUB_STORE_ACTIVITY_H_
#define VANTOREL_HUB_STORE_ACTIVITY_H_

// The in-memory activity table that the `Store` owns: the latest agent
// activity reported per source. It lives only in the hub process and is never
// written to disk.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/json.h"

namespace vantorel::hub::store {

// The body of the administrator method "activity_report": one explicit report
// of an agent's phase and lifecycle for one imported source.
struct Activity {
  std::string source;     // source identifier
  int64_t sequence = 0;   // > 0, strictly increasing per source
  std::string phase;      // one of the six phases (hub/dashboard)
  std::string lifecycle;  // "open" or "ended"
  std::string approval;   // the administrator's approval, 1..1024 bytes

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("source", self.source);
    v("sequence", self.sequence);
    v("phase", self.phase);
    v("lifecycle", self.lifecycle);
    v("approval", self.approval);
  }
};

// An accepted report and the wall-clock moment (UTC) it was accepted.
struct ObservedActivity {
  Activity activity;
  std::chrono::system_clock::time_point at;
};

// Source identifier -> its latest accepted report.
using ActivityTable = std::map<std::string, ObservedActivity, std::less<>>;

// The wall clock the store reads for activity times; replaceable in tests.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_ACTIVITY_H_
