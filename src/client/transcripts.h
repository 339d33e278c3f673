#ifndef VANTOREL_CLIENT_TRANSCRIPTS_H_
#define VANTOREL_CLIENT_TRANSCRIPTS_H_

// Importing a transcript file or a whole folder of them from the operator's
// side: one hub "import" call per file, with the file's own session, a path
// made absolute here (the hub would resolve a relative one against its own
// working directory), and a generation chosen so that a grown file is
// appended to its source while a rotated or rewritten one gets a new source.
// Nothing is remembered between runs: the generation of a file follows from
// its name, and the hub's answer tells whether the file grew, stayed the same
// or was rotated, so running it again on the same folder is safe.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/status.h"
#include "protocol/catalogue.h"

namespace vantorel::client {

// What the operator asks for: the JSON on --input of `vantorel import`.
struct ImportPlan {
  std::string project;
  std::string environment;
  std::string path;  // a transcript file, or a folder searched for *.jsonl
  std::string approval;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("path", self.path);
    v("approval", self.approval);
  }
};

inline constexpr char kPlanIncomplete[] =
    "import plan needs \"project\", \"environment\", \"path\" and \"approval\"";
inline constexpr char kNoTranscripts[] = "no transcript files (*.jsonl) in ";
inline constexpr char kImportInterrupted[] = "import interrupted";
// The hub's own limit on a snapshot, checked here too so that nothing else
// (a FIFO, a device, a giant) is ever read or sent.
inline constexpr int64_t kMaxTranscriptBytes = protocol::kMaxSnapshotBytes;
inline constexpr auto& kTranscriptNotRegular = protocol::kSnapshotNotRegular;
// A file whose path is not UTF-8 cannot be named to the hub in JSON.
inline constexpr char kPathNotUtf8[] =
    "its path is not valid UTF-8 and cannot be sent to the hub; rename it to "
    "import it";
// The line of a subfolder that cannot be listed, before its error.
inline constexpr char kUnreadableFolder[] = "unreadable folder, not imported: ";
// Followed by the count of unreadable folders, in the totals line.
inline constexpr char kFoldersUnreadable[] = "; unreadable folders: ";
// The hub lists at most this many readable sources of a scope
// (sessions_list, dashboard); past kManySources the import warns.
inline constexpr int kSessionWindow = 500;
inline constexpr int kManySources = 400;
// The warning: "warning: PROJECT/ENV" kManySourcesMiddle COUNT
// kManySourcesEnd.
inline constexpr char kManySourcesStart[] = "warning: ";
inline constexpr char kManySourcesMiddle[] = " now holds at least ";
inline constexpr char kManySourcesEnd[] =
    " sources; sessions_list and dashboard fail with SESSION_WINDOW_LIMIT "
    "once a scope holds more than 500 readable sources. Revoke the sources "
    "no longer needed (method revoke, kind \"source\"), or import further "
    "sessions into a new environment of the project.";
// How many generations of one file are tried before it is refused: the
// first is the file's name, each rotation of the file adds one.
inline constexpr int kMaxGenerations = 20;

// The transcript files of `path` (absolute and clean): the file itself when
// it is not a folder; for a folder every regular file whose name ends in
// ".jsonl", in it and below it (symbolic links are not followed), sorted.
// A subfolder that cannot be listed is passed over, its error (naming it)
// added to `unreadable` when given. Errors: the file system's for `path`
// itself, or kNoTranscripts followed by the folder when nothing was found
// (the first unreadable subfolder's error when there was one).
Result<std::vector<std::string>> ListTranscripts(
    const std::string& path, std::vector<Status>* unreadable = nullptr);

// The session of a transcript: the "sessionId" of its first user or
// assistant record, as the hub requires every such record to carry. Lines
// that are not JSON objects are passed over (the hub reports them). Empty
// when no such record names a session. kTranscriptNotRegular for a symbolic
// link, anything but a regular file (opened without blocking) or more than
// kMaxTranscriptBytes; the file system's error when it cannot be read.
Result<std::string> TranscriptSession(const std::string& path);

// The working directories ("cwd") that the user and assistant records of a
// transcript name, each once, in order of first appearance; records without
// one are passed over, and so are lines that are not JSON objects. The file
// system's error when the file cannot be read.
Result<std::vector<std::string>> TranscriptDirectories(const std::string& path);

// Why the hub found line `line` of `path` not to belong to the project and
// `session`: which of its "sessionId" and "cwd" differs.
std::string ExplainOwnership(const std::string& path, int64_t line,
                             const std::string& session);

// The generation label of `path` on attempt `attempt` (from 1): the file name
// without ".jsonl", then "NAME~2", "NAME~3", ...
std::string GenerationLabel(const std::string& path, int attempt);

// Sends one "import" body to the hub and returns the hub's reply.
using ImportCall = std::function<Result<std::string>(std::string_view body)>;

struct ImportTotals {
  int files = 0;
  int imported = 0;   // a new source
  int appended = 0;   // an existing source grew
  int unchanged = 0;  // nothing new in the file
  int skipped = 0;    // nothing to import in the file
  int refused = 0;    // the hub or the file said no
  int unreadable_folders = 0;
  int64_t new_messages = 0;
};

// Runs `plan`: lists the transcripts, and for each sends "import" through
// `call` and writes one line to `out`, "[k/N] OUTCOME FILE: details", and at
// the end one line of totals. A name with a line feed, another control
// character or bytes that are not UTF-8 is shown quoted and escaped; a path
// that is not UTF-8 is refused without a call (kPathNotUtf8). Each
// subfolder that cannot be listed gets a line (kUnreadableFolder) and is
// counted in the totals. When the files of this run alone are more than
// kManySources sources of the scope, a warning follows the totals. A refused
// file does not stop the run; a hub that cannot be reached, a credential it
// refuses or a project it does not know do (that error is returned, after the
// lines written so far), and so does `cancel` (kImportInterrupted). Errors
// before the first file: kPlanIncomplete, the file system's, kNoTranscripts.
Result<ImportTotals> ImportTranscripts(const ImportPlan& plan,
                                       const ImportCall& call, Cancel& cancel,
                                       std::ostream& out);

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_TRANSCRIPTS_H_
