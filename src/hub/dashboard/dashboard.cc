/*
 * Keeps explicitly reported activity per source in the store's in-memory table and builds a
 * one-call dashboard for a scope. ReportActivity validates a report, requires an existing source
 * that neither it nor its session is denied, and replaces the source's entry only for a strictly
 * higher sequence. Dashboard lists the scope's sessions, gives each of the newest a card that
 * takes activity from that table and previews from recent messages, and then loads the newest
 * claims. Window notes go after the fixed notes whenever a cap trims a list. Items that answer
 * "unavailable" are skipped, while any other error fails the whole dashboard.
 */
#include "hub/dashboard/dashboard.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "hub/dashboard/catalogue.h"
#include "hub/query/claims.h"
#include "hub/query/evidence.h"
#include "hub/query/recall.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::dashboard {
namespace {

constexpr std::array<std::string_view, 6> kPhases = {
    "idle",      "running", "waiting_answer", "waiting_approval",
    "completed", "failed",
};

constexpr char kSourceSql[] =
    "SELECT project,environment,session FROM sources WHERE id=?";
// The LIMIT of 501 is one more than kPreviewScan, so getting 501 ids shows that older messages
// exist.
constexpr char kMessageIdsSql[] =
    "SELECT id FROM messages WHERE source=? ORDER BY rowid DESC LIMIT 501";
// The LIMIT of 51 is one more than kDashboardClaims, for the same overflow test.
constexpr char kClaimIdsSql[] =
    "SELECT id FROM claims WHERE project=? AND environment=? ORDER BY rowid "
    "DESC LIMIT 51";

// The project, environment and session of source `id`, the parts of its
// session key; nullopt when there is no such row or it cannot be read, which
// callers answer alike.
std::optional<std::vector<std::string>> SessionParts(store::Store& store,
                                                     std::string_view id) {
  // Without a data database the source is treated as if it did not exist.
  if (store.data() == nullptr) return std::nullopt;
  auto stmt = store.data()->Prepare(kSourceSql);
  if (!stmt.ok() || !stmt->Bind({id}).ok()) return std::nullopt;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return std::nullopt;
  return std::vector<std::string>{stmt->Text(0), stmt->Text(1), stmt->Text(2)};
}

// Fills the card's activity from the table entry of its source, if any.
void ShowActivity(store::Store& store, Card& card) REQUIRES(store.mu()) {
  const auto& table = store.activity();
  // The table is created by the first accepted report. Until then every card keeps its "unknown"
  // phase, lifecycle and freshness, and has no observed_at.
  if (!table) return;
  auto it = table->find(card.source.id);
  if (it == table->end()) return;
  const ObservedActivity& seen = it->second;
  card.phase = seen.activity.phase;
  card.lifecycle = seen.activity.lifecycle;
  card.observed_at = Rfc3339(seen.at);
  // Only a gap above 60 seconds is stale. A report at 10:00:00 is still fresh at 10:01:00 and is
  // stale at 10:01:01.
  card.freshness = store.now() - seen.at > kFreshFor ? kStale : kFresh;
}

// Up to kPreviews excerpts of the newest readable messages among the
// source's kPreviewScan newest; adds the window gap when more exist.
Status Previews(store::Store& store, const store::Scope& scope,
                query::MessageReader& reader, Card& card,
                std::vector<std::string>& gaps) {
  ASSIGN_OR_RETURN(std::vector<std::string> ids,
                   store::Ids(*store.data(), kMessageIdsSql, {card.source.id}));
  if (ids.size() > kPreviewScan) {
    gaps.push_back(kGapMessageWindow + card.source.id);
    ids.resize(kPreviewScan);
  }
  for (const std::string& id : ids) {
    // Unreadable messages do not count toward the three previews, so up to 500 loads may be tried
    // for one card.
    if (card.recent.size() == kPreviews) break;
    auto m = reader.Load(scope, id);
    if (!m.ok()) {
      // Unavailable messages are passed over in silence; any other load error ends the whole
      // dashboard.
      if (m.status().IsUnavailable()) continue;
      return m.status();
    }
    card.recent.push_back(query::Excerpt("", *m));
  }
  return Status();
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point at) {
  // Flooring rounds times before the epoch down rather than toward zero. If gmtime_r fails, the
  // result stays "".
  const time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(at));
  struct tm utc {};
  char text[64] = "";
  if (gmtime_r(&seconds, &utc) != nullptr) {
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return text;
}

Status ReportActivity(store::Store& store, std::string_view source,
                      int64_t sequence, std::string_view phase,
                      std::string_view lifecycle, std::string_view approval) {
  // The sequence must be positive and the approval between 1 and kMaxApproval bytes.
  if (sequence <= 0 || approval.empty() || approval.size() > kMaxApproval) {
    return Error(kReportRequired);
  }
  if (std::find(kPhases.begin(), kPhases.end(), phase) == kPhases.end()) {
    return Error(kInvalidPhase);
  }
  if (lifecycle != kLifecycleOpen && lifecycle != kLifecycleEnded) {
    return Error(kInvalidLifecycle);
  }
  auto session = SessionParts(store, source);
  // An unknown source gets the same "unavailable" answer as a denied one.
  if (!session) return store::Unavailable();
  RETURN_IF_ERROR(store.Allowed(store::kDenySource, source));
  RETURN_IF_ERROR(store.Allowed(store::kDenySession, store::Key(*session)));

  auto& table = store.activity();
  if (!table) table.emplace();
  auto it = table->find(source);
  // Sequences must strictly increase per source. With 5 accepted, a report of 5 is refused and a
  // report of 6 replaces the entry.
  if (it != table->end() && it->second.activity.sequence >= sequence) {
    return Error(kOutOfOrder);
  }
  // The cap applies only to new sources, so each of 500 tracked sources can still be updated.
  if (it == table->end() && table->size() >= kMaxActivitySources) {
    return Error(kWindowLimit);
  }
  ObservedActivity seen{
      Activity{std::string(source), sequence, std::string(phase),
               std::string(lifecycle), std::string(approval)},
      store.now()};
  if (it != table->end()) {
    it->second = std::move(seen);
  } else {
    table->emplace(std::string(source), std::move(seen));
  }
  return Status();
}

Result<DashboardView> Dashboard(store::Store& store,
                                const store::Scope& scope) {
  DashboardView board;
  board.scope = scope;
  board.gaps.assign(std::begin(kFixedNotes), std::end(kFixedNotes));

  ASSIGN_OR_RETURN(std::vector<query::SessionEntry> sources,
                   query::Sessions(store, scope));
  // The order from Sessions is kept, so trimming drops the entries beyond the 50th.
  if (sources.size() > kDashboardSources) {
    board.gaps.push_back(kGapSourceWindow);
    sources.resize(kDashboardSources);
  }
  query::MessageReader reader(store);
  for (query::SessionEntry& source : sources) {
    Card card;
    card.source = std::move(source);
    ShowActivity(store, card);
    // Previews may add a message-window note for each card, in card order after the fixed and
    // source notes.
    RETURN_IF_ERROR(Previews(store, scope, reader, card, board.gaps));
    board.fast.push_back(std::move(card));
  }

  ASSIGN_OR_RETURN(std::vector<std::string> claims,
                   store::Ids(*store.data(), kClaimIdsSql,
                              {scope.project, scope.environment}));
  if (claims.size() > kDashboardClaims) {
    board.gaps.push_back(kGapMemoryWindow);
    claims.resize(kDashboardClaims);
  }
  for (const std::string& id : claims) {
    auto item = query::LoadClaim(store, scope, id);
    if (!item.ok()) {
      // Skipped claims are not replaced, so `slow` may hold fewer than 50 even when more claims
      // exist.
      if (item.status().IsUnavailable()) continue;
      return item.status();
    }
    board.slow.push_back(std::move(*item));
  }
  return board;
}

}  // namespace vantorel::hub::dashboard
