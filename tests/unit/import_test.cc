/*
 * Tests for snapshot import of a file of JSON lines. Each record is validated, visible user and
 * assistant text is stored as messages under a source keyed by project, environment, session and
 * generation, and the revision steps only when the import succeeds. The TranscriptTest fixture
 * supplies file writing, the line builders, Request and Revision. Cases cover refused snapshots
 * with their line numbers, and long snapshots decoded in batches where the earliest failing line
 * decides. They also cover replay, append and conflicts of a known source, path resolution, and
 * the size and change checks of ReadSnapshot driven through ReadHooks.
 */
#include "hub/import/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"
#include "transcript_fixture.h"

namespace vantorel::hub::import {
namespace {

class ImportTest : public testing::TranscriptTest {
 protected:
  // `n` visible user turns "f0", "f1", ...: a prefix that spreads what
  // follows over later batches of the scan.
  std::string Filler(int n) const {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // Each line is a visible user turn, so the filler adds n accepted lines and shifts every
      // later line number by exactly n.
      out += User("f" + std::to_string(i),
                  "filler turn " + std::to_string(i) +
                      " of a long snapshot, to push what follows onward");
    }
    return out;
  }
};

std::string System(const std::string& uuid) {
  return "{\"type\":\"system\",\"uuid\":\"" + uuid +
         "\",\"sessionId\":\"other\",\"cwd\":\"relative\"}\n";
}

constexpr int kFillerLines = 3000;  // about half a megabyte: several batches

// Each malformed snapshot is refused with its exact message and leaves the revision at 0:0.
// Whole-file faults such as an empty file, a missing final LF or bad UTF-8 carry no line number.
// Lines holding only whitespace, including no-break space and NEL, count as blank. Records of a
// visible type must belong to session s with cwd exactly the root and have a unique uuid, a
// matching role and string or array content.
TEST_F(ImportTest, RefusedSnapshotsWriteNothing) {
  // One byte over the per-message limit.
  const std::string big(kMaxMessageBytes + 1, 'x');
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } kCases[] = {
      {"empty file", "",
       "snapshot must be valid UTF-8 with complete LF-terminated records"},
      {"no final line feed",
       User("u1", "hi").substr(0, User("u1", "hi").size() - 1),
       "snapshot must be valid UTF-8 with complete LF-terminated records"},
      {"invalid UTF-8 byte", User("u1", "hi") + "{\"x\":\"\xff\"}\n",
       "snapshot must be valid UTF-8 with complete LF-terminated records"},
      {"empty line", User("u1", "a") + "\n" + User("u2", "b"),
       "invalid blank record at line 2"},
      {"white space line", User("u1", "a") + User("u2", "b") + " \t\r\n",
       "invalid blank record at line 3"},
      {"no-break space line", User("u1", "a") + "\u00a0\u0085\n",
       "invalid blank record at line 2"},
      {"syntax error", System("x") + "{\"type\":\n", "invalid JSON at line 2"},
      {"array line", "[1]\n" + User("u1", "a"), "invalid JSON at line 1"},
      {"string line", "\"text\"\n", "invalid JSON at line 1"},
      {"flag of wrong type", Line("user", "u1", "\"a\"", ",\"isMeta\":\"yes\""),
       "invalid JSON at line 1"},
      {"uuid of wrong type", "{\"type\":\"system\",\"uuid\":7}\n",
       "invalid JSON at line 1"},
      {"two values on a line",
       User("u1", "a").substr(0, User("u1", "a").size() - 1) + " {}\n",
       "invalid JSON at line 1"},
      {"other session",
       System("s1") + User("u1", "a") +
           "{\"type\":\"user\",\"uuid\":\"u2\",\"sessionId\":\"t\",\"cwd\":\"" +
           root_ + "\",\"message\":{\"role\":\"user\",\"content\":\"b\"}}\n",
       "SOURCE_OWNERSHIP_MISMATCH at line 3"},
      {"subdirectory of the root",
       "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"s\",\"cwd\":\"" +
           root_ +
           "/sub\",\"message\":{\"role\":\"user\",\"content\":\"b\"}}\n",
       "SOURCE_OWNERSHIP_MISMATCH at line 1"},
      {"relative directory",
       "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"s\",\"cwd\":"
       "\"root\","
       "\"message\":{\"role\":\"user\",\"content\":\"b\"}}\n",
       "SOURCE_OWNERSHIP_MISMATCH at line 1"},
      {"no directory",
       "{\"type\":\"assistant\",\"uuid\":\"u1\",\"sessionId\":\"s\","
       "\"message\":{\"role\":\"assistant\",\"content\":\"b\"}}\n",
       "SOURCE_OWNERSHIP_MISMATCH at line 1"},
      {"missing uuid", User("u1", "a") + User("", "b"),
       "missing/duplicate native id at line 2"},
      {"repeated uuid", User("u1", "a") + Assistant("u1", "b"),
       "missing/duplicate native id at line 2"},
      {"side chain repeating a uuid",
       User("u1", "a") + Line("user", "u1", "\"b\"", ",\"isSidechain\":true"),
       "missing/duplicate native id at line 2"},
      {"role differs",
       Line("user", "u1", "\"a\"")
           .replace(Line("user", "u1", "\"a\"").find("\"role\":\"user\""), 13,
                    "\"role\":\"assistant\""),
       "role mismatch at line 1"},
      {"no message member",
       "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"s\",\"cwd\":\"" +
           root_ + "\"}\n",
       "role mismatch at line 1"},
      {"number content", Line("user", "u1", "7"),
       "unsupported message content at line 1"},
      {"object content", Line("user", "u1", "{\"text\":\"a\"}"),
       "unsupported message content at line 1"},
      {"array of strings", Line("user", "u1", "[\"a\"]"),
       "unsupported message content at line 1"},
      {"missing content",
       "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"s\",\"cwd\":\"" +
           root_ + "\",\"message\":{\"role\":\"user\"}}\n",
       "unsupported message content at line 1"},
      {"text over 1 MiB", User("u1", "a") + User("u2", big),
       "MESSAGE_TOO_LARGE at line 2; entire snapshot rejected"},
      {"only other records", System("a") + "null\n" + System("b"),
       "no visible messages; nothing imported"},
      {"only flagged and empty records",
       Line("user", "u1", "\"a\"", ",\"isMeta\":true") +
           Line("user", "u2", "null") +
           Line("assistant", "u3", "[{\"type\":\"tool_use\"}]"),
       "no visible messages; nothing imported"},
  };
  for (const auto& c : kCases) {
    // Each case overwrites t.jsonl, so no earlier case's bytes reach the next one.
    std::string path = Write("t.jsonl", c.bytes);
    auto r = ImportFile(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
    EXPECT_EQ(Revision(), "0:0") << c.name;
  }
  // The same records after many valid ones, decoded in later batches: the
  // same failure, at its line counted from the start of the file.
  const std::string filler = Filler(kFillerLines);
  // Second pass: the same bytes after kFillerLines valid turns. Only messages with a line number
  // are checked again, with that number raised by kFillerLines.
  for (const auto& c : kCases) {
    const size_t at = c.error.find(" at line ");
    if (at == std::string::npos) continue;
    const size_t digits = at + 9;
    const size_t end = c.error.find_first_not_of("0123456789", digits);
    const int line = std::stoi(c.error.substr(digits, end - digits));
    const std::string want = c.error.substr(0, digits) +
                             std::to_string(line + kFillerLines) +
                             c.error.substr(std::min(end, c.error.size()));
    auto r = ImportFile(Write("t.jsonl", filler + c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), want) << c.name;
    EXPECT_EQ(Revision(), "0:0") << c.name;
  }
}

// Batches of a long snapshot are decoded side by side; the first failing
// line of the file decides, whichever batch was decoded first.
TEST_F(ImportTest, FirstFailureOfALongSnapshotWins) {
  const std::string filler = Filler(kFillerLines);
  const std::string wrong_role =
      Line("user", "w1", "\"a\"")
          .replace(Line("user", "w1", "\"a\"").find("\"role\":\"user\""), 13,
                   "\"role\":\"assistant\"");
  // In each case a later batch also holds an error, which would be reported if batch order
  // decided. The expected message names the earlier line. Invalid UTF-8 is a whole-file fault, so
  // it outranks even a bad first line.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } kCases[] = {
      {"role mismatch before a blank line far after it",
       User("u1", "a") + wrong_role + filler + "\n", "role mismatch at line 2"},
      {"blank line before invalid JSON far after it",
       filler + " \n" + filler + "{\n",
       "invalid blank record at line " + std::to_string(kFillerLines + 1)},
      {"a uuid of the first batch repeated in the last",
       filler + filler.substr(0, filler.find('\n') + 1),
       "missing/duplicate native id at line " +
           std::to_string(kFillerLines + 1)},
      {"invalid UTF-8 in the last batch outranks a bad first line",
       "{\n" + filler + "{\"x\":\"\xff\"}\n",
       "snapshot must be valid UTF-8 with complete LF-terminated records"},
  };
  for (const auto& c : kCases) {
    auto r = ImportFile(Write("t.jsonl", c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
    EXPECT_EQ(Revision(), "0:0") << c.name;
  }
}

// These requests are refused before any record is looked at, and the revision stays at 0:0. An
// empty approval and an empty second Request argument both fail with the same message. An
// environment with a trailing space is not a registered scope.
TEST_F(ImportTest, RefusedRequests) {
  std::string path = Write("t.jsonl", User("u1", "a"));
  Import in = Request(path);
  in.approval = "";
  EXPECT_EQ(ImportSnapshot(*store_, in).message(),
            "explicit approval, session and generation required");
  in = Request(path, "");
  EXPECT_EQ(ImportSnapshot(*store_, in).message(),
            "explicit approval, session and generation required");
  in = Request(path);
  in.environment = "e ";
  EXPECT_EQ(ImportSnapshot(*store_, in).message(), "scope not registered");
  in = Request(base_ + "/missing.jsonl");
  // A path that does not exist reports lstat's error text.
  EXPECT_EQ(ImportSnapshot(*store_, in).message(),
            "lstat " + base_ + "/missing.jsonl: no such file or directory");
  in = Request("");  // the working directory
  EXPECT_EQ(ImportSnapshot(*store_, in).message(),
            "snapshot must be a regular file of at most 16 MiB");
  // The link points at a valid file, yet it is refused, because the check is made on the link
  // itself.
  std::filesystem::create_symlink(path, base_ + "/link.jsonl");
  in = Request(base_ + "/link.jsonl");
  EXPECT_EQ(ImportSnapshot(*store_, in).message(),
            "snapshot must be a regular file of at most 16 MiB");
  EXPECT_EQ(Revision(), "0:0");
}

TEST_F(ImportTest, VisibleTextRules) {
  // Exactly at the per-message limit, so it is accepted; one byte more is refused in the test
  // above.
  const std::string exact(kMaxMessageBytes, 'y');
  std::string file =
      System("sys") +  // 1
      "null\n" +       // 2
      Line("assistant", "a1",
           "[{\"type\":\"thinking\",\"thinking\":\"t\"},{\"type\":\"text\","
           "\"text\":\"A\"},{\"type\":\"tool_use\",\"id\":\"x\"},{\"type\":"
           "\"text\",\"text\":\"B\"}]") +  // 3
      User("u1", " \t ") +                 // 4
      User("u2", "") +                     // 5
      Line("user", "u3", "null") +         // 6
      Line("user", "u4",
           "[{\"type\":\"text\",\"text\":\"\"},{\"type\":\"text\","
           "\"text\":\"\"}]") +                                          // 7
      Line("user", "u5", "[]") +                                         // 8
      Line("user", "u6", "[null,{\"type\":\"text\",\"text\":\"C\"}]") +  // 9
      Line("user", "u7", "\"side\"", ",\"isSidechain\":true") +          // 10
      Line("user", "u8", "\"compact\"", ",\"isCompactSummary\":true") +  // 11
      "{\"type\":\"user\",\"UUID\":\"u9\",\"sessionId\":\"s\",\"cwd\":\"" +
      root_ +
      "/.\",\"message\":{\"role\":\"user\",\"content\":\"É\"}}\r\n" +  // 12
      System("a1") +                                                   // 13
      User("u10", exact);                                              // 14
  auto r = ImportFile(Write("t.jsonl", file));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->lines, 14);
  EXPECT_EQ(r->accepted, 6);  // lines 3, 4, 7, 9, 12, 14
  EXPECT_EQ(r->replayed, 0);
  // system 2 + null 1, tool parts 2, empty texts 3 (5, 6, 8), null part 1,
  // flagged 2
  EXPECT_EQ(r->skipped, 11);
  EXPECT_EQ(r->source, store::Key({"p", "e", "s", "g1"}));
  EXPECT_EQ(r->snapshot_hash, store::Hash(file));
  EXPECT_EQ(r->coverage,
            "snapshot-visible-text-only; no tools/thinking/branch "
            "reconstruction; no live freshness guarantee");
  EXPECT_EQ(Revision(), "1:0");

  // Rows are ordered by line so they line up with kWant.
  auto rows = store_->data()->Prepare(
      "SELECT id,source,native_id,line,role,body,hash,occurred_at,body_fold "
      "FROM messages ORDER BY line");
  ASSERT_TRUE(rows.ok());
  // body_fold is the lower-cased body: É folds to é, while spaces, tabs and newlines stay as they
  // are.
  const struct {
    const char* native;
    int64_t line;
    const char* role;
    std::string body;
    std::string fold;
  } kWant[] = {
      {"a1", 3, "assistant", "A\nB", "a\nb"}, {"u1", 4, "user", " \t ", " \t "},
      {"u4", 7, "user", "\n", "\n"},          {"u6", 9, "user", "C", "c"},
      {"u9", 12, "user", "É", "é"},           {"u10", 14, "user", exact, exact},
  };
  for (const auto& w : kWant) {
    ASSERT_TRUE(*rows->Step()) << w.native;
    // Each message id is Key of its source and its native id.
    EXPECT_EQ(rows->Text(0), store::Key({r->source, w.native})) << w.native;
    EXPECT_EQ(rows->Text(1), r->source);
    EXPECT_EQ(rows->Text(2), w.native);
    EXPECT_EQ(rows->Int64(3), w.line);
    EXPECT_EQ(rows->Text(4), w.role);
    EXPECT_EQ(rows->Text(5), w.body) << w.native;
    // The hash is of the stored visible body, not of the raw line.
    EXPECT_EQ(rows->Text(6), store::Hash(w.body)) << w.native;
    EXPECT_EQ(rows->Text(8), w.fold) << w.native;
  }
  // Exactly six rows: nothing that was skipped was stored.
  EXPECT_FALSE(*rows->Step());
}

// Counts and line numbers of a snapshot decoded in many batches add up as
// those of one read from line 1.
TEST_F(ImportTest, CountsOfALongSnapshot) {
  constexpr int kBlocks = 1200;
  std::string file;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string n = std::to_string(i);
    file += System("s" + n) + "null\n" +
            Line("user", "m" + n, "\"meta\"", ",\"isMeta\":true") +
            Line("assistant", "a" + n,
                 "[{\"type\":\"thinking\",\"thinking\":\"t\"},{\"type\":"
                 "\"text\",\"text\":\"answer " +
                     n + "\"}]") +
            User("u" + n, "question " + n + std::string(40, '.'));
  }
  auto r = ImportFile(Write("t.jsonl", file));
  ASSERT_TRUE(r.ok()) << r.message();
  // Five lines per block, 6000 in all, spread over many batches. The last stored line must still
  // be numbered 6000.
  EXPECT_EQ(r->lines, 5 * kBlocks);
  EXPECT_EQ(r->accepted, 2 * kBlocks);
  // system, null, meta and one thinking part per block
  EXPECT_EQ(r->skipped, 4 * kBlocks);
  auto last = store_->data()->Prepare(
      "SELECT line,body FROM messages ORDER BY line DESC LIMIT 1");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(*last->Step());
  EXPECT_EQ(last->Int64(0), 5 * kBlocks);
  // 13 characters cover "question 1199", the last block's text before its padding dots.
  EXPECT_EQ(last->Text(1).substr(0, 13),
            "question " + std::to_string(kBlocks - 1));
}

// Content arrays of any length are read part by part: a huge array of
// empty parts counts each one, and text parts past the message limit are
// refused after the whole array has been checked.
TEST_F(ImportTest, LongContentArrays) {
  // An array of `n` copies of `part`, then `last` when given.
  auto repeat = [](const std::string& part, size_t n,
                   const std::string& last = "") {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + part;
    return out + (last.empty() ? "" : "," + last) + "]";
  };
  // Three of these half-limit parts exceed the limit whatever joins them.
  const std::string half(kMaxMessageBytes / 2, 'h');
  const std::string text_part =
      "{\"type\":\"text\",\"text\":" + json::Quote(half) + "}";
  static const struct {
    const char* name;
    std::string content;
    std::string want;  // error, or "" for an import with `skipped`
    int64_t skipped;
  } kCases[] = {
      {"many empty parts and one text",
       repeat("{}", 200000, "{\"type\":\"text\",\"text\":\"T\"}"), "", 200000},
      {"many null parts and no text", repeat("null", 100000),
       "no visible messages; nothing imported", 0},
      {"three halves", repeat(text_part, 3),
       "MESSAGE_TOO_LARGE at line 1; entire snapshot rejected", 0},
      {"a number part after too much text", repeat(text_part, 3, "1"),
       "unsupported message content at line 1", 0},
  };
  // Each case gets a fresh uuid and generation, g1 to g4, so the successful first case does not
  // turn later files into replays or conflicts.
  int n = 0;
  for (const auto& c : kCases) {
    const std::string uuid = "u" + std::to_string(n++);
    auto r = ImportFile(Write("t.jsonl", Line("user", uuid, c.content)),
                        "g" + std::to_string(n));
    // A successful import is expected to give an empty message, matching want "".
    EXPECT_EQ(r.message(), c.want) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->skipped, c.skipped) << c.name;
    }
  }
}

// Importing a known path again is a replay. Known native ids count as replayed, and an appended
// tail adds only its new turns. The source row takes the new hash and line count but keeps its
// first imported_at. Changed earlier bytes, a truncated file, or the grown bytes at another path
// under the same generation give SOURCE_CONFLICT, and the revision stays where it was.
TEST_F(ImportTest, ReplayAppendAndConflicts) {
  std::string first =
      User("u1", "hello") + System("x") + Assistant("a1", "world");
  std::string path = Write("t.jsonl", first);
  auto r = ImportFile(path);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->accepted, 2);
  auto imported_at =
      store_->data()->QueryText("SELECT imported_at FROM sources");
  ASSERT_TRUE(imported_at.ok());

  // A replay that accepts nothing still steps the revision's first part, from 1:0 to 2:0.
  r = ImportFile(path);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->accepted, 0);
  EXPECT_EQ(r->replayed, 2);
  EXPECT_EQ(r->skipped, 1);
  EXPECT_EQ(Revision(), "2:0");

  Append("t.jsonl", User("u2", "more") + Assistant("a2", "again"));
  r = ImportFile(path);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->accepted, 2);
  EXPECT_EQ(r->replayed, 2);
  EXPECT_EQ(r->lines, 5);
  std::string grown = first + User("u2", "more") + Assistant("a2", "again");
  EXPECT_EQ(r->snapshot_hash, store::Hash(grown));
  EXPECT_EQ(*store_->data()->QueryText("SELECT snapshot_hash FROM sources"),
            store::Hash(grown));
  EXPECT_EQ(*store_->data()->QueryInt("SELECT line_count FROM sources"), 5);
  EXPECT_EQ(*store_->data()->QueryText("SELECT imported_at FROM sources"),
            *imported_at);
  EXPECT_EQ(*store_->data()->QueryInt(
                "SELECT line FROM messages WHERE native_id='a1'"),
            3);
  EXPECT_EQ(Revision(), "3:0");

  const struct {
    const char* name;
    std::string path;
    std::string error;
  } kConflicts[] = {
      {"earlier record changed",
       Write("changed.jsonl",
             User("u1", "hellO") + System("x") + Assistant("a1", "world") +
                 User("u2", "more") + Assistant("a2", "again")),
       "SOURCE_CONFLICT: existing prefix changed"},
      {"truncated", Write("short.jsonl", first),
       "SOURCE_CONFLICT: path/rotation/truncation requires a new generation"},
      {"other path", Write("copy.jsonl", grown),
       "SOURCE_CONFLICT: path/rotation/truncation requires a new generation"},
  };
  for (const auto& c : kConflicts) {
    // The conflicting bytes are put at the source's own path unless the case
    // is about the path.
    std::string at = c.path;
    if (std::string(c.name) != "other path") {
      std::filesystem::copy_file(
          c.path, path, std::filesystem::copy_options::overwrite_existing);
      at = path;
    }
    auto failed = ImportFile(at);
    EXPECT_EQ(failed.message(), c.error) << c.name;
    EXPECT_EQ(Revision(), "3:0") << c.name;
  }

  // A new generation is a new source with new messages.
  r = ImportFile(Write("copy.jsonl", grown), "g2");
  ASSERT_TRUE(r.ok()) << r.message();
  // All four turns are new under g2, and System("x") is still skipped.
  EXPECT_EQ(r->accepted, 4);
  EXPECT_EQ(r->source, store::Key({"p", "e", "s", "g2"}));
}

// A stored message whose hash no longer matches makes the replay fail with EVENT_CONFLICT, and the
// revision stays at 1:0.
TEST_F(ImportTest, StoredBodyOfAnotherHashIsAnEventConflict) {
  std::string path =
      Write("t.jsonl", User("u1", "hello") + Assistant("a1", "world"));
  ASSERT_TRUE(ImportFile(path).ok());
  ASSERT_TRUE(store_->data()
                  ->Exec("UPDATE messages SET hash='x' WHERE native_id='a1'")
                  .ok());
  EXPECT_EQ(ImportFile(path).message(), "EVENT_CONFLICT");
  EXPECT_EQ(Revision(), "1:0");

  // Turns are written while later lines are still checked: a conflict of an
  // early turn gives way to a failing line or a denial anywhere after it,
  // and nothing of the snapshot stays.
  const std::string grown =
      User("u1", "hello") + Assistant("a1", "world") + Filler(kFillerLines);
  // The invalid line is at kFillerLines + 3: two turns, then the filler, then the bad line.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } kCases[] = {
      {"invalid JSON far after the conflict", grown + "{\n",
       "invalid JSON at line " + std::to_string(kFillerLines + 3)},
      {"a denied turn far after the conflict", grown + User("gone", "x"),
       "UNAVAILABLE"},
      {"the conflict when every line passes", grown, "EVENT_CONFLICT"},
  };
  // A denial of the record "gone" of this session, as revoking one of its
  // messages leaves it.
  ASSERT_TRUE(store_->policy()
                  ->Exec("INSERT INTO denials(kind,id,reason) VALUES(?,?,?)",
                         {store::kDenyNative,
                          store::Key({"p", "e", "s", "gone"}), "test"})
                  .ok());
  for (const auto& c : kCases) {
    auto r = ImportFile(Write("t.jsonl", c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
    EXPECT_EQ(Revision(), "1:0") << c.name;
    // Two rows remain, the first import's, so the filler turns written during the failed scans are
    // gone again.
    auto rows = store_->data()->QueryInt("SELECT count(*) FROM messages");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, 2) << c.name;
  }
}

// The file is reached through a directory link, and its cwd names the root through another link.
// The ownership check resolves links, so the record passes.
TEST_F(ImportTest, LinkedDirectoriesResolve) {
  std::filesystem::create_directory_symlink(base_, base_ + "/via");
  std::filesystem::create_directory_symlink(root_, base_ + "/rootlink");
  std::string file =
      "{\"type\":\"user\",\"uuid\":\"u1\",\"sessionId\":\"s\",\"cwd\":\"" +
      base_ +
      "/rootlink\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
  Write("t.jsonl", file);
  auto r = ImportFile(base_ + "/via/t.jsonl");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->accepted, 1);
  // The path hash is of the path as named, links not resolved.
  EXPECT_EQ(*store_->data()->QueryText("SELECT path_hash FROM sources"),
            store::Hash(base_ + "/via/t.jsonl"));
}

// A relative path is resolved against the working directory and normalized, so ./sub/../t.jsonl is
// hashed as base_/t.jsonl.
TEST_F(ImportTest, RelativePathIsTakenFromTheWorkingDirectory) {
  Write("t.jsonl", User("u1", "hi"));
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(base_);
  auto r = ImportFile("./sub/../t.jsonl");
  // The working directory is restored before any assertion, so a failure cannot leave later tests
  // running in base_.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*store_->data()->QueryText("SELECT path_hash FROM sources"),
            store::Hash(base_ + "/t.jsonl"));
}

TEST_F(ImportTest, ReadSizeLimits) {
  // Exactly kMaxSnapshotBytes is read in full; one byte more is refused by the first check.
  std::string path = Write("big", std::string(kMaxSnapshotBytes, 'a'));
  auto bytes = ReadSnapshot(path);
  ASSERT_TRUE(bytes.ok()) << bytes.message();
  EXPECT_EQ(bytes->size(), static_cast<size_t>(kMaxSnapshotBytes));
  Append("big", "b");
  EXPECT_EQ(ReadSnapshot(path).message(),
            "snapshot must be a regular file of at most 16 MiB");

  // A file that grows past the limit after it was examined.
  path = Write("big", std::string(kMaxSnapshotBytes - 1, 'a'));
  ReadHooks grow;
  // after_examine runs between the size check and the read, so this growth has to be caught by the
  // read itself.
  grow.after_examine = [&] { Append("big", "bb"); };
  EXPECT_EQ(ReadSnapshot(path, grow).message(),
            "snapshot too large or changed during read");
}

// ReadSnapshot refuses a file that changes between examination and read. Being replaced or turned
// into a FIFO is reported as a change while opening. A size or modification time that differs
// after the read is reported as a change during the read.
TEST_F(ImportTest, FileChangingUnderTheReader) {
  std::string path = Write("t.jsonl", User("u1", "hi"));
  ReadHooks replace;
  replace.after_examine = [&] {
    // The rename swaps in a different file with identical content, so only the file's identity
    // differs.
    std::string other = Write("other.jsonl", User("u1", "hi"));
    std::filesystem::rename(other, path);
  };
  EXPECT_EQ(ReadSnapshot(path, replace).message(),
            "snapshot changed while opening");

  // A pipe swapped in after the examination is refused, never waited on.
  ReadHooks fifo;
  fifo.after_examine = [&] {
    std::filesystem::remove(path);
    // ASSERT inside the lambda returns only from the lambda.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  EXPECT_EQ(ReadSnapshot(path, fifo).message(),
            "snapshot changed while opening");
  // The FIFO is removed and a regular file written back for the remaining cases.
  std::filesystem::remove(path);
  path = Write("t.jsonl", User("u1", "hi"));

  ReadHooks append;
  append.after_read = [&] { Append("t.jsonl", User("u2", "half")); };
  EXPECT_EQ(ReadSnapshot(path, append).message(),
            "snapshot too large or changed during read");

  ReadHooks touch;
  touch.after_read = [&] {
    // Moving the modification time back five seconds changes nothing else, and that alone must
    // fail the read.
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) - std::chrono::seconds(5));
  };
  EXPECT_EQ(ReadSnapshot(path, touch).message(),
            "snapshot too large or changed during read");
}

}  // namespace
}  // namespace vantorel::hub::import
