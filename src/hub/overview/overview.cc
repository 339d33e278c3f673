/*
 * Builds the administrator's listings from the data and policy databases: a summary per scope, and
 * bounded lists of sources, claims, grants, denials and one message's body. EachSource streams a
 * scope's readable sources newest first to a callback that may stop it, and both Summarize and
 * ListSources rely on it. Each list adds a row only while under its window and appends the
 * window's gap text when one more row turns up, so a list of exactly the window's size carries no
 * gap.
 */
#include "hub/overview/overview.h"

#include <algorithm>
#include <set>
#include <utility>

#include "hub/index/recall_index.h"
#include "hub/query/catalogue.h"
#include "hub/query/claims.h"
#include "hub/query/evidence.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"

namespace vantorel::hub::overview {
namespace {

constexpr char kProjects[] =
    "SELECT project,environment,root,approval FROM projects ORDER BY rowid "
    "DESC";
// The last column counts each source's stored messages; ties on import time fall back to id so the
// order is fixed.
constexpr char kScopeSources[] =
    "SELECT id,session,generation,line_count,snapshot_hash,imported_at,"
    "(SELECT count(*) FROM messages WHERE source=sources.id) FROM sources "
    "WHERE project=? AND environment=? ORDER BY imported_at DESC, id DESC";
constexpr char kScopeClaims[] =
    "SELECT id,status FROM claims WHERE project=? AND environment=?";
constexpr char kScopeGrants[] =
    "SELECT id,consumer FROM grants WHERE project=? AND environment=?";
// An empty ?3 matches every status, so an empty filter lists candidates and actives together.
constexpr char kClaimRows[] =
    "SELECT id,created_at,replaces FROM claims WHERE project=?1 AND "
    "environment=?2 AND (?3='' OR status=?3) ORDER BY created_at DESC, rowid "
    "DESC";
// The LEFT JOIN leaves the denial columns null for a grant with no token denial; an empty ?1 or ?2
// drops that condition.
constexpr char kGrantRows[] =
    "SELECT g.id,g.project,g.environment,g.consumer,g.approval,d.reason,"
    "d.created_at FROM grants g LEFT JOIN denials d ON d.kind='token' AND "
    "d.id=g.id WHERE (?1='' OR g.project=?1) AND (?2='' OR g.environment=?2) "
    "ORDER BY g.rowid DESC LIMIT ?3";
constexpr char kDenialRows[] =
    "SELECT kind,id,reason,created_at FROM denials ORDER BY created_at DESC, "
    "rowid DESC LIMIT ?";
constexpr char kMessagePlace[] =
    "SELECT s.project,s.environment,s.session,s.generation FROM messages m "
    "JOIN sources s ON s.id=m.source WHERE m.id=?";
constexpr char kNewestMessage[] = "SELECT coalesce(max(rowid),0) FROM messages";

// True when (kind, id) is not denied, false when it is, the lookup's error
// otherwise.
Result<bool> Readable(store::DenialLookup& denials, std::string_view kind,
                      std::string_view id) {
  Status s = denials.Allowed(kind, id);
  if (s.ok()) return true;
  // A denied entry answers Unavailable, which here means false rather than an error.
  if (s.IsUnavailable()) return false;
  return s;
}

// Whether the source of `session` (in the scope) and the source `id` are
// both readable.
Result<bool> SourceReadable(store::DenialLookup& denials,
                            const ScopeFilter& scope, const std::string& id,
                            const std::string& session) {
  // When the session is denied, the source's own denial is never looked up.
  ASSIGN_OR_RETURN(
      bool session_ok,
      Readable(denials, store::kDenySession,
               store::Key({scope.project, scope.environment, session})));
  if (!session_ok) return false;
  return Readable(denials, store::kDenySource, id);
}

// Calls `each` with every readable source row of the scope, newest first,
// until it returns false.
template <class Each>
Status EachSource(store::Store& store, store::DenialLookup& denials,
                  const ScopeFilter& scope, Each each) {
  ASSIGN_OR_RETURN(store::Statement rows, store.data()->Prepare(kScopeSources));
  RETURN_IF_ERROR(rows.Bind({scope.project, scope.environment}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) return Status();
    SourceEntry entry;
    entry.id = rows.Text(0);
    entry.session = rows.Text(1);
    // Readability is decided on id and session alone; the other columns are copied only for rows
    // that pass.
    ASSIGN_OR_RETURN(bool ok,
                     SourceReadable(denials, scope, entry.id, entry.session));
    if (!ok) continue;
    entry.generation = rows.Text(2);
    entry.lines = rows.Int64(3);
    entry.snapshot_hash = rows.Text(4);
    entry.imported_at = rows.Text(5);
    entry.messages = rows.Int64(6);
    // A false from `each` ends the walk with an ok status; denied rows never reach it, so they
    // cannot count toward a caller's window.
    if (!each(std::move(entry))) return Status();
  }
}

// `out` must already carry its scope's project and environment; the counters are only incremented
// from their zeros.
Status Summarize(store::Store& store, store::DenialLookup& denials,
                 ScopeSummary& out) {
  const ScopeFilter scope{out.project, out.environment};
  std::set<std::string> sessions;
  RETURN_IF_ERROR(EachSource(store, denials, scope, [&](SourceEntry entry) {
    // Rows come newest first, so the first readable one sets the time; readable imports at 10:00
    // and 09:00 leave 10:00.
    if (out.last_import.empty()) out.last_import = entry.imported_at;
    ++out.sources;
    out.messages += entry.messages;
    sessions.insert(std::move(entry.session));
    return true;
  }));
  // Distinct session names among readable sources; two sources of one session count once.
  out.sessions = static_cast<int64_t>(sessions.size());

  ASSIGN_OR_RETURN(store::Statement claims,
                   store.data()->Prepare(kScopeClaims));
  RETURN_IF_ERROR(claims.Bind({scope.project, scope.environment}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, claims.Step());
    if (!more) break;
    ASSIGN_OR_RETURN(bool ok,
                     Readable(denials, store::kDenyClaim, claims.TextView(0)));
    // A denied claim counts as revoked whatever its status; any readable status other than active
    // counts as candidate.
    if (!ok) {
      ++out.claims.revoked;
    } else if (claims.TextView(1) == query::kClaimActive) {
      ++out.claims.active;
    } else {
      ++out.claims.candidate;
    }
  }

  ASSIGN_OR_RETURN(store::Statement grants,
                   store.policy()->Prepare(kScopeGrants));
  RETURN_IF_ERROR(grants.Bind({scope.project, scope.environment}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, grants.Step());
    if (!more) break;
    ASSIGN_OR_RETURN(bool ok,
                     Readable(denials, store::kDenyToken, grants.TextView(0)));
    if (ok) {
      // Tallied per consumer name: two live grants for one consumer give it 2.
      ++out.grants.live[grants.Text(1)];
    } else {
      ++out.grants.revoked;
    }
  }
  return Status();
}

const char* IndexStateName(index::Origin origin) {
  switch (origin) {
    case index::Origin::kFile:
      return kIndexFromFiles;
    case index::Origin::kMissing:
      return kIndexBuilt;
    case index::Origin::kTorn:
      return kIndexRebuiltTorn;
    case index::Origin::kForeign:
      return kIndexRebuiltForeign;
    case index::Origin::kStale:
      return kIndexRebuiltStale;
  }
  // Reached only for an Origin value no case names.
  return kIndexOff;
}

Status CheckScope(const ScopeFilter& scope) {
  if (scope.project.empty() || scope.environment.empty()) {
    return Error(kScopeRequired);
  }
  return Status();
}

}  // namespace

Result<OverviewView> Overview(store::Store& store) {
  OverviewView view;
  {
    // One lookup serves every scope's summary.
    store::DenialLookup denials(store);
    ASSIGN_OR_RETURN(store::Statement rows, store.policy()->Prepare(kProjects));
    while (true) {
      ASSIGN_OR_RETURN(bool more, rows.Step());
      if (!more) break;
      // Checked before adding, so the gap appears only when a 201st registration exists, and that
      // row is never summarized.
      if (view.projects.size() == kProjectWindow) {
        view.gaps.push_back(kGapProjectWindow);
        break;
      }
      ScopeSummary& summary = view.projects.emplace_back();
      summary.project = rows.Text(0);
      summary.environment = rows.Text(1);
      summary.root = rows.Text(2);
      summary.approval = rows.Text(3);
      RETURN_IF_ERROR(Summarize(store, denials, summary));
    }
  }
  ASSIGN_OR_RETURN(view.recall_index.newest,
                   store.data()->QueryInt(kNewestMessage));
  view.recall_index.state = kIndexOff;
  // Of yields null when no index is attached, leaving state kIndexOff and the counts at zero.
  if (const index::RecallIndex* idx = index::RecallIndex::Of(store)) {
    view.recall_index.state = IndexStateName(idx->origin());
    view.recall_index.covered = idx->through();
    view.recall_index.segments = static_cast<int64_t>(idx->segments());
    view.recall_index.memory_bytes = static_cast<int64_t>(idx->MemoryBytes());
  }
  return view;
}

Result<SourceList> ListSources(store::Store& store, const ScopeFilter& in) {
  RETURN_IF_ERROR(CheckScope(in));
  SourceList list;
  store::DenialLookup denials(store);
  RETURN_IF_ERROR(EachSource(store, denials, in, [&](SourceEntry entry) {
    // On the 501st readable source the gap is noted and false stops EachSource.
    if (list.sources.size() == kSourceWindow) {
      list.gaps.push_back(kGapSourceWindow);
      return false;
    }
    list.sources.push_back(std::move(entry));
    return true;
  }));
  return list;
}

Result<ClaimList> ListClaims(store::Store& store, const ClaimFilter& in) {
  RETURN_IF_ERROR(CheckScope({in.project, in.environment}));
  if (!in.status.empty() && in.status != query::kClaimCandidate &&
      in.status != query::kClaimActive) {
    return Error(kBadClaimStatus);
  }
  const store::Scope scope{in.project, in.environment, ""};
  ClaimList list;
  ASSIGN_OR_RETURN(store::Statement rows, store.data()->Prepare(kClaimRows));
  RETURN_IF_ERROR(rows.Bind({in.project, in.environment, in.status}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    Result<store::Item> item = query::LoadClaim(store, scope, rows.TextView(0));
    // A claim LoadClaim reports as Unavailable is skipped and not counted toward the window; any
    // other failure ends the listing.
    if (!item.ok() && item.status().IsUnavailable()) continue;
    if (!item.ok()) return item.status();
    // Checked after loading, so only a loadable 201st claim adds the gap.
    if (list.claims.size() == kClaimWindow) {
      list.gaps.push_back(kGapClaimWindow);
      break;
    }
    ClaimEntry& entry = list.claims.emplace_back();
    entry.id = item->id;
    entry.status = item->status;
    entry.text = std::move(item->text);
    entry.conditions = std::move(item->conditions);
    entry.verification = std::move(item->verification);
    entry.created_at = rows.Text(1);
    entry.replaces = rows.Text(2);
    entry.dependencies = std::move(item->dependencies);
    for (store::Ref& ref : item->evidence.value_or(std::vector<store::Ref>{})) {
      // LoadClaim has just checked every support against its message.
      ASSIGN_OR_RETURN(query::Message message,
                       query::LoadMessage(store, scope, ref.id));
      // Start 100 and end 1000 cap the excerpt at 400, lower if 400 falls inside a character, and
      // excerpt_cut is true since that stops short of 1000.
      int64_t end = std::min(ref.end, ref.start + kExcerptBytes);
      while (end > ref.start && !query::Boundary(message.body, end)) --end;
      Support& support = entry.supports.emplace_back();
      support.excerpt = message.body.substr(ref.start, end - ref.start);
      support.excerpt_cut = end < ref.end;
      support.ref = std::move(ref);
    }
  }
  return list;
}

Result<GrantList> ListGrants(store::Store& store, const GrantFilter& in) {
  GrantList list;
  ASSIGN_OR_RETURN(store::Statement rows, store.policy()->Prepare(kGrantRows));
  // One row past the window lets the loop see that more exist without reading the rest.
  RETURN_IF_ERROR(rows.Bind(
      {in.project, in.environment, static_cast<int64_t>(kGrantWindow + 1)}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    if (list.grants.size() == kGrantWindow) {
      list.gaps.push_back(kGapGrantWindow);
      break;
    }
    GrantEntry& entry = list.grants.emplace_back();
    entry.id = rows.Text(0);
    entry.project = rows.Text(1);
    entry.environment = rows.Text(2);
    entry.consumer = rows.Text(3);
    entry.approval = rows.Text(4);
    // The denial's time is null only when no token denial matched, so reason and revoked_at stay
    // empty for live grants.
    bool revoked = !rows.IsNull(6);
    entry.state = revoked ? kGrantRevoked : kGrantLive;
    if (revoked) {
      entry.reason = rows.Text(5);
      entry.revoked_at = rows.Text(6);
    }
  }
  return list;
}

Result<DenialList> ListDenials(store::Store& store) {
  DenialList list;
  ASSIGN_OR_RETURN(store::Statement rows, store.policy()->Prepare(kDenialRows));
  RETURN_IF_ERROR(rows.Bind({static_cast<int64_t>(kDenialWindow + 1)}));
  while (true) {
    ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    if (list.denials.size() == kDenialWindow) {
      list.gaps.push_back(kGapDenialWindow);
      break;
    }
    list.denials.push_back(
        {rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3)});
  }
  return list;
}

Result<MessageView> ReadMessage(store::Store& store, const MessageRequest& in) {
  MessageView view;
  {
    // Finds the scope the message was imported in; an unknown id answers Unavailable before the
    // body is loaded.
    ASSIGN_OR_RETURN(store::Statement place,
                     store.data()->Prepare(kMessagePlace));
    RETURN_IF_ERROR(place.Bind({in.id}));
    ASSIGN_OR_RETURN(bool found, place.Step());
    if (!found) return store::Unavailable();
    view.project = place.Text(0);
    view.environment = place.Text(1);
    view.session = place.Text(2);
    view.generation = place.Text(3);
  }
  // LoadMessage's checks run before the window arguments are validated, so a revoked message fails
  // even with a bad limit.
  ASSIGN_OR_RETURN(
      query::Message message,
      query::LoadMessage(store, {view.project, view.environment, ""}, in.id));
  const int64_t limit = in.limit == 0 ? kMaxMessageWindow : in.limit;
  if (limit < query::kMinWindow || limit > kMaxMessageWindow) {
    return Error(kBadMessageWindow);
  }
  const auto size = static_cast<int64_t>(message.body.size());
  // An offset equal to the size passes and yields an empty body with no next_offset.
  if (in.offset < 0 || in.offset > size ||
      !query::Boundary(message.body, in.offset)) {
    return Error(query::kInvalidOffset);
  }
  // A 300000-byte body read from 0 ends at 262144, or just before it if that splits a character,
  // and next_offset points there.
  int64_t end = std::min(size, in.offset + limit);
  while (end > in.offset && !query::Boundary(message.body, end)) --end;
  view.id = message.id;
  view.source = message.source;
  view.line = message.line;
  view.role = message.role;
  view.occurred_at = message.at;
  view.hash = message.hash;
  view.size = size;
  view.offset = in.offset;
  view.body = message.body.substr(in.offset, end - in.offset);
  if (end < size) view.next_offset = end;
  return view;
}

}  // namespace vantorel::hub::overview
