#include "hub/store/revoke.h"

#include <optional>
#include <utility>

#include "hub/store/identifiers.h"

namespace vantorel::hub::store {
namespace {

constexpr char kSourceScope[] =
    "SELECT project,environment,session FROM sources WHERE id=?";
constexpr char kMessageScope[] =
    "SELECT s.project,s.environment,s.session,m.native_id FROM messages m "
    "JOIN sources s ON s.id=m.source WHERE m.id=?";
constexpr char kInsertDenial[] =
    "INSERT OR IGNORE INTO denials(kind,id,reason) VALUES(?,?,?)";

struct Denial {
  std::string kind;
  std::string id;
};

// Reads the single row of `sql` for `id` and returns its columns as the texts
// of one key. Any failure, a missing row included, is "UNAVAILABLE": the
// administrator learns no more about a missing item than a consumer would.
Result<std::vector<std::string>> ScopeOf(Database& db, const char* sql,
                                         std::string_view id, int columns) {
  Status unavailable = Unavailable();
  auto stmt = db.Prepare(sql);
  if (!stmt.ok()) return unavailable;
  if (!stmt->Bind({id}).ok()) return unavailable;
  auto row = stmt->Step();
  if (!row.ok() || !*row) return unavailable;
  std::vector<std::string> parts;
  for (int i = 0; i < columns; ++i) parts.push_back(stmt->Text(i));
  return parts;
}

}  // namespace

Status Revoke(Store& store, std::string_view kind, std::string_view id,
              std::string_view reason, std::string_view expected) {
  RETURN_IF_ERROR(store.Check(expected));
  RETURN_IF_ERROR(
      Require(!id.empty() && !reason.empty(), Error(kRevokeRequired)));
  std::optional<Denial> derived;
  if (kind == kDenySource) {
    ASSIGN_OR_RETURN(auto parts, ScopeOf(*store.data(), kSourceScope, id, 3));
    derived = Denial{kDenySession, Key(parts)};
  } else if (kind == kDenyMessage) {
    ASSIGN_OR_RETURN(auto parts, ScopeOf(*store.data(), kMessageScope, id, 4));
    derived = Denial{kDenyNative, Key(parts)};
  } else if (kind != kDenyClaim && kind != kDenyToken) {
    return Error(kInvalidRevocationKind);
  }
  return Transaction(*store.policy(), [&](Database& tx) -> Status {
    RETURN_IF_ERROR(tx.Exec(kInsertDenial, {kind, id, reason}));
    if (derived) {
      RETURN_IF_ERROR(
          tx.Exec(kInsertDenial, {derived->kind, derived->id, reason}));
    }
    return Status();
  });
}

DenialLookup::~DenialLookup() {
  // A read transaction has nothing to keep; ending it cannot lose anything.
  if (began_) (void)store_.policy()->Exec("ROLLBACK");
}

Status DenialLookup::Allowed(std::string_view kind, std::string_view id) {
  if (!started_) {
    Database& db = *store_.policy();
    if (sqlite3_get_autocommit(db.get()) != 0) {
      RETURN_IF_ERROR(db.Exec("BEGIN"));
      began_ = true;
    }
    started_ = true;
  }
  // The store's own lookup, whose statement is prepared once for the
  // connection's life.
  return store_.Allowed(kind, id);
}

}  // namespace vantorel::hub::store
