#include "hub/index/recall_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/unicode.h"
#include "hub/index/segment.h"
#include "hub/query/recall.h"
#include "hub/store/identifiers.h"
#include "hub/store/store.h"
#include "message_rows.h"
#include "temp_dir.h"

namespace vantorel::hub::index {
namespace {

// Pieces of message text: ASCII words, characters whose lower case has
// another length (İ 2 -> 1 byte, ẞ 3 -> 2 bytes), other scripts, an emoji,
// U+FFFD (what import keeps for an invalid byte), and letters alone, so
// random terms of one, two and three bytes find both many and few rows.
const std::vector<std::string> kPieces = {
    "the",    "Build",        "error",  "a",  "x",    "q",  "İ",  "ẞ",     "ß",
    "STRAẞE", "İzmir",        "日本語", "日", "🙂", "é",  "É",  "ΣΟΦΙΑ", "σ",
    "Привет", "\xef\xbf\xbd", "zz",     "Qx", "tHe",  "ab", "bA", "c",     "%",
    "_",      "50%",          "k",      "ok", "ü"};

class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {}

  std::string Body() {
    std::string out;
    const int n = Int(1, 12);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += Int(0, 3) == 0 ? "" : " ";
      out += kPieces[Int(0, kPieces.size() - 1)];
    }
    // Three in four messages hold "the": more than the window of 10,000
    // matches in the main scope.
    if (Int(0, 3) != 0) out += " the";
    // Most rows hold every three-byte sequence of "abcd" but not the term:
    // without the test of each candidate its window would overflow.
    if (Int(0, 9) != 0) out += " abc-bcd";
    return out;
  }

  // A query of one to four terms: pieces, bits of pieces, absent words, an
  // invalid byte (which folds to U+FFFD), in random case.
  std::string Query() {
    std::string out;
    const int n = Int(1, 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += " ";
      const std::string& piece = kPieces[Int(0, kPieces.size() - 1)];
      switch (Int(0, 7)) {
        case 0:
          out += "absentword";
          break;
        case 6:
          // Two pieces run together: rows often hold both apart.
          out += piece + kPieces[Int(0, kPieces.size() - 1)];
          break;
        case 7: {
          // Any few characters of a message, spaces taken out.
          std::string body = Body();
          size_t from = Int(0, body.size() - 1);
          while (from > 0 && (body[from] & 0xc0) == 0x80) --from;
          size_t to = std::min(body.size(), from + Int(1, 8));
          while (to < body.size() && (body[to] & 0xc0) == 0x80) ++to;
          for (char c : body.substr(from, to - from)) {
            if (c != ' ') out += c;
          }
          if (out.empty() || out.back() == ' ') out += "a";
          break;
        }
        case 1:
          out += "\xff";
          break;
        case 2: {
          // A prefix of the piece, cut at a character boundary.
          size_t cut = Int(1, piece.size());
          while (cut < piece.size() && (piece[cut] & 0xc0) == 0x80) ++cut;
          out += piece.substr(0, cut);
          break;
        }
        default:
          out += Int(0, 1) ? unicode::ToLower(piece) : piece;
      }
    }
    return out;
  }

  int Int(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

 private:
  std::mt19937 rng_;
};

// The intersection of one block's containers equals the plain AND of their
// bitmaps, whatever their forms, densities and order: dense bitmaps, sparse
// ones (a few words set), arrays short and long, empty results.
TEST(IntersectBlock, EqualsThePlainAnd) {
  std::mt19937 rng(20261217);
  auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    const size_t lists = 1 + below(8);
    std::vector<std::vector<uint64_t>> bitmaps(lists);
    std::vector<std::vector<uint16_t>> arrays(lists);
    std::vector<Container> c(lists);
    std::vector<uint64_t> want(kBitmapWords, ~uint64_t{0});
    for (size_t j = 0; j < lists; ++j) {
      std::vector<uint64_t> bits(kBitmapWords, 0);
      // Densities from a handful of rows to nearly all; some rows shared by
      // every list so that results are often not empty.
      const uint32_t per_mille =
          std::vector<uint32_t>{1, 5, 60, 500, 990}[below(5)];
      for (uint32_t r = 0; r < 65536; ++r) {
        if (r % 4096 == 7 || below(1000) < per_mille) {
          bits[r / 64] |= uint64_t{1} << (r % 64);
        }
      }
      size_t count = 0;
      for (uint64_t w : bits) count += std::popcount(w);
      c[j].high = 3;
      if (count <= kArrayMax && below(4) != 0) {
        for (uint32_t r = 0; r < 65536; ++r) {
          if ((bits[r / 64] >> (r % 64) & 1) != 0) arrays[j].push_back(r);
        }
        c[j].count = static_cast<uint32_t>(arrays[j].size());
        c[j].data = reinterpret_cast<const uint8_t*>(arrays[j].data());
      } else {
        bitmaps[j] = bits;
        c[j].bitmap = true;
        c[j].data = reinterpret_cast<const uint8_t*>(bitmaps[j].data());
      }
      for (size_t w = 0; w < kBitmapWords; ++w) want[w] &= bits[w];
    }
    // Lists of one term in a group, the scope's alone, or no groups.
    std::vector<uint32_t> groups;
    if (round % 3 != 0) {
      for (size_t j = 0; j < lists; ++j) {
        groups.push_back(j == 0 ? kNoGroup : below(3));
      }
    }
    std::vector<uint64_t> acc(kBitmapWords), scratch(kBitmapWords);
    size_t live = 99;
    uint16_t words[kSparseWords];
    ASSERT_TRUE(
        IntersectBlock(c, groups, acc.data(), scratch.data(), live, words));
    std::vector<uint16_t> want_words;
    for (size_t w = 0; w < kBitmapWords; ++w) {
      if (want[w] != 0) want_words.push_back(static_cast<uint16_t>(w));
      // Words the intersection dropped early are zero, as are the AND's.
      ASSERT_EQ(want[w], acc[w]) << "round " << round << " word " << w;
    }
    ASSERT_EQ(want_words.size(), live) << "round " << round;
    if (live <= kSparseWords) {
      EXPECT_EQ(want_words, std::vector<uint16_t>(words, words + live))
          << "round " << round;
    }
  }
  // An array out of order is a damaged file, whether it is read whole or
  // searched for the few rows left.
  std::vector<uint16_t> bad = {9, 5, 3};
  std::vector<uint16_t> few = {4};
  std::vector<uint64_t> full(kBitmapWords, ~uint64_t{0});
  auto bitmap = [](const std::vector<uint64_t>& w) {
    return Container{.high = 0,
                     .bitmap = true,
                     .count = 0,
                     .data = reinterpret_cast<const uint8_t*>(w.data())};
  };
  auto array = [](const std::vector<uint16_t>& a) {
    return Container{.high = 0,
                     .bitmap = false,
                     .count = static_cast<uint32_t>(a.size()),
                     .data = reinterpret_cast<const uint8_t*>(a.data())};
  };
  std::vector<uint64_t> acc(kBitmapWords), scratch(kBitmapWords);
  size_t live;
  uint16_t words[kSparseWords];
  EXPECT_FALSE(IntersectBlock({bitmap(full), array(bad)}, {}, acc.data(),
                              scratch.data(), live, words));
  EXPECT_FALSE(IntersectBlock({array(few), array(bad)}, {}, acc.data(),
                              scratch.data(), live, words));
}

class RecallIndexTest : public ::testing::Test {
 public:
  store::Database& db() { return *st_->data(); }

 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto st = store::Store::Open(dir_.path(), true);
    ASSERT_TRUE(st.ok()) << st.message();
    st_ = std::move(st).value();
  }

  // A source of (project, environment); returns its identifier.
  std::string AddSource(const std::string& project,
                        const std::string& environment) {
    const std::string id = "s" + std::to_string(sources_.size());
    EXPECT_TRUE(db().Exec("INSERT INTO sources(id,project,environment,session,"
                          "generation,path_hash,snapshot_hash,line_count) "
                          "VALUES(?,?,?,?,'g','','',0)",
                          {id, project, environment, "session-" + id})
                    .ok());
    sources_.push_back(id);
    return id;
  }

  // Stores one message per body, in order, in one transaction, each in a
  // source drawn by `pick`.
  void AddMessages(Corpus& corpus, int n, const std::vector<int>& weights) {
    ASSERT_TRUE(db().Exec("BEGIN").ok());
    std::discrete_distribution<int> pick(weights.begin(), weights.end());
    std::mt19937 rng(n);
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(next_++);
      std::string body = corpus.Body();
      const std::string role = corpus.Int(0, 2) == 0 ? "user" : "assistant";
      // A few bodies no longer match their hash (EVIDENCE_CORRUPT when met).
      const bool corrupt = corpus.Int(0, 999) == 0;
      // Such a row holds every three-byte sequence of "kaputtx", not the term.
      if (corrupt) body += " kaputt ttx";
      const std::string hash = store::Hash(corrupt ? body + "!" : body);
      ASSERT_TRUE(testing::InsertMessage(db(), id, sources_[pick(rng)], body,
                                         role, 1, hash)
                      .ok());
      if (corpus.Int(0, 199) == 0) Deny("message", id);
    }
    ASSERT_TRUE(db().Exec("COMMIT").ok());
  }

  void Deny(const std::string& kind, const std::string& id) {
    ASSERT_TRUE(testing::InsertDenial(*st_, kind, id).ok());
  }

  // The whole reply of a search, or its error text.
  std::string Reply(const store::Scope& scope, bool current,
                    const query::Query& q) {
    auto r = query::Search(*st_, scope, current, q);
    return r.ok() ? json::Encode(*r) : "error: " + r.message();
  }

  // An index driven step by step; small segments, so that a few thousand
  // rows make several of them and merges.
  RecallIndex* AttachManual(size_t segment_rows = 1000) {
    auto index = RecallIndex::Attach(*st_, {.background = false,
                                            .segment_rows = segment_rows,
                                            .merge_unit_rows = 1000});
    EXPECT_TRUE(index.ok()) << index.message();
    return index.ok() ? *index : nullptr;
  }

  int64_t NewestRow() {
    return *db().QueryInt("SELECT max(rowid) FROM messages");
  }

  vantorel::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::vector<std::string> sources_;
  int next_ = 0;
};

struct Call {
  store::Scope scope;
  bool current;
  query::Query query;
};

// Randomized stores and queries through the scan and through the index: the
// whole replies must be equal, whatever the index covers.
TEST_F(RecallIndexTest, RepliesEqualTheScan) {
  Corpus corpus(20261215);
  const std::vector<std::pair<std::string, std::string>> scopes = {
      {"p", "e"}, {"p", "other"}, {"q", "e"}, {"p e", ""}};
  for (const auto& [p, e] : scopes) {
    AddSource(p, e);
    AddSource(p, e);
  }
  // Revoked: a source of the main scope, and a session of another.
  Deny("source", sources_[1]);
  Deny("session", store::Key({"q", "e", "session-" + sources_[5]}));
  // The main scope gets most rows: about 11,000 hold "the".
  const std::vector<int> weights = {60, 6, 2, 2, 2, 2, 1, 1};
  AddMessages(corpus, 15000, weights);

  std::vector<Call> calls;
  for (int i = 0; i < 60; ++i) {
    const auto& [p, e] = scopes[corpus.Int(0, 5) == 0 ? corpus.Int(1, 3) : 0];
    Call c{{p, e, "reader"}, corpus.Int(0, 3) == 0, {}};
    c.query.query = corpus.Query();
    c.query.limit = corpus.Int(0, 2) == 0 ? 20 : 0;
    c.query.budget = corpus.Int(0, 3) == 0 ? 256 : 32000;
    calls.push_back(c);
  }
  // The window's edges: a term in nearly every row, the whole main scope.
  calls.push_back({{"p", "e", "reader"}, false, {"the", 20, 32000, ""}});
  calls.push_back({{"p", "e", "reader"}, true, {"THE e", 20, 32000, ""}});
  calls.push_back({{"p", "e", "reader"}, false, {"t", 0, 0, ""}});
  calls.push_back({{"p", "e", "reader"}, false, {"ABCD", 0, 0, ""}});
  calls.push_back({{"p", "e", "reader"}, false, {"kaputt", 0, 0, ""}});
  calls.push_back({{"p", "e", "reader"}, false, {"kaputtx", 0, 0, ""}});
  calls.push_back({{"p", "e", "reader"}, true, {"bcd-abc", 20, 0, ""}});

  // The replies of the scan: the index is set aside meanwhile.
  auto scan = [&] {
    store::HeldIndex held = st_->set_recall_index(nullptr);
    std::vector<std::string> want;
    for (const Call& c : calls) {
      want.push_back(Reply(c.scope, c.current, c.query));
    }
    st_->set_recall_index(std::move(held));
    return want;
  };
  auto check = [&](const char* state, const std::vector<std::string>& want) {
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(Reply(calls[i].scope, calls[i].current, calls[i].query),
                want[i])
          << state << ": query \"" << calls[i].query.query << "\"";
    }
  };

  RecallIndex* index = AttachManual();
  ASSERT_NE(index, nullptr);
  std::vector<std::string> want = scan();
  // The calls reach past the window, find nothing, and find something.
  int past_window = 0, empty = 0, found = 0, corrupt = 0;
  for (const std::string& reply : want) {
    corrupt += reply == "error: EVIDENCE_CORRUPT";
    past_window += reply.find("SEARCH_WINDOW_LIMIT") != std::string::npos;
    empty += reply.find("\"items\":[]") != std::string::npos;
    found += reply.find("\"kind\":\"evidence\"") != std::string::npos;
  }
  EXPECT_GE(past_window, 3);
  EXPECT_GE(empty, 5);
  EXPECT_GE(found, 20);
  EXPECT_GE(corrupt, 1);
  check("nothing covered yet", want);
  ASSERT_TRUE(index->CatchUp().ok());
  EXPECT_EQ(index->through(), NewestRow());
  EXPECT_GE(index->segments(), 14u);
  const size_t memory = index->MemoryBytes();
  check("all covered", want);
  // The bits kept from the text tests count as the index's memory.
  EXPECT_GE(index->MemoryBytes(), memory + sizeof(TermMemo::Bits));
  // Again: the texts the first pass tested are now decided by the bits it
  // left (more terms than the memo keeps, so some were given up meanwhile).
  check("all covered, tested before", want);
  auto merged = index->Merge();
  ASSERT_TRUE(merged.ok()) << merged.message();
  EXPECT_GE(*merged, 1);
  EXPECT_LT(index->segments(), 14u);
  check("segments merged", want);

  // Find alone, below a bound the index has passed (rows merged while a
  // search looked at the newer ones), against the term conditions.
  for (size_t i = 0; i < calls.size(); i += 3) {
    const Call& c = calls[i];
    const std::vector<std::string> terms = query::Terms(c.query.query);
    const int64_t upto = corpus.Int(1, NewestRow());
    const size_t n = corpus.Int(0, 3) == 0 ? 20000 : corpus.Int(1, 50);
    std::string sql =
        "SELECT m.rowid FROM messages m JOIN sources s ON s.id=m.source "
        "WHERE s.project=? AND s.environment=?";
    std::vector<store::Arg> args{c.scope.project, c.scope.environment};
    for (const std::string& t : terms) {
      sql += " AND instr(body_fold,?)>0";
      args.emplace_back(t);
    }
    sql += " AND m.rowid<=? ORDER BY m.rowid DESC LIMIT ?";
    args.emplace_back(upto);
    args.emplace_back(static_cast<int64_t>(n));
    auto stmt = db().Prepare(sql);
    ASSERT_TRUE(stmt.ok()) << stmt.message();
    ASSERT_TRUE(stmt->Bind(args).ok());
    std::vector<int64_t> rows;
    for (;;) {
      auto more = stmt->Step();
      ASSERT_TRUE(more.ok()) << more.message();
      if (!*more) break;
      rows.push_back(stmt->Int64(0));
    }
    const Found newest =
        index->Find(c.scope.project, c.scope.environment, terms, n, upto);
    EXPECT_EQ(newest.rows, rows) << "query \"" << c.query.query << "\"";
    EXPECT_EQ(newest.through, upto);
  }

  // Rows committed after the last catch-up are scanned.
  AddMessages(corpus, 2000, weights);
  want = scan();
  check("new rows not covered", want);
  ASSERT_TRUE(index->CatchUp().ok());
  EXPECT_EQ(index->through(), NewestRow());
  check("caught up again", want);
  check("caught up again, tested before", want);

  // Read back from its file, then followed further.
  ASSERT_TRUE(index->Save().ok());
  index = AttachManual();
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(index->CatchUp().ok());
  EXPECT_EQ(index->origin(), Origin::kFile);
  check("read from its file", want);
  AddMessages(corpus, 1000, weights);
  want = scan();
  ASSERT_TRUE(index->CatchUp().ok());
  EXPECT_EQ(index->through(), NewestRow());
  check("read from its file and caught up", want);
}

// Files that are missing, torn, of another index or data file, or that
// disagree with the rows they cover are never used: the index drops them and
// reads those rows again, and searches stay exact before, while and after
// it does. A damaged page is found when a search first reads it.
TEST_F(RecallIndexTest, FilesAreUsedOnlyWhenTheyDescribeTheData) {
  Corpus corpus(7);
  AddSource("p", "e");
  AddMessages(corpus, 4000, {1});
  const std::filesystem::path dir = dir_ / kIndexDir;
  const std::vector<Call> calls = {
      {{"p", "e", "reader"}, false, {"the", 20, 32000, ""}},
      {{"p", "e", "reader"}, true, {"İzmir é", 0, 0, ""}},
      {{"p", "e", "reader"}, false, {"x", 0, 0, ""}},
      {{"p", "e", "reader"}, false, {"absentword", 0, 0, ""}},
  };
  auto search = [&] {
    std::string out;
    for (const Call& c : calls) out += Reply(c.scope, c.current, c.query);
    return out;
  };
  auto scan = [&] {
    store::HeldIndex held = st_->set_recall_index(nullptr);
    std::string out = search();
    st_->set_recall_index(std::move(held));
    return out;
  };
  // Four segments of 1,000 rows each.
  auto write = [&] {
    std::filesystem::remove_all(dir);
    RecallIndex* index = AttachManual();
    ASSERT_TRUE(index->CatchUp().ok());
    ASSERT_TRUE(index->Save().ok());
    ASSERT_EQ(index->segments(), 4u);
    st_->set_recall_index(nullptr);
  };
  auto segment_path = [&](int n) {
    std::vector<std::filesystem::path> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".seg") all.push_back(e.path());
    }
    std::sort(all.begin(), all.end());
    return all.at(n).string();
  };
  auto flip_byte = [](const std::string& p, long at) {
    std::FILE* f = std::fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << p;
    std::fseek(f, at, SEEK_SET);
    const int c = std::fgetc(f);
    std::fseek(f, at, SEEK_SET);
    std::fputc(c ^ 1, f);
    std::fclose(f);
  };
  const std::string want = scan();
  const std::string manifest = (dir / kManifestFile).string();

  static const struct {
    const char* name;
    std::function<void(RecallIndexTest&, decltype(segment_path)&,
                       decltype(flip_byte)&, const std::string&)>
        damage;
    Origin origin;         // when the files were read
    bool found_by_search;  // the damage is met by the first search
  } kCases[] = {
      {"intact", [](auto&, auto&, auto&, auto&) {}, Origin::kFile, false},
      {"directory deleted",
       [](auto&, auto&, auto&, const std::string& m) {
         std::filesystem::remove_all(std::filesystem::path(m).parent_path());
       },
       Origin::kMissing, false},
      {"a file in place of the directory",
       [](auto&, auto&, auto&, const std::string& m) {
         const auto d = std::filesystem::path(m).parent_path();
         std::filesystem::remove_all(d);
         std::FILE* f = std::fopen(d.c_str(), "w");
         std::fclose(f);
       },
       Origin::kTorn, false},
      {"manifest truncated",
       [](auto&, auto&, auto&, const std::string& m) {
         std::filesystem::resize_file(m, std::filesystem::file_size(m) / 2);
       },
       Origin::kTorn, false},
      {"manifest byte changed",
       [](auto&, auto&, auto& flip, const std::string& m) { flip(m, 40); },
       Origin::kTorn, false},
      {"manifest a FIFO",
       [](auto&, auto&, auto&, const std::string& m) {
         ::unlink(m.c_str());
         ::mkfifo(m.c_str(), 0600);
       },
       Origin::kTorn, false},
      {"manifest a link to a valid manifest",
       [](auto&, auto&, auto&, const std::string& m) {
         std::filesystem::rename(m, m + ".real");
         std::filesystem::create_symlink(m + ".real", m);
       },
       Origin::kTorn, false},
      {"manifest readable by others",
       [](auto&, auto&, auto&, const std::string& m) {
         ::chmod(m.c_str(), 0644);
       },
       Origin::kTorn, false},
      {"a segment missing",
       [](auto&, auto& segment, auto&, auto&) { ::unlink(segment(2).c_str()); },
       Origin::kTorn, false},
      {"a segment truncated",
       [](auto&, auto& segment, auto&, auto&) {
         const std::string p = segment(1);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1);
       },
       Origin::kTorn, false},
      {"a segment grown to a sparse giant",
       [](auto&, auto& segment, auto&, auto&) {
         ::truncate(segment(0).c_str(), off_t{30} << 30);
       },
       Origin::kTorn, false},
      {"a segment a FIFO",
       [](auto&, auto& segment, auto&, auto&) {
         const std::string p = segment(3);
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0600);
       },
       Origin::kTorn, false},
      {"a segment's header changed",
       [](auto&, auto& segment, auto& flip, auto&) { flip(segment(2), 30); },
       Origin::kTorn, false},
      {"a segment of another index",
       [](auto&, auto& segment, auto&, auto&) {
         // The same rows, written by another index under the same name.
         const std::string p = segment(0);
         std::FILE* f = std::fopen(p.c_str(), "r+b");
         std::fseek(f, 16, SEEK_SET);
         const int c = std::fgetc(f);
         // A stream switches from reading to writing only at a seek.
         std::fseek(f, 16, SEEK_SET);
         std::fputc(c ^ 0x55, f);
         std::fclose(f);
       },
       Origin::kTorn, false},
      // A page is checked when first read: the manifest and headers pass.
      {"a posting page changed",
       [](auto&, auto& segment, auto& flip, auto&) { flip(segment(3), 5000); },
       Origin::kFile, true},
      {"a text page changed",
       [](auto&, auto& segment, auto& flip, auto&) {
         const std::string p = segment(3);
         flip(p, static_cast<long>(std::filesystem::file_size(p) / 2));
       },
       Origin::kFile, true},
      // The newest covered row is no longer the one the files saw.
      {"covered row differs",
       [](RecallIndexTest& t, auto&, auto&, auto&) {
         ASSERT_TRUE(t.db()
                         .Exec("UPDATE messages SET id=id||'x' WHERE "
                               "rowid=(SELECT max(rowid) FROM messages)")
                         .ok());
       },
       Origin::kStale, false},
  };
  for (const auto& c : kCases) {
    write();
    c.damage(*this, segment_path, flip_byte, manifest);
    const std::string expect = c.origin == Origin::kStale ? scan() : want;
    RecallIndex* index = AttachManual();
    EXPECT_EQ(search(), expect) << c.name << ": before the files were read";
    ASSERT_TRUE(index->CatchUp().ok()) << c.name;
    EXPECT_EQ(index->origin(), c.origin) << c.name;
    EXPECT_EQ(index->through(), NewestRow()) << c.name;
    EXPECT_EQ(search(), expect) << c.name;
    if (c.found_by_search) {
      ASSERT_TRUE(index->CatchUp().ok()) << c.name;
      EXPECT_EQ(index->origin(), Origin::kTorn) << c.name;
      EXPECT_EQ(index->through(), NewestRow()) << c.name;
      EXPECT_EQ(search(), expect) << c.name << ": after the file was dropped";
    }
    // Only the files of the manifest stay.
    const auto listed = std::distance(std::filesystem::directory_iterator(dir),
                                      std::filesystem::directory_iterator());
    EXPECT_EQ(static_cast<size_t>(listed), index->segments() + 1) << c.name;
    st_->set_recall_index(nullptr);
  }
}

// A crash after a segment was written but before the manifest named it, or
// a manifest put back from before: the files it does not name are removed,
// and the rows they held are read again.
TEST_F(RecallIndexTest, StaleManifestAndUnnamedSegments) {
  Corpus corpus(11);
  AddSource("p", "e");
  AddMessages(corpus, 2000, {1});
  const std::filesystem::path dir = dir_ / kIndexDir;
  RecallIndex* index = AttachManual();
  ASSERT_TRUE(index->CatchUp().ok());
  ASSERT_TRUE(index->Save().ok());
  st_->set_recall_index(nullptr);
  std::filesystem::copy_file(dir / kManifestFile, dir_ / "old-manifest");
  AddMessages(corpus, 1500, {1});
  index = AttachManual();
  ASSERT_TRUE(index->CatchUp().ok());
  ASSERT_TRUE(index->Save().ok());
  EXPECT_EQ(index->segments(), 4u);
  st_->set_recall_index(nullptr);
  std::filesystem::copy_file(dir_ / "old-manifest", dir / kManifestFile,
                             std::filesystem::copy_options::overwrite_existing);

  index = AttachManual();
  ASSERT_TRUE(index->CatchUp().ok());
  EXPECT_EQ(index->origin(), Origin::kFile);
  EXPECT_EQ(index->through(), NewestRow());
  const Found all = index->Find("p", "e", {"the"}, 100000, NewestRow());
  store::HeldIndex held = st_->set_recall_index(nullptr);
  auto count = db().QueryInt(
      "SELECT count(*) FROM messages WHERE instr(body_fold,'the')>0");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(static_cast<int64_t>(all.rows.size()), *count);
  st_->set_recall_index(std::move(held));
}

// A segment that cannot be written leaves nothing behind and is not tried
// again at once; the rows stay in memory and searches stay exact.
TEST_F(RecallIndexTest, FailedWriteRemovesItsFileAndBacksOff) {
  Corpus corpus(12);
  AddSource("p", "e");
  AddMessages(corpus, 500, {1});
  RecallIndex* index = AttachManual();
  ASSERT_TRUE(index->CatchUp().ok());
  const std::filesystem::path dir = dir_ / kIndexDir;
  // The next segment's name is taken by a directory.
  for (int id = 1; id < 8; ++id) {
    std::filesystem::create_directory(dir / SegmentFileName(id));
  }
  Status first = index->Save();
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(index->Save().message(), kRetryLater);
  EXPECT_EQ(index->segments(), 0u);
  EXPECT_EQ(index->through(), NewestRow());
  const Found found = index->Find("p", "e", {"the"}, 1, NewestRow());
  EXPECT_EQ(found.rows.size(), 1u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, 1u);  // the manifest only
}

// A copy of the whole directory (or a restored data file) is another file:
// the index of the original is not used for it.
TEST_F(RecallIndexTest, CopiedDirectoryRebuilds) {
  Corpus corpus(8);
  AddSource("p", "e");
  AddMessages(corpus, 200, {1});
  RecallIndex* index = AttachManual();
  ASSERT_TRUE(index->CatchUp().ok());
  ASSERT_TRUE(index->Save().ok());
  st_->Close();

  vantorel::testing::TempDir copy;
  std::filesystem::copy(dir_.path(), copy.path(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(copy / "lock");
  auto st = store::Store::Open(copy.path(), false);
  ASSERT_TRUE(st.ok()) << st.message();
  auto copied = RecallIndex::Attach(**st, {.background = false});
  ASSERT_TRUE(copied.ok()) << copied.message();
  ASSERT_TRUE((*copied)->CatchUp().ok());
  EXPECT_EQ((*copied)->origin(), Origin::kForeign);
  EXPECT_EQ((*copied)->through(), 200);
}

// A process killed at any moment of a build or merge (between a segment's
// write and the manifest's rename among them) leaves files from which the
// next start serves the same replies.
TEST_F(RecallIndexTest, KilledAnywhereLeavesUsableFiles) {
  Corpus corpus(13);
  AddSource("p", "e");
  AddMessages(corpus, 6000, {1});
  const std::vector<Call> calls = {
      {{"p", "e", "reader"}, false, {"the", 20, 32000, ""}},
      {{"p", "e", "reader"}, false, {"İzmir é", 0, 0, ""}},
      {{"p", "e", "reader"}, true, {"abcd", 0, 0, ""}},
  };
  auto search = [&] {
    std::string out;
    for (const Call& c : calls) out += Reply(c.scope, c.current, c.query);
    return out;
  };
  const std::string want = search();
  std::mt19937 rng(13);
  for (int round = 0; round < 12; ++round) {
    // The child opens the directory as a hub would: this process lets go of
    // it (and of every database connection) first.
    st_->Close();
    st_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // It builds, writes and merges until it is killed.
      auto st = store::Store::Open(dir_.path(), false);
      if (!st.ok()) ::_exit(1);
      auto index = RecallIndex::Attach(
          **st,
          {.background = true, .segment_rows = 500, .merge_unit_rows = 500});
      if (!index.ok()) ::_exit(1);
      for (;;) ::pause();
    }
    ::usleep(std::uniform_int_distribution<int>(20000, 400000)(rng));
    ::kill(child, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    auto st = store::Store::Open(dir_.path(), false);
    ASSERT_TRUE(st.ok()) << st.message();
    st_ = std::move(st).value();
    RecallIndex* index = AttachManual(500);
    ASSERT_TRUE(index->CatchUp().ok()) << "round " << round;
    EXPECT_EQ(index->through(), NewestRow()) << "round " << round;
    EXPECT_EQ(search(), want) << "round " << round;
    st_->set_recall_index(nullptr);
  }
}

// The hub's own way: a thread reads the files or rebuilds, follows new rows
// when told, merges, and writes what it holds in memory when the store
// closes.
TEST_F(RecallIndexTest, BackgroundThreadFollowsAndKeepsTheFiles) {
  Corpus corpus(9);
  AddSource("p", "e");
  AddMessages(corpus, 300, {1});
  auto index = RecallIndex::Attach(*st_);
  ASSERT_TRUE(index.ok()) << index.message();
  ASSERT_TRUE((*index)->WaitCaughtUp().ok());
  EXPECT_EQ((*index)->through(), 300);
  AddMessages(corpus, 50, {1});
  (*index)->Notify();
  ASSERT_TRUE((*index)->WaitCaughtUp().ok());
  EXPECT_EQ((*index)->through(), 350);
  st_->Close();

  auto st = store::Store::Open(dir_.path(), false);
  ASSERT_TRUE(st.ok()) << st.message();
  st_ = std::move(st).value();
  RecallIndex* reopened = AttachManual();
  ASSERT_TRUE(reopened->CatchUp().ok());
  EXPECT_EQ(reopened->origin(), Origin::kFile);
  EXPECT_EQ(reopened->through(), 350);
  EXPECT_EQ(reopened->segments(), 1u);
}

}  // namespace
}  // namespace vantorel::hub::index
