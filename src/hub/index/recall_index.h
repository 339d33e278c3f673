#ifndef VANTOREL_HUB_INDEX_RECALL_INDEX_H_
#define VANTOREL_HUB_INDEX_RECALL_INDEX_H_

// The recall index: data derived from the messages table that lets a keyword
// search skip the messages that cannot match.
//
// For every byte sequence of one, two and three bytes it keeps the rowids of
// the messages whose folded body (`body_fold`) contains it, for every
// project and environment the rowids of its messages, and a copy of every
// folded body. A message whose folded body contains a term contains every
// byte sequence of the term, so the rowids holding all of a term's sequences
// are a superset of the rowids the search's substring condition accepts; for
// a term of at most three bytes the two sets are equal. Longer terms are
// tested on each candidate's copy of the folded body, byte for byte as the
// condition tests it, so replies do not change.
//
// The index covers the rowids from the first up to `through()`; newer rows
// are not in it yet and searches scan them as before. Messages are write-once
// and rowids only grow, so a covered row never changes.
//
// Storage: the directory "recall.index.d" of the state directory holds
// segment files, each the rows of one contiguous rowid range, written once
// and then only mapped (segment.h), and a manifest naming them (manifest.h).
// The newest rows are held in memory until there are enough of them for a
// segment (and at stop); a background thread merges adjacent segments of one
// size class so that their number stays small. Start-up reads the manifest
// and maps the files: nothing is read whole before serving.
//
// The files are never trusted: a manifest that is missing, torn, of another
// data file (a restored or copied directory) or whose sample rows disagree
// with the data, and a segment that fails a check (at start or at any later
// read), are dropped and their rows read again from the messages; searches
// stay exact meanwhile. Deleting the directory is always safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/status.h"
#include "common/thread_annotations.h"
#include "hub/index/catalogue.h"
#include "hub/index/manifest.h"
#include "hub/index/memtable.h"
#include "hub/index/segment.h"
#include "hub/store/sqlite.h"
#include "hub/store/store.h"

namespace vantorel::hub::index {

// How an attached index began.
enum class Origin {
  kFile,     // its files were valid and read
  kMissing,  // there were none
  kTorn,     // unreadable, short, or a checksum disagrees
  kForeign,  // written for another data file or instance
  kStale,    // disagrees with the rows it claims to cover
};

// The newest covered rows of one scope whose folded body contains every term.
struct Found {
  // Rowids, newest first.
  std::vector<int64_t> rows;
  // Every rowid up to here is covered; 0 when nothing is (a damaged file
  // found during the search also gives 0: the caller scans everything).
  int64_t through = 0;
};

class RecallIndex {
 public:
  struct Options {
    // Build, follow the data and merge on threads of the index's own.
    // Without it, nothing is read until CatchUp is called and nothing is
    // merged until Merge is (tests drive it step by step).
    bool background = true;
    // Rows read per step of a build.
    int batch_rows = 2048;
    // Rows held in memory before they are written as a segment (at most
    // kMemRows), and the rows of the smallest size class of merges.
    size_t segment_rows = kMemRows;
    int64_t merge_unit_rows = 16384;
  };

  RecallIndex(const RecallIndex&) = delete;
  RecallIndex& operator=(const RecallIndex&) = delete;
  ~RecallIndex();

  // Attaches an index to `store`, whose data database must be open, replacing
  // any attached before. With `background` set it reads its manifest and
  // maps the segments it names at once (or starts over), then follows new
  // rows on its own thread; without it, it starts empty. Searches are exact
  // throughout. Errors: opening the index's own
  // connection to the data database.
  static Result<RecallIndex*> Attach(store::Store& store, Options options);
  static Result<RecallIndex*> Attach(store::Store& store) {
    return Attach(store, Options());
  }
  // The index attached to `store`, or null.
  static RecallIndex* Of(store::Store& store);

  // New rows were committed: the background thread reads them soon.
  void Notify() const;

  // Brings the index up to the newest committed row: reads the manifest
  // first when nothing was read yet, then every newer row, writing a
  // segment whenever the rows in memory reach a limit. For tests and for
  // the thread; with `background` set, only the thread may call it.
  Status CatchUp();
  // Blocks until the background thread has caught up with every row
  // committed before the call, or has failed; returns its last status.
  // Without the thread, runs CatchUp.
  Status WaitCaughtUp();
  // Writes the rows held in memory as a segment (none when there are none).
  Status Save();
  // Merges runs of adjacent segments of one size class until none is left;
  // returns how many merges were made. The background thread does this on
  // its own.
  Result<int> Merge();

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
  // How the index began; kMissing until the manifest was looked at.
  Origin origin() const;
  // The segment files in use.
  size_t segments() const;
  // Bytes held in memory: the rows not yet written as a segment and the
  // bits kept from searches' text tests.
  size_t MemoryBytes() const;

 private:
  RecallIndex(std::string dir, std::unique_ptr<store::Database> db,
              Options options);

  struct Batch;
  // Runs one step of a thread: nothing it throws (memory running out) ends
  // the process, since searches can always scan instead.
  template <class F>
  Status Guarded(F step);
  void Run();
  void RunMerges();
  bool Stopping();
  Status Load();
  Status ReadBatch(Batch& out, bool& more);
  Status Flush();
  Status Publish(Manifest& m);
  Status DropTorn();
  Status StartOver(Origin origin);
  Result<bool> MergeOnce();
  uint64_t NewSegmentId();
  void RemoveUnlisted(const Manifest& m);
  // A copy of the manifest in use; it changes only under publish_mu_.
  Manifest CurrentManifest() const EXCLUDES(mu_);
  // The rows in memory, read without mu_: only the building thread (which
  // holds build_mu_) changes them.
  const MemTable& BuildersMem() const NO_THREAD_SAFETY_ANALYSIS { return mem_; }

  const std::string dir_;        // the state directory
  const std::string index_dir_;  // its index directory
  const Options options_;
  // The index's own connection; only the building thread uses it.
  std::unique_ptr<store::Database> db_;
  Mutex build_mu_;    // one build step at a time
  Mutex publish_mu_;  // one manifest change at a time

  mutable SharedMutex mu_;  // guards everything below
  Manifest manifest_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const Segment>> segments_ GUARDED_BY(mu_);
  MemTable mem_ GUARDED_BY(mu_);
  int64_t through_ GUARDED_BY(mu_) = 0;
  Origin origin_ GUARDED_BY(mu_) = Origin::kMissing;
  bool loaded_ GUARDED_BY(mu_) = false;  // the manifest was looked at
  // No segment may be written before this time (a write failed).
  std::chrono::steady_clock::time_point retry_at_ GUARDED_BY(mu_){};
  int retry_seconds_ GUARDED_BY(mu_) = 0;
  // A search met a damaged segment.
  mutable std::atomic<bool> torn_seen_{false};
  // A step of a thread failed half-way (it threw): nothing is used any more.
  std::atomic<bool> failed_{false};

  // The background threads and their signals.
  mutable Mutex wake_mu_;
  mutable CondVar wake_;
  bool stop_ GUARDED_BY(wake_mu_) = false;
  // Notify and WaitCaughtUp calls.
  mutable uint64_t requested_ GUARDED_BY(wake_mu_) = 0;
  // The requests served by the last finished pass.
  uint64_t done_ GUARDED_BY(wake_mu_) = 0;
  // Segments written, for the merging thread.
  uint64_t published_ GUARDED_BY(wake_mu_) = 0;
  Status last_ GUARDED_BY(wake_mu_);
  std::thread thread_;
  std::thread merger_;
};

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_RECALL_INDEX_H_
