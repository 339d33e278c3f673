/*
 * Binds each method name to a function that decodes the request body into its input record, calls
 * the store, query, import, backup, dashboard or overview code, and returns an Outcome. That
 * Outcome is encoded JSON text, an empty optional, or an error status. Execute is the entry point.
 * Consumer methods of protocol::kMethods authenticate the bearer into a Scope, and every other
 * name needs the administrator token and runs with an empty scope. A static_assert checks
 * kBindings against protocol::kMethods at compile time, so the two tables cannot drift apart
 * unnoticed.
 */
#include "hub/api/dispatch.h"

#include <openssl/crypto.h>

#include <iterator>
#include <map>
#include <string>

#include "hub/api/catalogue.h"
#include "hub/backup/backup.h"
#include "hub/backup/export.h"
#include "hub/dashboard/dashboard.h"
#include "hub/import/import.h"
#include "hub/overview/overview.h"
#include "hub/query/claims.h"
#include "hub/query/evidence.h"
#include "hub/query/recall.h"
#include "hub/query/sessions.h"
#include "hub/store/policy.h"
#include "hub/store/revoke.h"
#include "protocol/methods.h"

namespace vantorel::hub::api {
namespace {

// Encodes the value into JSON text and wraps it as json::Raw inside the optional that marks a
// reply with data.
template <class T>
Outcome Data(const T& value) {
  return std::optional<json::Raw>(json::Raw{json::Encode(value)});
}

// An empty optional reports success with nothing to return.
Outcome None() { return std::optional<json::Raw>(); }

Outcome Health(const Call&) {
  // A function-local static, built once on the first call; the health reply never changes.
  static const std::string kHealth =
      json::Encode(std::map<std::string, std::string>{
          {"status", "ready"},
          {"models", "disabled"},
          {"capture", "explicit snapshots"},
      });
  return std::optional<json::Raw>(json::Raw{kHealth});
}

Outcome RegisterProject(const Call& call) {
  // A decode error is returned as the Outcome before the store is touched.
  ASSIGN_OR_RETURN(store::Project in, Decode<store::Project>(call.body));
  RETURN_IF_ERROR(store::Register(call.store, in.project, in.environment,
                                  in.root, in.approval));
  return None();
}

Outcome GrantToken(const Call& call) {
  ASSIGN_OR_RETURN(protocol::Grant in, Decode<protocol::Grant>(call.body));
  ASSIGN_OR_RETURN(protocol::GrantReply reply,
                   store::IssueToken(call.store, in.project, in.environment,
                                     in.consumer, in.approval));
  return Data(reply);
}

Outcome Recall(const Call& call) {
  ASSIGN_OR_RETURN(query::Query in, Decode<query::Query>(call.body));
  // The boolean is false here and true in ContextGet; it is the only difference between recall and
  // context_get.
  ASSIGN_OR_RETURN(query::SearchResult result,
                   query::Search(call.store, call.scope, false, in));
  return Data(result);
}

Outcome ContextGet(const Call& call) {
  ASSIGN_OR_RETURN(query::Query in, Decode<query::Query>(call.body));
  ASSIGN_OR_RETURN(query::SearchResult result,
                   query::Search(call.store, call.scope, true, in));
  return Data(result);
}

Outcome CreateClaim(const Call& call) {
  ASSIGN_OR_RETURN(query::ClaimInput in, Decode<query::ClaimInput>(call.body));
  ASSIGN_OR_RETURN(auto reply, query::CreateClaim(call.store, in));
  return Data(reply);
}

Outcome ConfirmClaim(const Call& call) {
  ASSIGN_OR_RETURN(query::ConfirmRequest in,
                   Decode<query::ConfirmRequest>(call.body));
  RETURN_IF_ERROR(
      query::Confirm(call.store, in.id, in.expected, in.verification));
  return None();
}

// REQUIRES makes clang's thread-safety analysis demand that the caller hold the store's mutex.
// Four functions here carry it: import, dashboard, backup and activity_report.
Outcome ImportTranscript(const Call& call) REQUIRES(call.store.mu()) {
  ASSIGN_OR_RETURN(hub::import::Import in,
                   Decode<hub::import::Import>(call.body));
  ASSIGN_OR_RETURN(hub::import::ImportResult result,
                   hub::import::ImportSnapshot(call.store, in));
  return Data(result);
}

Outcome ReadEvidence(const Call& call) {
  ASSIGN_OR_RETURN(query::EvidenceRequest in,
                   Decode<query::EvidenceRequest>(call.body));
  ASSIGN_OR_RETURN(query::EvidenceWindow window,
                   query::Evidence(call.store, call.scope, in));
  return Data(window);
}

Outcome ListSessions(const Call& call) {
  // Methods without input still decode the body as protocol::Empty, so a body that Empty refuses
  // fails the call. Only the status is kept.
  RETURN_IF_ERROR(Decode<protocol::Empty>(call.body).status());
  ASSIGN_OR_RETURN(auto list, query::Sessions(call.store, call.scope));
  return Data(list);
}

Outcome RevokeItem(const Call& call) {
  ASSIGN_OR_RETURN(store::RevokeRequest in,
                   Decode<store::RevokeRequest>(call.body));
  RETURN_IF_ERROR(
      store::Revoke(call.store, in.kind, in.id, in.reason, in.expected));
  return None();
}

Outcome ShowDashboard(const Call& call) REQUIRES(call.store.mu()) {
  RETURN_IF_ERROR(Decode<protocol::Empty>(call.body).status());
  ASSIGN_OR_RETURN(dashboard::DashboardView board,
                   dashboard::Dashboard(call.store, call.scope));
  return Data(board);
}

Outcome BackupData(const Call& call) REQUIRES(call.store.mu()) {
  RETURN_IF_ERROR(Decode<protocol::Empty>(call.body).status());
  ASSIGN_OR_RETURN(backup::BackupResult result, backup::Backup(call.store));
  return Data(result);
}

Outcome ReportActivity(const Call& call) REQUIRES(call.store.mu()) {
  ASSIGN_OR_RETURN(store::Activity in, Decode<store::Activity>(call.body));
  RETURN_IF_ERROR(dashboard::ReportActivity(
      call.store, in.source, in.sequence, in.phase, in.lifecycle, in.approval));
  return None();
}

// The administrator's read methods: the overview, the lists and one message.
Outcome ShowOverview(const Call& call) {
  RETURN_IF_ERROR(Decode<protocol::Empty>(call.body).status());
  ASSIGN_OR_RETURN(overview::OverviewView view, overview::Overview(call.store));
  // The last backup comes from the store's directory, not from the overview query. written_at is
  // filled only when a backup name was found and otherwise keeps its default.
  view.last_backup.backup = backup::NewestBackup(call.store.dir());
  if (!view.last_backup.backup.empty()) {
    view.last_backup.written_at = backup::WrittenAt(view.last_backup.backup);
  }
  return Data(view);
}

Outcome ListSources(const Call& call) {
  ASSIGN_OR_RETURN(overview::ScopeFilter in,
                   Decode<overview::ScopeFilter>(call.body));
  ASSIGN_OR_RETURN(auto list, overview::ListSources(call.store, in));
  return Data(list);
}

Outcome ListClaims(const Call& call) {
  ASSIGN_OR_RETURN(overview::ClaimFilter in,
                   Decode<overview::ClaimFilter>(call.body));
  ASSIGN_OR_RETURN(auto list, overview::ListClaims(call.store, in));
  return Data(list);
}

Outcome ListGrants(const Call& call) {
  ASSIGN_OR_RETURN(overview::GrantFilter in,
                   Decode<overview::GrantFilter>(call.body));
  ASSIGN_OR_RETURN(auto list, overview::ListGrants(call.store, in));
  return Data(list);
}

Outcome ListDenials(const Call& call) {
  RETURN_IF_ERROR(Decode<protocol::Empty>(call.body).status());
  ASSIGN_OR_RETURN(auto list, overview::ListDenials(call.store));
  return Data(list);
}

Outcome ReadMessage(const Call& call) {
  ASSIGN_OR_RETURN(overview::MessageRequest in,
                   Decode<overview::MessageRequest>(call.body));
  ASSIGN_OR_RETURN(auto view, overview::ReadMessage(call.store, in));
  return Data(view);
}

// The only place where method names are bound to operations. "health" never
// reads the body; every other function decodes it into its own input record.
constexpr Binding kBindings[] = {
    {"health", Health},
    {"project", RegisterProject},
    {"grant", GrantToken},
    {"import", ImportTranscript},
    {"claim", CreateClaim},
    {"confirm", ConfirmClaim},
    {"revoke", RevokeItem},
    {"activity_report", ReportActivity},
    {"backup", BackupData},
    {"overview", ShowOverview},
    {"sources_list", ListSources},
    {"claims_list", ListClaims},
    {"grants_list", ListGrants},
    {"denials_list", ListDenials},
    {"message_read", ReadMessage},
    {"recall", Recall},
    {"context_get", ContextGet},
    {"evidence_read", ReadEvidence},
    {"sessions_list", ListSessions},
    {"dashboard", ShowDashboard},
};

// Whether the bindings and the protocol's table name the same methods, each
// once.
constexpr bool BindsEveryMethod() {
  // The counts must match, and then each protocol name must match exactly one binding. When the
  // protocol names are distinct, these two tests leave no binding missing, duplicated or misspelt.
  if (std::size(kBindings) != std::size(protocol::kMethods)) return false;
  for (const protocol::Method& method : protocol::kMethods) {
    int bound = 0;
    for (const Binding& binding : kBindings) {
      if (binding.name == method.name) ++bound;
    }
    if (bound != 1) return false;
  }
  return true;
}
// Because it runs at compile time, Execute can dereference a found binding for any protocol method
// without a null test.
static_assert(BindsEveryMethod(),
              "every method of protocol::kMethods needs exactly one binding");

}  // namespace

// An empty bearer never grants administrator rights. Tokens of unequal length return early, and
// equal-length tokens go to CRYPTO_memcmp.
bool IsAdministrator(std::string_view bearer, std::string_view admin_token) {
  if (bearer.empty() || bearer.size() != admin_token.size()) return false;
  // CRYPTO_memcmp combines every byte pair before its one final test.
  return CRYPTO_memcmp(bearer.data(), admin_token.data(), bearer.size()) == 0;
}

// A linear scan of the twenty bindings that returns null for an unknown name.
const Binding* FindBinding(std::string_view name) {
  for (const Binding& binding : kBindings) {
    if (binding.name == name) return &binding;
  }
  return nullptr;
}

Outcome Execute(store::Store& store, std::string_view method,
                std::string_view bearer, std::string_view admin_token,
                std::string_view body) {
  // The administrator check runs for every request but matters only on the non-consumer path.
  bool admin = IsAdministrator(bearer, admin_token);
  const protocol::Method* row = protocol::FindMethod(method);
  const Binding* binding = FindBinding(method);
  // A consumer method always authenticates the bearer, even when it equals the administrator
  // token, and an authentication error is returned as it is.
  if (row != nullptr && row->caller == protocol::Caller::kConsumer) {
    ASSIGN_OR_RETURN(store::Scope scope, store::Authenticate(store, bearer));
    return binding->run(Call{store, method, scope, body});
  }
  // The administrator test comes before the unknown-method test, so a non-administrator gets the
  // unauthorized reply for an unknown name as well.
  if (!admin) return store::Unauthorized();
  if (row == nullptr) return Error(std::string(kUnknownMethod));
  // One default Scope, built once and shared by all administrator calls.
  static const store::Scope kNoScope;
  return binding->run(Call{store, method, kNoScope, body});
}

}  // namespace vantorel::hub::api
