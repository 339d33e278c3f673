/*
 * Validates and writes project registrations and consumer grants into the policy database, and
 * resolves a bearer token back to the scope of its grant. Register and IssueToken check their
 * inputs and then write one row through Transaction, which also raises the policy revision in the
 * same commit. A token is a random ID whose Hash becomes the grant's id, so only the hash is
 * stored, and Authenticate finds the grant by hashing the token it is shown. Authenticate consults
 * the token denial before reading the grant and turns every read failure into Unauthorized.
 */
#include "hub/store/policy.h"

#include <sys/stat.h>

#include "common/files.h"
#include "common/unicode.h"
#include "hub/store/catalogue.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::store {

namespace {

constexpr char kInsertProject[] = "INSERT INTO projects VALUES(?,?,?,?)";
constexpr char kCountProjects[] =
    "SELECT count(*) FROM projects WHERE project=? AND environment=?";
constexpr char kInsertGrant[] = "INSERT INTO grants VALUES(?,?,?,?,?)";
constexpr char kGrantScope[] =
    "SELECT project,environment,consumer FROM grants WHERE id=?";

// White space is judged by unicode::TrimSpace, so a project given as "  " counts as missing and
// Register returns kRegisterRequired.
bool Blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

}  // namespace

Status Register(Store& store, std::string_view project,
                std::string_view environment, std::string_view root,
                std::string_view approval) {
  if (Blank(project) || Blank(environment) || Blank(approval)) {
    return Error(kRegisterRequired);
  }
  // Links are resolved before the path is made absolute, and the stat is of the resolved path, so
  // a root that is a link to a directory passes and the stored root names the target.
  ASSIGN_OR_RETURN(std::string resolved, files::EvalSymlinks(root));
  ASSIGN_OR_RETURN(std::string absolute, files::Absolute(resolved));
  ASSIGN_OR_RETURN(struct stat st, files::Stat(absolute));
  if (!S_ISDIR(st.st_mode)) return Error(kRootNotDirectory);
  // The insert and the revision bump share one transaction; a pair already registered fails the
  // insert, the guard rolls back, and the revision stays as it was.
  return Transaction(*store.policy(), [&](Database& tx) {
    return tx.Exec(kInsertProject, {project, environment, absolute, approval});
  });
}

Result<protocol::GrantReply> IssueToken(Store& store, std::string_view project,
                                        std::string_view environment,
                                        std::string_view consumer,
                                        std::string_view approval) {
  if (consumer.empty() || approval.empty()) return Error(kGrantRequired);
  ASSIGN_OR_RETURN(int64_t count, store.policy()->QueryInt(
                                      kCountProjects, {project, environment}));
  // Both columns are matched as exact text; zero rows means the pair was never registered.
  if (count != 1) return Error(kUnknownScope);
  const std::string token = ID();
  // The grant is filed under SHA-256 of the 48-character token; the token goes back to the caller
  // but is not written to the database.
  const std::string id = Hash(token);
  RETURN_IF_ERROR(Transaction(*store.policy(), [&](Database& tx) {
    return tx.Exec(kInsertGrant,
                   {id, project, environment, consumer, approval});
  }));
  return protocol::GrantReply{.id = id, .token = token};
}

Result<Scope> Authenticate(Store& store, std::string_view token) {
  const std::string id = Hash(token);
  // Revoking a token records its grant id, the same Hash, so a denied token stops here with
  // Unavailable before the grant is read.
  RETURN_IF_ERROR(store.Allowed(kDenyToken, id));
  // Every failure to read the grant looks the same to the caller.
  auto stmt = store.policy()->Cached(kGrantScope);
  // The cached statement is shared across calls; a failed Step resets it itself, and a Step with
  // no row has ended its run.
  if (!stmt.ok()) return Unauthorized();
  Statement& grant = **stmt;
  if (!grant.Bind({id}).ok()) return Unauthorized();
  Result<bool> row = grant.Step();
  if (!row.ok() || !*row) return Unauthorized();
  // The texts are copied out before Reset ends the run and releases its read lock.
  Scope scope{grant.Text(0), grant.Text(1), grant.Text(2)};
  grant.Reset();
  return scope;
}

}  // namespace vantorel::hub::store
