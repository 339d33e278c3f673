/*
 * Lists the imported sources of one project and environment that pass the denial checks. One
 * prepared query reads every source row, newest import first. Each row becomes an entry that is
 * kept only when neither its session key nor its source identifier is denied. The list is returned
 * whole or replaced by an error, never cut short.
 */
#include "hub/query/sessions.h"

#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"

namespace vantorel::hub::query {
namespace {

constexpr char kListSources[] =
    "SELECT id,session,generation,line_count,snapshot_hash,imported_at FROM "
    "sources WHERE project=? AND environment=? ORDER BY imported_at DESC, id "
    "DESC";

// True when the item is readable, false when it is denied, the lookup's
// error otherwise.
Result<bool> Readable(store::DenialLookup& denials, std::string_view kind,
                      std::string_view id) {
  Status s = denials.Allowed(kind, id);
  if (s.ok()) return true;
  // UNAVAILABLE from the lookup is how a denial shows; any other status is a real failure and ends
  // the listing.
  if (s.IsUnavailable()) return false;
  return s;
}

}  // namespace

Result<std::vector<SessionEntry>> Sessions(store::Store& store,
                                           const store::Scope& scope) {
  ASSIGN_OR_RETURN(store::Statement rows, store.data()->Prepare(kListSources));
  RETURN_IF_ERROR(rows.Bind({scope.project, scope.environment}));
  store::DenialLookup denials(store);
  std::vector<SessionEntry> list;
  while (true) {
    ASSIGN_OR_RETURN(bool more, rows.Step());
    if (!more) break;
    SessionEntry entry;
    entry.id = rows.Text(0);
    entry.session = rows.Text(1);
    entry.generation = rows.Text(2);
    entry.lines = rows.Int64(3);
    entry.snapshot_hash = rows.Text(4);
    entry.imported_at = rows.Text(5);
    // Session denials are filed under the key of project, environment and session, so the row's
    // session alone would not match; the session is checked before the source identifier.
    ASSIGN_OR_RETURN(bool session_ok,
                     Readable(denials, store::kDenySession,
                              store::Key({scope.project, scope.environment,
                                          entry.session})));
    if (!session_ok) continue;
    ASSIGN_OR_RETURN(bool source_ok,
                     Readable(denials, store::kDenySource, entry.id));
    if (!source_ok) continue;
    list.push_back(std::move(entry));
    // Counted after the push, so exactly kMaxSessions readable entries still succeed and one more
    // fails. Skipped rows never reach this count, however many there are.
    if (list.size() > kMaxSessions) return Error(kSessionWindowLimit);
  }
  return list;
}

}  // namespace vantorel::hub::query
