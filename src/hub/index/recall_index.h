#ifndef VANTOREL_HUB_INDEX_RECALL_INDEX_H_
#define VANTOREL_HUB_INDEX_RECALL_INDEX_H_

// The recall index: data derived from the messages table that lets a keyword
// search skip the messages that cannot match.
//
// For every byte sequence of one, two and three bytes it keeps the set of
// message rowids whose folded body (`body_fold`) contains it, and for every
// project and environment the set of its message rowids, as compressed
// bitmaps, and a copy of every folded body. A message whose folded body
// contains a term contains every byte sequence of the term, so the rowids
// holding all of a term's sequences are a superset of the rowids the search's
// substring condition accepts; for a term of at most three bytes the two sets
// are equal. Longer terms are tested on each candidate's copy of the folded
// body, byte for byte as the condition tests it, so replies do not change.
//
// The index covers the rowids from the first up to `through()`; newer rows
// are not in it yet and searches scan them as before. Messages are write-once
// and rowids only grow, so a covered row never changes.
//
// It lives in the file "recall.index" of the state directory, private like
// the databases, and is never trusted: a file that is missing, torn, of
// another data file (a restored or copied directory) or that disagrees with
// the rows it claims to cover is ignored and the index rebuilt from the
// messages. Deleting the file is always safe.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/status.h"
#include "hub/store/sqlite.h"
#include "hub/store/store.h"
#include "roaring/roaring.hh"

namespace vantorel::hub::index {

// The index file's name in the state directory, and its working copy.
inline constexpr char kIndexFile[] = "recall.index";
inline constexpr char kIndexTempFile[] = "recall.index.tmp";

// Why an attached index started from nothing instead of its file.
enum class Origin {
  kFile,     // the file was valid and read
  kMissing,  // there was no file
  kTorn,     // unreadable, short, or its checksum disagrees
  kForeign,  // written for another data file or instance
  kStale,    // disagrees with the rows it claims to cover
};

// The newest covered rows of one scope whose folded body contains every term.
struct Found {
  // Rowids, newest first.
  std::vector<int64_t> rows;
  // Every rowid up to here is covered; 0 when nothing is.
  int64_t through = 0;
};

class RecallIndex : public store::Derived {
 public:
  struct Options {
    // Build and follow the data on a thread of the index's own. Without it,
    // nothing is read until CatchUp is called (tests drive it step by step).
    bool background = true;
    // Rows read per step of a build.
    int batch_rows = 2048;
  };

  RecallIndex(const RecallIndex&) = delete;
  RecallIndex& operator=(const RecallIndex&) = delete;
  ~RecallIndex() override;

  // Attaches an index to `store`, whose data database must be open, replacing
  // any attached before. It starts empty: with `background` set it reads its
  // file (or rebuilds) and then follows new rows on its own thread; searches
  // stay exact meanwhile. Errors: opening the index's own connection to the
  // data database.
  static Result<RecallIndex*> Attach(store::Store& store, Options options);
  static Result<RecallIndex*> Attach(store::Store& store) {
    return Attach(store, Options());
  }
  // The index attached to `store`, or null.
  static RecallIndex* Of(store::Store& store);

  // New rows were committed: the background thread reads them soon.
  void Notify();

  // Brings the index up to the newest committed row: reads the file first
  // when nothing was read yet, then every newer row. For tests and for the
  // thread; with `background` set, only the thread may call it.
  Status CatchUp();
  // Blocks until the background thread has caught up with every row
  // committed before the call, or has failed; returns its last status.
  // Without the thread, runs CatchUp.
  Status WaitCaughtUp();
  // Writes the file (a working copy, synced, then renamed over the file).
  Status Save();

  // The newest `want` covered rows of the scope (project, environment) whose
  // folded body contains every term of `terms` (folded as the search folds
  // them) as a byte sequence: the rows, in the same order, that the search's
  // term conditions accept among the covered rows up to `upto`. With no
  // term, the newest rows of the scope. `through` of the result is the
  // smaller of `upto` and the index's own.
  Found Find(std::string_view project, std::string_view environment,
             const std::vector<std::string>& terms, size_t want,
             int64_t upto) const;

  int64_t through() const;
  // How the index began; kMissing until the file was looked at.
  Origin origin() const;
  // Bytes held by the bitmaps (their serialized size) and the folded bodies.
  size_t SizeInBytes() const;

 private:
  RecallIndex(std::string dir, std::unique_ptr<store::Database> db,
              Options options);

  struct Postings;  // one step's rows, before they are merged
  // One covered row's copy of its folded body.
  struct Text {
    uint32_t row;
    uint32_t size;
    const char* data;
  };
  void Run();
  Status LoadFile();
  Status ReadBatch(Postings& out, bool& more);
  void Merge(Postings& batch);
  Result<std::string> Serialize();
  Status Validate(std::string_view bytes, Origin& origin);
  void Clear();
  // Copies `text` into the text chunks; returns where it now lives.
  const char* Keep(std::string_view text);

  const std::string dir_;
  const Options options_;
  // The index's own connection; only the thread that builds uses it.
  std::unique_ptr<store::Database> db_;
  std::mutex build_mu_;  // one build step at a time
  // Where the texts below live. Only the building thread touches these
  // (Clear, under the lock, runs before anything is covered).
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0;
  size_t chunk_size_ = 0;
  size_t text_bytes_ = 0;

  mutable std::shared_mutex mu_;  // guards everything below
  std::unordered_map<uint32_t, ::Roaring> grams_;
  std::map<std::pair<std::string, std::string>, ::Roaring> scopes_;
  // The folded bodies of the covered rows of every scope, rowids ascending,
  // pointing into chunks that are never moved or freed while they are in
  // use.
  std::vector<Text> texts_;
  size_t text_size_ = 0;  // bytes of the texts
  int64_t through_ = 0;
  Origin origin_ = Origin::kMissing;
  bool loaded_ = false;     // the file was looked at
  int64_t saved_rows_ = 0;  // rows covered by the file last written
  int64_t rows_ = 0;        // rows covered now

  // The background thread and its signals.
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  uint64_t requested_ = 0;  // Notify and WaitCaughtUp calls
  uint64_t done_ = 0;       // the requests served by the last finished pass
  Status last_;
  std::thread thread_;
};

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_RECALL_INDEX_H_
