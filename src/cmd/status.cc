// `vantorel status`: the hub at a glance for the operator, one row per
// project and environment; `--json` prints the hub's "overview" reply as it
// came, for scripts.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/catalogue.h"
#include "cmd/hub_reply.h"
#include "cmd/operator.h"
#include "hub/overview/overview.h"

namespace vantorel::cmd {
namespace {

// Characters shown, counting each UTF-8 sequence once.
size_t Width(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); e.g. "é" (0xC3 0xA9)
  // counts once, so columns line up for non-ASCII names.
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Joins live grants with ", ", adding " xN" when a consumer holds several. The cell is "-" when
// there are none, and the revoked count is appended; e.g. agent with 2 and ci with 1, plus 3
// revoked, gives "agent x2, ci (3 revoked)".
std::string LiveGrants(const hub::overview::GrantCounts& grants) {
  std::string cell;
  for (const auto& [consumer, count] : grants.live) {
    if (!cell.empty()) cell += ", ";
    cell += Printable(consumer);
    if (count > 1) cell += " x" + std::to_string(count);
  }
  if (cell.empty()) cell = "-";
  if (grants.revoked > 0) {
    cell += " (" + std::to_string(grants.revoked) + " revoked)";
  }
  return cell;
}

// Columns padded to their widest cell, two spaces apart; the last one is not
// padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows,
                std::ostream& out) {
  // widths grows to the longest row, so rows of unequal length still get a width for every column
  // they have.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    out << line << "\n";
  }
}

// A disabled index prints only its state; otherwise the line adds segments and coverage. e.g.
// covered 90 of newest 100 appends "(10 still to index; ...)".
std::string IndexLine(const hub::overview::IndexState& index) {
  std::string line = "Recall index: " + index.state;
  if (index.state == hub::overview::kIndexOff) return line;
  line += ", " + std::to_string(index.segments) + " segment files, covers " +
          std::to_string(index.covered) + " of " +
          std::to_string(index.newest) + " message rows";
  // The difference is printed only while covered is below newest.
  if (index.covered < index.newest) {
    line += " (" + std::to_string(index.newest - index.covered) +
            " still to index; searches read them from the database)";
  }
  return line;
}

}  // namespace

Status StatusCommand(const Invocation& invocation, Cancel& cancel) {
  // Status takes no plain arguments; everything it needs comes from flags and the --json switch.
  if (!invocation.args.empty()) return Error(kUnexpectedArguments);
  ASSIGN_OR_RETURN(
      client::Client hub,
      client::New(invocation.flags.endpoint, invocation.flags.token_file));
  // --json prints the overview reply unchanged, without decoding it, adding a newline only when
  // the text lacks one.
  if (invocation.Given("json")) {
    ASSIGN_OR_RETURN(std::string text, hub.Call(cancel, "overview", "{}"));
    std::cout << text << std::flush;
    if (!text.ends_with('\n')) std::cout << "\n" << std::flush;
    return Status();
  }
  // Otherwise the same call is decoded into an OverviewView, and the reply's revision heads the
  // report.
  ASSIGN_OR_RETURN(
      HubReply<hub::overview::OverviewView> reply,
      CallHub<hub::overview::OverviewView>(hub, cancel, "overview", "{}"));
  const hub::overview::OverviewView& view = reply.data;

  std::cout << "Hub " << hub.endpoint() << ", revision " << reply.revision
            << "\n";
  // An empty backup name means none was recorded; the written time is shown only when the hub gave
  // one.
  if (view.last_backup.backup.empty()) {
    std::cout << "Last backup: none (take one with: vantorel request "
                 "--method backup)\n";
  } else {
    std::cout << "Last backup: " << Printable(view.last_backup.backup);
    if (!view.last_backup.written_at.empty()) {
      std::cout << " (written " << view.last_backup.written_at << " UTC)";
    }
    std::cout << "\n";
  }
  std::cout << IndexLine(view.recall_index) << "\n\n";

  if (view.projects.empty()) {
    std::cout << "No project registered yet (vantorel add FOLDER registers "
                 "one).\n"
              << std::flush;
    return Status();
  }
  // The header row is measured with the data rows, so each column is at least as wide as its
  // heading.
  std::vector<std::vector<std::string>> rows = {
      {"PROJECT", "ENVIRONMENT", "SESSIONS", "MESSAGES", "LAST IMPORT (UTC)",
       "CLAIMS C/A/R", "LIVE GRANTS"}};
  for (const hub::overview::ScopeSummary& scope : view.projects) {
    rows.push_back({Printable(scope.project), Printable(scope.environment),
                    std::to_string(scope.sessions),
                    std::to_string(scope.messages),
                    scope.last_import.empty() ? "-" : scope.last_import,
                    std::to_string(scope.claims.candidate) + "/" +
                        std::to_string(scope.claims.active) + "/" +
                        std::to_string(scope.claims.revoked),
                    LiveGrants(scope.grants)});
  }
  PrintTable(rows, std::cout);
  std::cout << "(claims: candidate/active/revoked; sessions and messages of "
               "readable sources)\n";
  // Each gap the hub reports follows the table as its own "note:" line.
  for (const std::string& gap : view.gaps) std::cout << "note: " << gap << "\n";
  std::cout << std::flush;
  return Status();
}

}  // namespace vantorel::cmd
