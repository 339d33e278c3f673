#ifndef VANTOREL_HUB_OVERVIEW_OVERVIEW_H_
#define VANTOREL_HUB_OVERVIEW_OVERVIEW_H_

// The administrator's view of the hub: what is registered, imported, claimed,
// granted and withdrawn, read without a consumer token. Every listing is
// bounded by a window of its own and newest first, and says so with a gap
// text when the window cut it off. Revoked content stays out of every
// listing (only its count and its denial are shown), and no listing ever
// holds a token: grants are shown by their identifier, the token's hash.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/overview/catalogue.h"
#include "hub/store/records.h"
#include "hub/store/store.h"

namespace vantorel::hub::overview {

// Claims of one scope by status; a revoked claim counts only as revoked.
struct ClaimCounts {
  int64_t candidate = 0;
  int64_t active = 0;
  int64_t revoked = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("candidate", self.candidate);
    v("active", self.active);
    v("revoked", self.revoked);
  }
};

// Grants of one scope: the live ones by consumer name, and how many were
// revoked.
struct GrantCounts {
  std::map<std::string, int64_t> live;
  int64_t revoked = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("live", self.live);
    v("revoked", self.revoked);
  }
};

// One registered project and environment with what it holds. Sources and
// messages count what a consumer of the scope can read (sources of a revoked
// session or revoked sources are left out; messages of readable sources are
// counted whole).
struct ScopeSummary {
  std::string project;
  std::string environment;
  std::string root;
  std::string approval;  // the registration's approval note
  int64_t sessions = 0;
  int64_t sources = 0;
  int64_t messages = 0;
  // "YYYY-MM-DD HH:MM:SS" UTC of the newest readable source's first import;
  // empty when there is none.
  std::string last_import;
  ClaimCounts claims;
  GrantCounts grants;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("root", self.root);
    v("approval", self.approval);
    v("sessions", self.sessions);
    v("sources", self.sources);
    v("messages", self.messages);
    v("last_import", self.last_import);
    v("claims", self.claims);
    v("grants", self.grants);
  }
};

// The recall index as it is now.
struct IndexState {
  std::string state;         // kIndexOff, or how the attached index began
  int64_t covered = 0;       // messages up to this row are in the index
  int64_t newest = 0;        // the newest stored message's row
  int64_t segments = 0;      // segment files in use
  int64_t memory_bytes = 0;  // rows held in memory, not yet in a segment
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("state", self.state);
    v("covered", self.covered);
    v("newest", self.newest);
    v("segments", self.segments);
    v("memory_bytes", self.memory_bytes);
  }
};

// The newest backup of the state directory: its directory and when its
// manifest was written; both empty when there is none.
struct BackupNote {
  std::string backup;
  std::string written_at;  // "YYYY-MM-DD HH:MM:SS" UTC
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("backup", self.backup);
    v("written_at", self.written_at);
  }
};

// The reply of "overview".
struct OverviewView {
  std::vector<ScopeSummary> projects;  // newest registration first
  IndexState recall_index;
  BackupNote last_backup;  // filled in by the caller that may read backups
  std::vector<std::string> gaps;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("projects", self.projects);
    v("recall_index", self.recall_index);
    v("last_backup", self.last_backup);
    v("gaps", self.gaps);
  }
};

// The body of "sources_list".
struct ScopeFilter {
  std::string project;
  std::string environment;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
  }
};

struct SourceEntry {
  std::string id;
  std::string session;
  std::string generation;
  int64_t lines = 0;     // of the most recent import
  int64_t messages = 0;  // stored for this source
  std::string snapshot_hash;
  std::string imported_at;  // first import, UTC
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("session", self.session);
    v("generation", self.generation);
    v("lines", self.lines);
    v("messages", self.messages);
    v("snapshot_hash", self.snapshot_hash);
    v("imported_at", self.imported_at);
  }
};

struct SourceList {
  std::vector<SourceEntry> sources;
  std::vector<std::string> gaps;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("sources", self.sources);
    v("gaps", self.gaps);
  }
};

// The body of "claims_list": one scope, and "candidate", "active" or empty
// for both.
struct ClaimFilter {
  std::string project;
  std::string environment;
  std::string status;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("status", self.status, json::kOmitEmpty);
  }
};

// One support of a claim with the start of the bytes it cites.
struct Support {
  store::Ref ref;
  std::string excerpt;       // the cited bytes, at most kExcerptBytes
  bool excerpt_cut = false;  // whether the excerpt stops before `end`
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Embed(self.ref);
    v("excerpt", self.excerpt);
    v("excerpt_cut", self.excerpt_cut);
  }
};

struct ClaimEntry {
  std::string id;
  std::string status;  // "candidate" or "active"
  std::string text;
  std::string conditions;
  std::string verification;  // the confirmation's note; empty for candidates
  std::string created_at;
  std::string replaces;
  std::vector<std::string> dependencies;
  std::vector<Support> supports;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("status", self.status);
    v("text", self.text);
    v("conditions", self.conditions);
    v("verification", self.verification);
    v("created_at", self.created_at);
    v("replaces", self.replaces);
    v("dependencies", self.dependencies);
    v("supports", self.supports);
  }
};

struct ClaimList {
  std::vector<ClaimEntry> claims;
  std::vector<std::string> gaps;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("claims", self.claims);
    v("gaps", self.gaps);
  }
};

// The body of "grants_list": both empty for every scope.
struct GrantFilter {
  std::string project;
  std::string environment;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project, json::kOmitEmpty);
    v("environment", self.environment, json::kOmitEmpty);
  }
};

// One grant. The policy keeps no time of issue; a revoked grant has the
// time and reason of its revocation.
struct GrantEntry {
  std::string id;  // the grant identifier (the hash of its token)
  std::string project;
  std::string environment;
  std::string consumer;
  std::string approval;
  std::string state;  // kGrantLive or kGrantRevoked
  std::string revoked_at;
  std::string reason;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("project", self.project);
    v("environment", self.environment);
    v("consumer", self.consumer);
    v("approval", self.approval);
    v("state", self.state);
    v("revoked_at", self.revoked_at);
    v("reason", self.reason);
  }
};

struct GrantList {
  std::vector<GrantEntry> grants;
  std::vector<std::string> gaps;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("grants", self.grants);
    v("gaps", self.gaps);
  }
};

struct DenialEntry {
  std::string kind;
  std::string id;
  std::string reason;
  std::string created_at;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("kind", self.kind);
    v("id", self.id);
    v("reason", self.reason);
    v("created_at", self.created_at);
  }
};

struct DenialList {
  std::vector<DenialEntry> denials;
  std::vector<std::string> gaps;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("denials", self.denials);
    v("gaps", self.gaps);
  }
};

// The body of "message_read".
struct MessageRequest {
  std::string id;
  int64_t offset = 0;  // bytes
  int64_t limit = 0;   // bytes; 0 means kMaxMessageWindow
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("offset", self.offset);
    v("limit", self.limit);
  }
};

// One message with where it was imported, and a window of its body.
struct MessageView {
  std::string id;
  std::string project;
  std::string environment;
  std::string session;
  std::string generation;
  std::string source;
  int64_t line = 0;
  std::string role;
  std::string occurred_at;
  std::string hash;  // of the whole body
  int64_t size = 0;  // of the whole body, in bytes
  int64_t offset = 0;
  std::string body;                    // bytes offset .. offset+size of it
  std::optional<int64_t> next_offset;  // null when the window reaches the end
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("project", self.project);
    v("environment", self.environment);
    v("session", self.session);
    v("generation", self.generation);
    v("source", self.source);
    v("line", self.line);
    v("role", self.role);
    v("occurred_at", self.occurred_at);
    v("hash", self.hash);
    v("size", self.size);
    v("offset", self.offset);
    v("body", self.body);
    v("next_offset", self.next_offset);
  }
};

// Every registered project and environment (newest registration first, at
// most kProjectWindow) with its counts, and the recall index's state.
// Errors: the database's.
Result<OverviewView> Overview(store::Store& store);

// The readable sources of one scope, newest first import first, at most
// kSourceWindow. Errors: kScopeRequired; the database's.
Result<SourceList> ListSources(store::Store& store, const ScopeFilter& in);

// The readable claims of one scope (those `LoadClaim` loads), newest first,
// at most kClaimWindow, each support with an excerpt of the bytes it cites.
// Errors: kScopeRequired; kBadClaimStatus; those of `LoadClaim` other than
// "UNAVAILABLE" (a claim that answers it is left out); the database's.
Result<ClaimList> ListClaims(store::Store& store, const ClaimFilter& in);

// The grants of one scope, or of all with an empty filter, newest first, at
// most kGrantWindow. Errors: the database's.
Result<GrantList> ListGrants(store::Store& store, const GrantFilter& in);

// Every denial, newest first, at most kDenialWindow. Errors: the database's.
Result<DenialList> ListDenials(store::Store& store);

// A window of message `in.id` in whichever scope it was imported, checked as
// `LoadMessage` checks it (its errors: "UNAVAILABLE" for an unknown or
// revoked message, "EVIDENCE_CORRUPT"), then kBadMessageWindow and
// "INVALID_UTF8_OFFSET" (offset negative, past the body or inside a
// character). The window never ends inside a character.
Result<MessageView> ReadMessage(store::Store& store, const MessageRequest& in);

}  // namespace vantorel::hub::overview

#endif  // VANTOREL_HUB_OVERVIEW_OVERVIEW_H_
