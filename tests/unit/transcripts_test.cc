/*
 * Tests the client's transcript import: ListTranscripts picks the files, TranscriptSession reads
 * each file's session, GenerationLabel names its generation, and ImportTranscripts sends one
 * import body per file through an ImportCall, printing a progress line per file and totals.
 * ScriptedHub replays a queue of replies and records each body sent, so the tests check both the
 * printed report and the requests. The expected texts pin how each reply is classed: imported,
 * appended, unchanged, skipped or refused, or an error that stops the whole run.
 */
#include "client/transcripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/cancel.h"
#include "temp_dir.h"

namespace vantorel::client {
namespace {

using testing::TempDir;

// Creates the parent directories first and returns the path so calls can be chained.
std::string Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// One JSONL record with only type, sessionId and cwd, ending in a line feed; the values are
// inserted unescaped.
std::string Record(const std::string& type, const std::string& session,
                   const std::string& cwd = "/root") {
  return R"({"type":")" + type + R"(","sessionId":")" + session +
         R"(","cwd":")" + cwd + R"("})" + "\n";
}

TEST(ListTranscripts, FolderGivesEveryJsonlBelowItSortedAndAFileItself) {
  TempDir dir;
  Write(dir / "b.jsonl", "x\n");
  Write(dir / "a/sub/agent-1.jsonl", "x\n");
  Write(dir / "notes.txt", "x\n");
  Write(dir / "a/.jsonl", "x\n");  // no name before the suffix
  // A symlink named .jsonl is not listed, though its target is.
  ASSERT_EQ(symlink((dir / "b.jsonl").c_str(), (dir / "c.jsonl").c_str()), 0);

  Result<std::vector<std::string>> listed = ListTranscripts(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.message();
  // Sorted by full path, so the nested a/sub file comes before b.jsonl, and notes.txt and a/.jsonl
  // are left out.
  EXPECT_EQ(*listed, (std::vector<std::string>{dir / "a/sub/agent-1.jsonl",
                                               dir / "b.jsonl"}));

  // A file is taken as it is, whatever its name.
  listed = ListTranscripts(dir / "notes.txt");
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(*listed, std::vector<std::string>{dir / "notes.txt"});
}

TEST(ListTranscripts, EmptyOrMissingFolderIsAnError) {
  TempDir dir;
  std::filesystem::create_directory(dir / "empty");
  // An existing folder without any transcript file is an error, not an empty list.
  EXPECT_EQ(ListTranscripts(dir / "empty").message(),
            "no transcript files (*.jsonl) in " + (dir / "empty"));
  EXPECT_EQ(ListTranscripts(dir / "missing").message(),
            "stat " + (dir / "missing") + ": no such file or directory");
}

TEST(TranscriptSession, FirstUserOrAssistantRecordNamingASessionDecides) {
  static const struct {
    const char* name;
    std::string content;
    std::string session;
  } kCases[] = {
      {"first user record", Record("user", "s1") + Record("assistant", "s2"),
       "s1"},
      {"other records and junk passed over",
       "[1]\nnot json\n" + Record("summary", "s0") + R"({"type":"user"})" +
           "\n" + Record("assistant", "s3"),
       "s3"},
      {"no user or assistant record", Record("system", "s4"), ""},
      {"empty file", "", ""},
      {"last line without its line feed", R"({"type":"user","sessionId":"s5"})",
       "s5"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    // The same file is rewritten for each case.
    std::string path = Write(dir / "t.jsonl", c.content);
    Result<std::string> session = TranscriptSession(path);
    ASSERT_TRUE(session.ok()) << c.name << ": " << session.message();
    EXPECT_EQ(*session, c.session) << c.name;
  }
  EXPECT_EQ(TranscriptSession(dir / "missing.jsonl").message(),
            "open " + (dir / "missing.jsonl") + ": no such file or directory");
}

TEST(GenerationLabel, FileNameThenNumberedRotations) {
  // Generation 1 is the file name without .jsonl; a later generation n adds "~n"; any other suffix
  // is kept.
  EXPECT_EQ(GenerationLabel("/p/ae4a77f8.jsonl", 1), "ae4a77f8");
  EXPECT_EQ(GenerationLabel("/p/s/subagents/agent-a1.jsonl", 3), "agent-a1~3");
  EXPECT_EQ(GenerationLabel("/p/log.txt", 2), "log.txt~2");
}

// A hub stand-in: answers each "import" with the next scripted reply and
// keeps the bodies it was sent.
struct ScriptedHub {
  std::deque<Result<std::string>> replies;
  std::vector<std::string> bodies;
  // Each call pops the next reply, so the queue must hold one reply for every body the test
  // expects to be sent.
  ImportCall call() {
    return [this](std::string_view body) -> Result<std::string> {
      bodies.emplace_back(body);
      Result<std::string> next = replies.front();
      replies.pop_front();
      return next;
    };
  }
};

// lines is fixed at 9 and revision at "1:1"; accepted counts new messages and replayed those
// already stored.
std::string Imported(int accepted, int replayed, int skipped = 0) {
  return R"({"data":{"source":"s","accepted":)" + std::to_string(accepted) +
         R"(,"replayed":)" + std::to_string(replayed) +
         R"(,"lines":9,"skipped":)" + std::to_string(skipped) +
         R"(,"snapshot_hash":"h","coverage":"c"},"revision":"1:1"})";
}

TEST(ImportTranscripts, OneLinePerFileAndTotals) {
  TempDir dir;
  const std::string folder = dir / "project";
  Write(folder + "/a.jsonl", Record("user", "sa"));
  Write(folder + "/b.jsonl", Record("user", "sb"));
  Write(folder + "/c.jsonl", Record("user", "sc"));
  Write(folder + "/d.jsonl",
        Record("user", "sd") + Record("user", "sd", "/elsewhere"));
  Write(folder + "/e.jsonl", Record("user", "se"));
  Write(folder + "/f.jsonl", Record("user", "sf"));
  Write(folder + "/g.jsonl", Record("summary", "sg"));
  Write(folder + "/h.jsonl", Record("user", "sh"));

  ScriptedHub hub;
  // Replies are used in file order; e takes two because a SOURCE_CONFLICT makes the run retry it
  // as generation e~2, and g takes none.
  hub.replies = {
      Imported(3, 0, 2),                                  // a
      Imported(2, 3),                                     // b
      Imported(0, 5),                                     // c
      Error("SOURCE_OWNERSHIP_MISMATCH at line 2"),       // d
      Error("SOURCE_CONFLICT: existing prefix changed"),  // e, generation e
      Imported(4, 0),                                     // e, generation e~2
      Error("no visible messages; nothing imported"),     // f
      // g has no session and is not sent
      Error("snapshot must be valid UTF-8 with complete LF-terminated records"),
  };
  ImportPlan plan{"proj", "env", folder, "operator: yes"};
  Cancel cancel;
  std::ostringstream out;
  Result<ImportTotals> totals =
      ImportTranscripts(plan, hub.call(), cancel, out);
  ASSERT_TRUE(totals.ok()) << totals.message();

  // accepted > 0 with replayed 0 reads as imported, both above 0 as appended, accepted 0 as
  // unchanged; "no visible messages" is skipped and other errors are refused. For the ownership
  // mismatch the client explains the record on the line named in the error, here its cwd. New
  // messages total 3 + 2 + 4 = 9.
  EXPECT_EQ(
      out.str(),
      "Importing 8 transcript files from " + folder +
          " into proj/env\n"
          "[1/8] imported   a.jsonl: 3 messages, 2 records or parts skipped "
          "(session \"sa\", generation \"a\")\n"
          "[2/8] appended   b.jsonl: 2 new messages, 3 already stored "
          "(generation \"b\")\n"
          "[3/8] unchanged  c.jsonl: 5 messages already stored "
          "(generation \"c\")\n"
          "[4/8] refused    d.jsonl: SOURCE_OWNERSHIP_MISMATCH at line 2: "
          "its cwd \"/elsewhere\" is not the project's root directory\n"
          "[5/8] imported   e.jsonl: 4 messages, 0 records or parts skipped "
          "(session \"se\", generation \"e~2\"); a new generation, as the "
          "file no longer continues the earlier one (SOURCE_CONFLICT: "
          "existing prefix changed)\n"
          "[6/8] skipped    f.jsonl: no visible messages; nothing imported\n"
          "[7/8] skipped    g.jsonl: no user or assistant record names a "
          "sessionId\n"
          "[8/8] refused    h.jsonl: snapshot must be valid UTF-8 with "
          "complete LF-terminated records\n"
          "8 files: 2 imported, 1 appended, 1 unchanged, 2 skipped, 2 "
          "refused; 9 new messages\n");
  EXPECT_EQ(totals->refused, 2);
  EXPECT_EQ(totals->new_messages, 9);

  // Each body names the file by its absolute path, its session and its
  // generation, with the operator's approval.
  ASSERT_EQ(hub.bodies.size(), 8u);
  // The body names the file by its absolute path, with the session read from it and the generation
  // label.
  EXPECT_EQ(
      hub.bodies[0],
      R"({"project":"proj","environment":"env","path":")" + folder +
          R"(/a.jsonl","session":"sa","generation":"a","approval":"operator: yes"})");
  // The sixth body is the retry of e under generation e~2.
  EXPECT_NE(hub.bodies[5].find(R"("generation":"e~2")"), std::string::npos);
}

// Files that are never read (not regular, over the limit) and names that
// cannot be sent or shown as they are: each refused on its own line, by a
// name that keeps the progress lines one per file, and the run goes on.
TEST(ImportTranscripts, HostileFilesAndNamesAreRefusedByName) {
  TempDir dir;
  const std::string folder = dir / "project";
  Write(folder + "/a\xff.jsonl", Record("user", "sa"));  // not UTF-8
  Write(folder + "/b\nc.jsonl", Record("user", "sb"));   // a line feed
  Write(folder + "/d.jsonl", Record("user", "sd"));
  // Over the limit, sparse.
  Write(folder + "/e.jsonl", Record("user", "se"));
  // truncate extends the file to one byte over kMaxTranscriptBytes, so it is refused by size.
  ASSERT_EQ(::truncate((folder + "/e.jsonl").c_str(), kMaxTranscriptBytes + 1),
            0);

  ScriptedHub hub;
  // Only b and d reach the hub: a is refused for its name and e for its size, neither being sent.
  hub.replies = {Imported(1, 0), Imported(1, 0)};
  ImportPlan plan{"proj", "env", folder, "operator: yes"};
  Cancel cancel;
  std::ostringstream out;
  Result<ImportTotals> totals =
      ImportTranscripts(plan, hub.call(), cancel, out);
  ASSERT_TRUE(totals.ok()) << totals.message();
  // Names that are not plain are shown quoted with escapes, keeping one line per file; the name
  // with a line feed is still sent, with generation b\nc.
  EXPECT_EQ(out.str(),
            "Importing 4 transcript files from " + folder +
                " into proj/env\n"
                "[1/4] refused    \"a\\xff.jsonl\": its path is not valid "
                "UTF-8 and cannot be sent to the hub; rename it to import it\n"
                "[2/4] imported   \"b\\nc.jsonl\": 1 messages, 0 records or "
                "parts skipped (session \"sb\", generation \"b\\nc\")\n"
                "[3/4] imported   d.jsonl: 1 messages, 0 records or parts "
                "skipped (session \"sd\", generation \"d\")\n"
                "[4/4] refused    e.jsonl: snapshot must be a regular file of "
                "at most 16 MiB\n"
                "4 files: 2 imported, 0 appended, 0 unchanged, 0 skipped, 2 "
                "refused; 2 new messages\n");
  EXPECT_EQ(hub.bodies.size(), 2u);

  // A FIFO or a device given as the file itself is refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);
  // Given directly as the path, a FIFO and a character device are refused by type and never sent.
  for (const std::string& path :
       {dir / "fifo.jsonl", std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    ImportPlan one{"proj", "env", path, "operator: yes"};
    std::ostringstream lines;
    totals = ImportTranscripts(one, hub.call(), cancel, lines);
    ASSERT_TRUE(totals.ok()) << totals.message();
    EXPECT_EQ(lines.str(), "Importing 1 transcript file from " + path +
                               " into proj/env\n"
                               "[1/1] refused    " +
                               path +
                               ": snapshot must be a regular file of at most "
                               "16 MiB\n"
                               "1 file: 0 imported, 0 appended, 0 unchanged, "
                               "0 skipped, 1 refused; 0 new messages\n");
  }
  EXPECT_EQ(hub.bodies.size(), 2u);
}

// Past kManySources files that are sources of the scope, a warning says
// what the window means and what to do.
TEST(ImportTranscripts, WarnsWhenTheScopeNearsTheSessionWindow) {
  TempDir dir;
  const std::string folder = dir / "project";
  ScriptedHub hub;
  // kManySources + 1 files; replies alternate between imported and unchanged, and each file counts
  // toward the scope's sources.
  for (int i = 0; i <= kManySources; ++i) {
    const std::string session = "s" + std::to_string(1000 + i);
    Write(folder + "/" + session + ".jsonl", Record("user", session));
    hub.replies.push_back(i % 2 == 0 ? Imported(1, 0) : Imported(0, 1));
  }
  ImportPlan plan{"proj", "env", folder, "operator: yes"};
  Cancel cancel;
  std::ostringstream out;
  ASSERT_TRUE(ImportTranscripts(plan, hub.call(), cancel, out).ok());
  const std::string text = out.str();
  const std::string warning =
      "warning: proj/env now holds at least 401 sources; sessions_list and "
      "dashboard fail with SESSION_WINDOW_LIMIT once a scope holds more than "
      "500 readable sources. Revoke the sources no longer needed (method "
      "revoke, kind \"source\"), or import further sessions into a new "
      "environment of the project.\n";
  ASSERT_GE(text.size(), warning.size());
  // The warning is the last output, after the totals line.
  EXPECT_EQ(text.substr(text.size() - warning.size()), warning);

  // One file fewer: no warning.
  std::filesystem::remove(folder + "/s1000.jsonl");
  for (int i = 0; i < kManySources; ++i) hub.replies.push_back(Imported(0, 1));
  std::ostringstream fewer;
  ASSERT_TRUE(ImportTranscripts(plan, hub.call(), cancel, fewer).ok());
  EXPECT_EQ(fewer.str().find("warning"), std::string::npos);
}

TEST(ImportTranscripts, SessionMismatchIsExplained) {
  TempDir dir;
  std::string path = Write(dir / "one.jsonl",
                           Record("user", "s1") + Record("assistant", "s2"));
  ScriptedHub hub;
  hub.replies = {Error("SOURCE_OWNERSHIP_MISMATCH at line 2")};
  Cancel cancel;
  std::ostringstream out;
  ASSERT_TRUE(
      ImportTranscripts({"p", "e", path, "ok"}, hub.call(), cancel, out).ok());
  // The explanation names the record's sessionId and the session read from the file's first
  // record.
  EXPECT_NE(
      out.str().find("[1/1] refused    " + path +
                     ": SOURCE_OWNERSHIP_MISMATCH at line 2: its "
                     "sessionId \"s2\" is not the file's session \"s1\"\n"),
      std::string::npos)
      << out.str();
}

TEST(ImportTranscripts, ErrorsThatConcernEveryFileStopTheRun) {
  // Failures that concern the hub or scope rather than one file: the run returns the message
  // itself, and only the first of the two files is sent.
  static const char* const kStoppers[] = {
      "hub unavailable (no automatic start or remote fallback)",
      "UNAUTHORIZED",
      "scope not registered",
      "hub returned HTTP 502",
  };
  TempDir dir;
  Write(dir / "a.jsonl", Record("user", "s"));
  Write(dir / "b.jsonl", Record("user", "s"));
  for (const char* stopper : kStoppers) {
    ScriptedHub hub;
    hub.replies = {Error(stopper)};
    Cancel cancel;
    std::ostringstream out;
    Result<ImportTotals> totals = ImportTranscripts(
        {"p", "e", dir.path(), "ok"}, hub.call(), cancel, out);
    EXPECT_EQ(totals.message(), stopper);
    EXPECT_EQ(hub.bodies.size(), 1u) << stopper;
  }
}

TEST(ImportTranscripts, RotationsAreBounded) {
  TempDir dir;
  std::string path = Write(dir / "r.jsonl", Record("user", "s"));
  ScriptedHub hub;
  // Every attempt conflicts; after kMaxGenerations bodies the file is refused and counted, and the
  // run itself still succeeds.
  for (int i = 0; i < kMaxGenerations; ++i) {
    hub.replies.push_back(Error("SOURCE_CONFLICT: existing prefix changed"));
  }
  Cancel cancel;
  std::ostringstream out;
  Result<ImportTotals> totals =
      ImportTranscripts({"p", "e", path, "ok"}, hub.call(), cancel, out);
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->refused, 1);
  EXPECT_EQ(hub.bodies.size(), static_cast<size_t>(kMaxGenerations));
  EXPECT_NE(out.str().find(": SOURCE_CONFLICT: existing prefix changed (20 "
                           "generations tried)\n"),
            std::string::npos)
      << out.str();
}

TEST(ImportTranscripts, PlanNeedsEveryMember) {
  ScriptedHub hub;
  Cancel cancel;
  std::ostringstream out;
  // Each plan leaves one member empty; all four are refused before any call to the hub.
  for (const ImportPlan& plan :
       {ImportPlan{"", "e", "/x", "a"}, ImportPlan{"p", "", "/x", "a"},
        ImportPlan{"p", "e", "", "a"}, ImportPlan{"p", "e", "/x", ""}}) {
    EXPECT_EQ(ImportTranscripts(plan, hub.call(), cancel, out).message(),
              "import plan needs \"project\", \"environment\", \"path\" and "
              "\"approval\"");
  }
  EXPECT_TRUE(hub.bodies.empty());
}

}  // namespace
}  // namespace vantorel::client
