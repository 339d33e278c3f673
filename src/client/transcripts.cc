/*
 * Imports transcript files into the hub, one file at a time. ListTranscripts gathers the *.jsonl
 * files under a path. EachLine is the shared bounded line reader behind TranscriptSession,
 * TranscriptDirectories and ExplainOwnership. ImportTranscripts sends one "import" body per file
 * through the caller's ImportCall and retries under labels NAME, NAME~2 and so on while the hub
 * reports a source conflict, up to kMaxGenerations. Each file's outcome is written as a progress
 * line and counted in ImportTotals. Errors matched by StopsTheRun end the whole run; any other
 * error refuses only the current file.
 */
#include "client/transcripts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "client/client.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"
#include "protocol/catalogue.h"
#include "protocol/records.h"

namespace vantorel::client {
namespace {

// The name must be longer than the suffix, so a file named just ".jsonl" is not a transcript.
constexpr std::string_view kTranscriptSuffix = ".jsonl";

// The members of a transcript record that the import looks at.
struct TranscriptRecord {
  std::string type;
  std::string session;
  std::string cwd;
  // Hands each JSON member name and its field to the visitor `v`, so "sessionId" lands in
  // `session`. Under lenient decoding, members that are absent leave their fields empty.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("type", self.type);
    v("sessionId", self.session);
    v("cwd", self.cwd);
  }
};

// The reply to "import", of which the counts are reported.
using ImportReply = protocol::Envelope<protocol::ImportResult>;

bool IsUserOrAssistant(const TranscriptRecord& record) {
  return record.type == "user" || record.type == "assistant";
}

// Errors after which no other file can fare better.
bool StopsTheRun(const std::string& error) {
  // Three errors are matched whole, the unauthorized text anywhere in the message, and
  // kHubReturned as a prefix. ImportTranscripts returns these as the run's error instead of
  // refusing just one file.
  return error == kHubUnavailable || error == kInvalidHubResponse ||
         error == protocol::kNotRegistered ||
         error.find(protocol::kUnauthorized) != std::string::npos ||
         error.starts_with(kHubReturned);
}

// Reads `path` line by line; `visit` gets each line and its number and
// returns false to stop. Only a regular file of at most kMaxTranscriptBytes
// is read, opened without following a link or waiting on a FIFO.
template <class Visit>
Status EachLine(const std::string& path, Visit visit) {
  struct stat st;
  ASSIGN_OR_RETURN(
      files::Fd fd,
      files::OpenRegular(path, O_RDONLY, 0, kTranscriptNotRegular, &st));
  // The stat size rejects an oversized file before any read. `total` below also catches a file
  // that grows while it is being read.
  if (st.st_size > kMaxTranscriptBytes) return Error(kTranscriptNotRegular);
  std::string pending;
  // Reads come in 64 KiB chunks. `pending` carries a partial line across reads, so a line split
  // over two reads is still visited once.
  std::vector<char> buf(64 * 1024);
  int64_t number = 0;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("read", path, errno);
    }
    if (n == 0) break;
    total += n;
    // It grew past the limit while being read.
    if (total > kMaxTranscriptBytes) return Error(kTranscriptNotRegular);
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // Lines are numbered from 1, without their line feed. For example, the chunks "a\nb" and
      // "c\n" visit "a" as 1 and "bc" as 2.
      if (!visit(pending.substr(start, end - start), ++number)) {
        return Status();
      }
    }
    // Drops the visited lines and keeps only the unfinished tail for the next read.
    pending.erase(0, start);
  }
  // A last line with no line feed is still visited. Its return value does not matter because
  // nothing follows it.
  if (!pending.empty()) visit(pending, ++number);
  return Status();
}

// `name` as the progress lines show it: as it is, or quoted and escaped when
// it holds a line feed, another control character or bytes that are not
// UTF-8.
std::string DisplayName(const std::string& name) {
  std::string quoted = json::QuoteForMessage(name);
  // QuoteForMessage adds only the two quote marks when nothing needed escaping. For example,
  // "a.jsonl" (7 bytes) quotes to 9 bytes, so the bare name is shown.
  if (quoted.size() == name.size() + 2) return name;
  return quoted;
}

// Pads the index to the width of the total, so the lines align: counter(3, 120) gives "[  3/120]".
std::string counter(int index, int total) {
  std::string of = std::to_string(total);
  std::string at = std::to_string(index);
  return "[" + std::string(of.size() - at.size(), ' ') + at + "/" + of + "]";
}

}  // namespace

Result<std::vector<std::string>> ListTranscripts(
    const std::string& path, std::vector<Status>* unreadable) {
  ASSIGN_OR_RETURN(struct stat info, files::Stat(path));
  // A path that is not a folder is returned as the only transcript, whatever its suffix.
  if (!S_ISDIR(info.st_mode)) return std::vector<std::string>{path};

  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::vector<Status> skipped;
  // Folders still to list; links to folders are not followed.
  std::vector<fs::path> folders = {fs::path(path)};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status reports a link as a link, so links to folders or files fail both checks
      // below and are passed over.
      const fs::file_status type = it->symlink_status(type_ec);
      // An entry whose type cannot be read is skipped without any report.
      if (type_ec) continue;
      if (fs::is_directory(type)) {
        folders.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(type)) continue;
      std::string name = it->path().filename().string();
      if (name.size() > kTranscriptSuffix.size() &&
          name.ends_with(kTranscriptSuffix)) {
        found.push_back(it->path().string());
      }
    }
    // `ec` is set by a failed open or a failed increment. Files already found in that folder stay
    // in the list.
    if (!ec) continue;
    Status error = files::PosixError("readdir", folder.string(), ec.value());
    // Failing to list the root itself is fatal. Unreadable subfolders are only collected.
    if (folder == fs::path(path)) return error;
    skipped.push_back(std::move(error));
  }
  // Sorting by message makes both the unreadable lines and the error returned below deterministic.
  std::sort(skipped.begin(), skipped.end(),
            [](const Status& a, const Status& b) {
              return a.message() < b.message();
            });
  if (found.empty()) {
    if (!skipped.empty()) return skipped.front();
    return Error(kNoTranscripts + path);
  }
  // `unreadable` is filled only when at least one transcript was found.
  if (unreadable != nullptr) *unreadable = std::move(skipped);
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::string> TranscriptSession(const std::string& path) {
  std::string session;
  // The first user or assistant record with a non-empty sessionId decides the session, and reading
  // stops there. The result is empty when no record qualifies.
  RETURN_IF_ERROR(EachLine(path, [&](const std::string& line, int64_t) {
    TranscriptRecord record;
    if (!json::Unmarshal(line, record, json::Mode::kLenient).ok()) return true;
    if (!IsUserOrAssistant(record) || record.session.empty()) return true;
    session = record.session;
    return false;
  }));
  return session;
}

Result<std::vector<std::string>> TranscriptDirectories(
    const std::string& path) {
  std::vector<std::string> directories;
  RETURN_IF_ERROR(EachLine(path, [&](const std::string& line, int64_t) {
    TranscriptRecord record;
    if (!json::Unmarshal(line, record, json::Mode::kLenient).ok()) return true;
    if (!IsUserOrAssistant(record) || record.cwd.empty()) return true;
    // A linear search keeps the directories in order of first appearance.
    if (std::find(directories.begin(), directories.end(), record.cwd) ==
        directories.end()) {
      directories.push_back(record.cwd);
    }
    return true;
  }));
  return directories;
}

std::string ExplainOwnership(const std::string& path, int64_t line,
                             const std::string& session) {
  TranscriptRecord record;
  bool found = false;
  Status read = EachLine(path, [&](const std::string& text, int64_t number) {
    // Lines before `line` are passed over. That line is decoded and reading stops; a file with
    // fewer lines leaves `found` false.
    if (number < line) return true;
    found = json::Unmarshal(text, record, json::Mode::kLenient).ok();
    return false;
  });
  if (!read.ok() || !found) return "the line cannot be read here";
  // The sessionId is compared first, so the cwd is blamed only when the sessions match.
  if (record.session != session) {
    return "its sessionId " + json::Quote(record.session) +
           " is not the file's session " + json::Quote(session);
  }
  if (record.cwd.empty()) return "it has no cwd";
  return "its cwd " + json::Quote(record.cwd) +
         " is not the project's root directory";
}

std::string GenerationLabel(const std::string& path, int attempt) {
  std::string name = std::filesystem::path(path).filename().string();
  // With the suffix stripped, "a.jsonl" gives "a" on attempt 1 and "a~3" on attempt 3.
  if (name.size() > kTranscriptSuffix.size() &&
      name.ends_with(kTranscriptSuffix)) {
    name.resize(name.size() - kTranscriptSuffix.size());
  }
  if (attempt > 1) name += "~" + std::to_string(attempt);
  return name;
}

Result<ImportTotals> ImportTranscripts(const ImportPlan& plan,
                                       const ImportCall& call, Cancel& cancel,
                                       std::ostream& out) {
  if (plan.project.empty() || plan.environment.empty() || plan.path.empty() ||
      plan.approval.empty()) {
    return Error(kPlanIncomplete);
  }
  // The path is made absolute here so that the hub and the progress lines name the same file.
  ASSIGN_OR_RETURN(std::string root, files::Absolute(plan.path));
  std::vector<Status> unreadable;
  ASSIGN_OR_RETURN(std::vector<std::string> transcripts,
                   ListTranscripts(root, &unreadable));
  // Files of a folder are named relative to it, a single file in full.
  const bool folder = transcripts.size() != 1 || transcripts[0] != root;
  // The prefix length skips the separator: root "/t" and path "/t/a/b.jsonl" show as "a/b.jsonl".
  const size_t folder_prefix =
      root.ends_with('/') ? root.size() : root.size() + 1;
  out << "Importing " << transcripts.size() << " transcript file"
      << (transcripts.size() == 1 ? "" : "s") << " from " << root << " into "
      << plan.project << "/" << plan.environment << "\n";
  for (const Status& unlisted : unreadable) {
    out << kUnreadableFolder << DisplayName(unlisted.message()) << "\n";
  }
  out << std::flush;

  ImportTotals totals;
  totals.files = static_cast<int>(transcripts.size());
  totals.unreadable_folders = static_cast<int>(unreadable.size());
  for (size_t i = 0; i < transcripts.size(); ++i) {
    // Cancellation is checked before each file. A file in progress finishes or fails on its own.
    if (cancel.fired()) return Error(kImportInterrupted);
    const std::string& path = transcripts[i];
    const std::string name =
        DisplayName(folder ? path.substr(folder_prefix) : path);
    const std::string prefix =
        counter(static_cast<int>(i) + 1, totals.files) + " ";
    // Outcome words padded to one column: imported, appended, unchanged,
    // skipped, refused.
    auto report = [&](std::string_view outcome, const std::string& details) {
      // The outcome words are padded to 11 columns. The longest word is 9 characters, so the
      // padding count never goes negative.
      out << prefix << outcome << std::string(11 - outcome.size(), ' ') << name
          << ": " << details << "\n"
          << std::flush;
    };

    // JSON would carry such a path with replacement characters, which name
    // no file.
    if (!unicode::ValidUtf8(path)) {
      ++totals.refused;
      report("refused", kPathNotUtf8);
      continue;
    }
    // A file that cannot be read is refused on its own; the run goes on.
    Result<std::string> session = TranscriptSession(path);
    if (!session.ok()) {
      ++totals.refused;
      report("refused", session.message());
      continue;
    }
    if (session->empty()) {
      ++totals.skipped;
      report("skipped", "no user or assistant record names a sessionId");
      continue;
    }

    protocol::Import body{plan.project, plan.environment, path, *session,
                          "",           plan.approval};
    std::string first_conflict;
    for (int attempt = 1;; ++attempt) {
      body.generation = GenerationLabel(path, attempt);
      Result<std::string> reply = call(json::Encode(body));
      if (!reply.ok()) {
        const std::string& error = reply.message();
        // Cancellation is checked before the error is classified, so a call cut short by cancel
        // reports kImportInterrupted instead of its own error.
        if (cancel.fired()) return Error(kImportInterrupted);
        if (StopsTheRun(error)) return reply.status();
        // On a source conflict the next generation label is tried. The first conflict is kept to
        // explain a new source if a later attempt succeeds.
        if (error.starts_with(protocol::kSourceConflict)) {
          if (first_conflict.empty()) first_conflict = error;
          if (attempt < kMaxGenerations) continue;
          ++totals.refused;
          report("refused", error + " (" + std::to_string(attempt) +
                                " generations tried)");
          break;
        }
        if (error == protocol::kNothingVisible) {
          ++totals.skipped;
          report("skipped", error);
          break;
        }
        std::string details = error;
        // The reply carries the line only in its text, whose form the
        // protocol defines.
        if (std::optional<int64_t> line =
                protocol::LineOf(error, protocol::kOwnershipMismatch)) {
          details += ": " + ExplainOwnership(path, *line, *session);
        }
        ++totals.refused;
        report("refused", details);
        break;
      }

      ImportReply result;
      // A success reply that cannot be decoded ends the whole run.
      if (!json::Unmarshal(*reply, result, json::Mode::kLenient).ok()) {
        return Error(kInvalidHubResponse);
      }
      const protocol::ImportResult& data = result.data;
      totals.new_messages += data.accepted;
      const std::string where = "generation " + json::Quote(body.generation);
      // accepted 0 means unchanged, replayed 0 means a new source, and both non-zero means
      // appended. For example, accepted 5 with replayed 10 counts as appended.
      if (data.accepted == 0) {
        ++totals.unchanged;
        report("unchanged", std::to_string(data.replayed) +
                                " messages already stored (" + where + ")");
      } else if (data.replayed == 0) {
        ++totals.imported;
        std::string details = std::to_string(data.accepted) + " messages, " +
                              std::to_string(data.skipped) +
                              " records or parts skipped (session " +
                              json::Quote(*session) + ", " + where + ")";
        if (!first_conflict.empty()) {
          details +=
              "; a new generation, as the file no longer continues "
              "the earlier one (" +
              first_conflict + ")";
        }
        report("imported", details);
      } else {
        ++totals.appended;
        report("appended", std::to_string(data.accepted) + " new messages, " +
                               std::to_string(data.replayed) +
                               " already stored (" + where + ")");
      }
      break;
    }
  }

  out << totals.files << " file" << (totals.files == 1 ? "" : "s") << ": "
      << totals.imported << " imported, " << totals.appended << " appended, "
      << totals.unchanged << " unchanged, " << totals.skipped << " skipped, "
      << totals.refused << " refused; " << totals.new_messages
      << " new messages";
  if (totals.unreadable_folders > 0) {
    out << kFoldersUnreadable << totals.unreadable_folders;
  }
  out << "\n";
  // Each file imported, appended or unchanged is a source of the scope, so
  // the scope holds at least that many.
  const int sources = totals.imported + totals.appended + totals.unchanged;
  // Only this run's files are counted, so the scope may hold more sources than `sources` without
  // the warning appearing.
  if (sources > kManySources) {
    out << kManySourcesStart << plan.project << "/" << plan.environment
        << kManySourcesMiddle << sources << kManySourcesEnd << "\n";
  }
  out << std::flush;
  return totals;
}

}  // namespace vantorel::client
