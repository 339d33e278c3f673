// `vantorel claim MESSAGE_ID --quote TEXT --text CLAIM`: a claim from a
// quote, without hand-copied hashes or offsets. The message is read through
// the administrator's "message_read", the quote's byte range is found in its
// body, and the claim is sent with the revision just read; `--confirm NOTE`
// confirms it in the same run. `vantorel claims` lists the candidates with
// the bytes each cites.

#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/catalogue.h"
#include "cmd/hub_reply.h"
#include "cmd/operator.h"
#include "common/json.h"
#include "hub/overview/overview.h"
#include "hub/query/claims.h"
#include "hub/store/catalogue.h"

namespace vantorel::cmd {
namespace {

using hub::overview::MessageView;

// The data of the replies to "claim" and "confirm"; only the new claim's id is read from it.
struct ClaimId {
  std::string id;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
  }
};

// The body of "message_read": the message id and the byte offset of the window wanted, 0 for the
// first and then each reply's `next_offset`.
struct MessageWindowBody {
  std::string id;
  int64_t offset = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("offset", self.offset);
  }
};

// The whole message: its windows read in turn until the last. Every window
// must carry the same hash (the body is write-once) and move forward.
Result<MessageView> ReadWholeMessage(const client::Client& hub, Cancel& cancel,
                                     const std::string& id) {
  MessageView whole;
  MessageWindowBody body{id, 0};
  while (true) {
    ASSIGN_OR_RETURN(
        HubReply<MessageView> reply,
        CallHub<MessageView>(hub, cancel, "message_read", json::Encode(body)));
    MessageView& part = reply.data;
    // The first window supplies the message's metadata and the hash that later windows are checked
    // against; its body is cleared because every window's body, this one included, is appended
    // below.
    if (body.offset == 0) {
      whole = part;
      whole.body.clear();
    } else if (part.hash != whole.hash) {
      return Error(kClaimMessageChanged);
    }
    whole.body += part.body;
    if (!part.next_offset) break;
    // The next offset must move past the current one and stay within the declared size, so a hub
    // that repeats or overshoots cannot keep the loop running; for example, offsets 0, 4096 and
    // 8192 for a size of 10000.
    if (*part.next_offset <= body.offset || *part.next_offset > whole.size) {
      return Error(kClaimMessageChanged);
    }
    body.offset = *part.next_offset;
  }
  // The joined windows must come to exactly the declared size, or a window was lost or changed
  // between reads.
  if (static_cast<int64_t>(whole.body.size()) != whole.size) {
    return Error(kClaimMessageChanged);
  }
  // Cleared so the result reads as one complete window with nothing left to fetch.
  whole.next_offset.reset();
  return whole;
}

// Sends `method` with the body `make(expected)` and the current revision;
// when the hub answers REVISION_CONFLICT, reads everything again with
// `reread` (which gives the new revision) and sends once more. A second
// conflict fails with the revision sent and the hub's current one.
template <class T, class Make, class Reread>
Result<HubReply<T>> SendWithRevision(const client::Client& hub, Cancel& cancel,
                                     std::string_view method,
                                     std::string expected, Make make,
                                     Reread reread) {
  // Attempt 0 uses the caller's revision and attempt 1 the reread one. Success or any error other
  // than a revision conflict returns at once, so at most two sends are made.
  for (int attempt = 0;; ++attempt) {
    Result<HubReply<T>> reply =
        CallHub<T>(hub, cancel, method, json::Encode(make(expected)));
    if (reply.ok() || reply.message() != hub::store::kRevisionConflict)
      return reply;
    if (attempt == 1) {
      // Fetched only to make the error text useful; if this fetch fails, its message stands in for
      // the revision.
      Result<std::string> now = CurrentRevision(hub, cancel);
      return Error(std::string(hub::store::kRevisionConflict) + ": " +
                   std::string(method) + " sent with revision " + expected +
                   ", but the hub's revision is now " +
                   (now.ok() ? *now : "unknown (" + now.message() + ")") +
                   kRevisionChangedTwice);
    }
    // A failed reread ends the loop with the reread's own error.
    ASSIGN_OR_RETURN(expected, reread());
  }
}

// Confirms candidate claim `id` with `note`, sent with `revision` first.
Status ConfirmClaim(const client::Client& hub, Cancel& cancel,
                    const std::string& id, const std::string& note,
                    const std::string& revision) {
  // `expected` starts empty; the lambda below sets it before each send.
  hub::query::ConfirmRequest confirm{id, "", note};
  ASSIGN_OR_RETURN(HubReply<ClaimId> confirmed,
                   SendWithRevision<ClaimId>(
                       hub, cancel, "confirm", revision,
                       [&](const std::string& expected) {
                         confirm.expected = expected;
                         return confirm;
                       },
                       [&] { return CurrentRevision(hub, cancel); }));
  std::cout << "Claim " << id << " confirmed (revision " << confirmed.revision
            << "); recall returns it from now on\n"
            << std::flush;
  return Status();
}

}  // namespace

Status ClaimCommand(const Invocation& invocation, Cancel& cancel) {
  if (invocation.args.size() != 1) return Error(kClaimOneMessage);
  const std::string& message_id = invocation.args[0];
  const std::string quote = invocation.Option("quote");
  const std::string text = invocation.Option("text");
  if (quote.empty() || text.empty()) return Error(kClaimQuoteAndText);
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));

  MessageView message;
  hub::query::ClaimInput claim;
  // The number of places the quote occurs in the body, counted by `read` and used only for the
  // printed notice.
  size_t occurrences = 0;
  // Reads the message, finds the quote and the revision to send.
  auto read = [&]() -> Result<std::string> {
    ASSIGN_OR_RETURN(message, ReadWholeMessage(hub, cancel, message_id));
    size_t start = message.body.find(quote);
    if (start == std::string::npos) {
      return Error(kClaimQuoteNotFound + message_id);
    }
    // Reset because `read` may run a second time after a conflict.
    occurrences = 0;
    // Each search restarts one byte after the last match, so overlapping matches count: "aa" in
    // "aaa" counts 2.
    for (size_t at = start; at != std::string::npos;
         at = message.body.find(quote, at + 1)) {
      ++occurrences;
    }
    claim.project = message.project;
    claim.environment = message.environment;
    claim.dependencies = {message.id};
    // The cited range is half-open and always the first occurrence: a 5-byte quote found at byte
    // 12 cites 12-17, bound to the hash read with it.
    claim.supports = {{message.id, message.hash, static_cast<int64_t>(start),
                       static_cast<int64_t>(start + quote.size())}};
    // The revision is read after the message, so it is at least as new as the body the range was
    // found in.
    return CurrentRevision(hub, cancel);
  };
  ASSIGN_OR_RETURN(std::string revision, read());
  // Set outside `read` because they do not depend on the message and stay the same across a
  // reread.
  claim.text = text;
  claim.conditions = invocation.Option("conditions", kClaimConditions);

  const hub::store::Ref& range = claim.supports[0];
  std::cout << "Quote found in message " << message.id << " ("
            << Printable(message.project) << "/"
            << Printable(message.environment) << ", " << message.role
            << ", line " << message.line << "), bytes " << range.start << "-"
            << range.end;
  if (occurrences > 1) {
    std::cout << " (it occurs " << occurrences << " times; the first is cited)";
  }
  std::cout << "\n" << std::flush;

  // On a conflict, `read` fetches the message again, so the range and hash sent always come from
  // the body read just before that send.
  ASSIGN_OR_RETURN(HubReply<ClaimId> filed,
                   SendWithRevision<ClaimId>(
                       hub, cancel, "claim", revision,
                       [&](const std::string& expected) {
                         claim.expected = expected;
                         return claim;
                       },
                       read));
  std::cout << "Claim " << filed.data.id << " filed as a candidate in "
            << Printable(claim.project) << "/" << Printable(claim.environment)
            << " (revision " << filed.revision << ")\n"
            << std::flush;
  if (!invocation.Given("confirm")) {
    std::cout << "Once checked, confirm it: vantorel confirm " << filed.data.id
              << " --note NOTE\n"
              << std::flush;
    return Status();
  }
  // The revision the hub returned after filing is passed on, so the confirm normally needs no
  // extra "health" call.
  return ConfirmClaim(hub, cancel, filed.data.id, invocation.Option("confirm"),
                      filed.revision);
}

Status ConfirmCommand(const Invocation& invocation, Cancel& cancel) {
  if (invocation.args.size() != 1) return Error(kConfirmOneClaim);
  // A confirm needs a non-empty note.
  if (invocation.Option("note").empty()) return Error(kConfirmNote);
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));
  // The revision is read just before confirming; a conflict on the first send leads to one more
  // read and one retry.
  ASSIGN_OR_RETURN(std::string revision, CurrentRevision(hub, cancel));
  return ConfirmClaim(hub, cancel, invocation.args[0],
                      invocation.Option("note"), revision);
}

Status ClaimsCommand(const Invocation& invocation, Cancel& cancel) {
  if (!invocation.args.empty()) return Error(kUnexpectedArguments);
  // Either option alone selects a single scope, and then both must be non-empty; without either,
  // every scope the overview lists is searched.
  const bool one_scope =
      invocation.Given("project") || invocation.Given("environment");
  if (one_scope && (invocation.Option("project").empty() ||
                    invocation.Option("environment").empty())) {
    return Error(kClaimsScope);
  }
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));

  std::vector<hub::overview::ScopeFilter> scopes;
  if (one_scope) {
    scopes.push_back(
        {invocation.Option("project"), invocation.Option("environment")});
  } else {
    ASSIGN_OR_RETURN(
        HubReply<hub::overview::OverviewView> overview,
        CallHub<hub::overview::OverviewView>(hub, cancel, "overview", "{}"));
    for (const auto& scope : overview.data.projects) {
      scopes.push_back({scope.project, scope.environment});
    }
  }
  const bool all = invocation.Given("all");
  size_t shown = 0;
  for (const auto& scope : scopes) {
    // With --all the status filter is the empty string; otherwise only candidate claims are
    // requested.
    hub::overview::ClaimFilter filter{scope.project, scope.environment,
                                      all ? "" : hub::query::kClaimCandidate};
    ASSIGN_OR_RETURN(HubReply<hub::overview::ClaimList> list,
                     CallHub<hub::overview::ClaimList>(
                         hub, cancel, "claims_list", json::Encode(filter)));
    for (const hub::overview::ClaimEntry& claim : list.data.claims) {
      // Counted across all scopes, so the closing message reflects the whole run.
      ++shown;
      std::cout << claim.id << "  " << claim.status << "  "
                << Printable(scope.project) << "/"
                << Printable(scope.environment) << "  filed "
                << claim.created_at << " UTC\n"
                << "  claim:      " << Printable(claim.text) << "\n"
                << "  conditions: " << Printable(claim.conditions) << "\n";
      // Printed only when the claim carries a non-empty verification note.
      if (!claim.verification.empty()) {
        std::cout << "  confirmed:  " << Printable(claim.verification) << "\n";
      }
      for (const hub::overview::Support& support : claim.supports) {
        std::cout << "  evidence:   message " << support.ref.id << " bytes "
                  << support.ref.start << "-" << support.ref.end << ": "
                  << "\"" << Printable(support.excerpt)
                  << (support.excerpt_cut ? "\" ..." : "\"") << "\n";
      }
      std::cout << "\n";
    }
    // Each scope's `gaps` entries are printed as notes after its claims.
    for (const std::string& gap : list.data.gaps) {
      std::cout << "note (" << Printable(scope.project) << "/"
                << Printable(scope.environment) << "): " << gap << "\n";
    }
  }
  if (shown == 0) {
    std::cout << (all ? "No claims.\n" : "No candidate claims.\n");
  } else if (!all) {
    std::cout << "Confirm one once checked: vantorel confirm CLAIM_ID --note "
                 "NOTE\n";
  }
  std::cout << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
