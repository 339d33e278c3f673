/*
 * Files claims, confirms them and reads them back. CreateClaim checks the revision, the texts and
 * the references, revokes a replaced claim if one is named, then inserts a candidate row with a
 * lower-cased copy of the text. Confirm finds the claim's scope from its row and loads it through
 * LoadClaim before switching it to active. LoadClaim reads the row, checks the claim's denial and
 * re-runs ValidateRefs on the stored lists, so every read sees current revocations and hashes.
 */
#include "hub/query/claims.h"

#include <utility>

#include "common/unicode.h"
#include "hub/query/evidence.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"

namespace vantorel::hub::query {
namespace {

// White space alone counts as blank; the size limits still apply to the untrimmed bytes.
bool Blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

}  // namespace

Result<std::map<std::string, std::string>> CreateClaim(store::Store& st,
                                                       const ClaimInput& in) {
  RETURN_IF_ERROR(st.Check(in.expected));
  if (Blank(in.text) || in.text.size() > kMaxClaimText ||
      Blank(in.conditions) || in.conditions.size() > kMaxClaimConditions) {
    return Error(kClaimTextRequired);
  }
  // Only project and environment are read by the loaders below, so the third member stays empty.
  const store::Scope scope{in.project, in.environment, ""};
  RETURN_IF_ERROR(ValidateRefs(st, scope, in.dependencies, in.supports));
  if (!in.replaces.empty()) {
    auto replaced = LoadClaim(st, scope, in.replaces);
    if (!replaced.ok()) return replaced.status();
    // Checked after the replaced claim loads, so an unknown or revoked claim reports its own error
    // first.
    if (in.reason.empty()) return Error(kCorrectionRequiresReason);
    // The denial commits on the policy database before the new claim exists;
    // the two databases share no transaction.
    RETURN_IF_ERROR(store::Revoke(st, store::kDenyClaim, in.replaces, in.reason,
                                  in.expected));
  }
  const std::string id = store::ID();
  const std::string dependencies = json::Encode(in.dependencies);
  const std::string supports = json::Encode(in.supports);
  // Recall searches instr(body_fold, term) with lower-cased terms, so the fold must use the same
  // lower-casing.
  const std::string fold = unicode::ToLower(in.text);
  RETURN_IF_ERROR(store::Transaction(*st.data(), [&](store::Database& tx) {
    return tx.Exec(
        "INSERT INTO claims(id,project,environment,body,conditions,status,"
        "verification,dependencies,supports,replaces,body_fold) "
        "VALUES(?,?,?,?,?,'candidate','',?,?,?,?)",
        {id, in.project, in.environment, in.text, in.conditions, dependencies,
         supports, in.replaces, fold});
  }));
  return std::map<std::string, std::string>{{"id", id},
                                            {"status", kClaimCandidate}};
}

Status Confirm(store::Store& st, std::string_view id, std::string_view expected,
               std::string_view verification) {
  RETURN_IF_ERROR(st.Check(expected));
  if (Blank(verification) || verification.size() > kMaxVerification) {
    return Error(kVerificationRequired);
  }
  store::Scope scope;
  {
    // The request carries only the id, so the scope comes from the row before LoadClaim, which
    // needs it.
    ASSIGN_OR_RETURN(store::Statement row,
                     st.data()->Prepare(
                         "SELECT project,environment FROM claims WHERE id=?"));
    RETURN_IF_ERROR(row.Bind({id}));
    ASSIGN_OR_RETURN(bool found, row.Step());
    // The caller named a claim that does not exist: the database's text, as
    // invalid input.
    if (!found) return Error(store::kNoRows);
    scope.project = row.Text(0);
    scope.environment = row.Text(1);
  }
  // Loading re-checks revocation and every reference, so a claim whose messages were denied or
  // altered since filing cannot become active.
  ASSIGN_OR_RETURN(store::Item item, LoadClaim(st, scope, id));
  if (item.status != kClaimCandidate) return Error(kNotCandidate);
  return store::Transaction(*st.data(), [&](store::Database& tx) {
    return tx.Exec(
        "UPDATE claims SET status='active',verification=? WHERE id=? AND "
        "status='candidate'",
        {verification, id});
  });
}

Result<store::Item> LoadClaim(store::Store& st, const store::Scope& scope,
                              std::string_view id) {
  store::Item item;
  std::string dependencies;
  std::string supports;
  {
    ASSIGN_OR_RETURN(
        store::Statement row,
        st.data()->Prepare(
            "SELECT id,body,conditions,status,verification,dependencies,"
            "supports FROM claims WHERE id=? AND project=? AND environment=?"));
    RETURN_IF_ERROR(row.Bind({id, scope.project, scope.environment}));
    ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found) return store::Unavailable();
    item.id = row.Text(0);
    item.text = row.Text(1);
    item.conditions = row.Text(2);
    item.status = row.Text(3);
    item.verification = row.Text(4);
    dependencies = row.Text(5);
    supports = row.Text(6);
  }
  RETURN_IF_ERROR(st.Allowed(store::kDenyClaim, id));
  std::vector<store::Ref> refs;
  RETURN_IF_ERROR(
      json::Unmarshal(dependencies, item.dependencies, json::Mode::kLenient));
  RETURN_IF_ERROR(json::Unmarshal(supports, refs, json::Mode::kLenient));
  RETURN_IF_ERROR(ValidateRefs(st, scope, item.dependencies, refs));
  item.kind = kKindMemory;
  // An active claim gets kAuthorityReviewed; a candidate gets the text "candidate" as its
  // authority.
  item.authority =
      item.status == kClaimActive ? kAuthorityReviewed : kClaimCandidate;
  item.evidence = std::move(refs);
  return item;
}

}  // namespace vantorel::hub::query
