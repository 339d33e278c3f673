/*
 * Keeps a substring index over the folded bodies of the messages table. A builder thread (Run,
 * then CatchUp) reads rows past through_ in batches and turns each text into one-, two- and
 * three-byte keys. It fills a MemTable and flushes it as an immutable segment file, which is
 * published by rewriting the manifest. A merge thread replaces runs of kMergeWidth adjacent
 * segments of the same size class with one segment. mu_ guards manifest_, segments_, mem_ and
 * through_; publish_mu_ orders manifest writes and is taken before mu_; build_mu_ admits one
 * builder; wake_mu_ guards requests, stop and publication counts. Find reads the MemTable, then
 * segments newest first; a damaged segment sets torn_seen_, and the builder then cuts the manifest
 * at that segment.
 */
#include "hub/index/recall_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <random>

#include "common/files.h"
#include "hub/store/catalogue.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::index {

using files::Join;

namespace {

constexpr char kMetaInstance[] = "SELECT instance FROM meta";
constexpr char kRowId[] = "SELECT id FROM messages WHERE rowid=?";
// The join supplies each row's scope; rows whose source has no match are left out, yet the rowid
// range still moves past them.
constexpr char kBatchSql[] =
    "SELECT m.rowid,s.project,s.environment,m.body_fold FROM messages m JOIN "
    "sources s ON s.id=m.source WHERE m.rowid>? AND m.rowid<=? ORDER BY "
    "m.rowid LIMIT ?";
constexpr char kNewest[] = "SELECT max(rowid) FROM messages";
// The SQLite busy timeout makes statements wait up to 5000 ms for a locked database instead of
// failing at once.
constexpr char kBusyTimeout[] = "PRAGMA busy_timeout=5000";

// Rowids are kept as 32-bit values; newer rows stay out of the index and are
// scanned like any row it does not cover yet.
constexpr int64_t kMaxRow = std::numeric_limits<uint32_t>::max() - 1;
// A merge looks for a stop this often (keys or rows written).
constexpr uint64_t kStopCheckEvery = 4096;
// The merging thread runs at this lower priority (nice value).
constexpr int kMergeNice = 10;

// Keys of byte sequences: the length in the top byte, the bytes below it.
uint32_t Key1(uint8_t a) { return (1u << 24) | a; }
// For example Key2('a', 'b') is 0x02006162 and Key3('a', 'b', 'c') is 0x03616263, so the top byte
// keeps keys of different lengths apart.
uint32_t Key2(uint8_t a, uint8_t b) { return (2u << 24) | (a << 8) | b; }
uint32_t Key3(uint8_t a, uint8_t b, uint8_t c) {
  return (3u << 24) | (a << 16) | (b << 8) | c;
}

// The distinct keys of `text`, in first-seen order. Marks live in bit sets
// indexed by the bytes and are cleared again before returning.
class GramSet {
 public:
  // seen3_ has one bit per three-byte value (2^24 bits), seen2_ one per two-byte value and seen1_
  // one per byte.
  GramSet() : seen3_((size_t{1} << 24) / 64) {}

  void Of(std::string_view text, std::vector<uint32_t>& keys) {
    keys.clear();
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
      Mark(seen1_.data(), b[i], Key1(b[i]), keys);
      if (i + 1 < n) {
        Mark(seen2_.data(), (b[i] << 8) | b[i + 1], Key2(b[i], b[i + 1]), keys);
      }
      if (i + 2 < n) {
        Mark(seen3_.data(), (b[i] << 16) | (b[i + 1] << 8) | b[i + 2],
             Key3(b[i], b[i + 1], b[i + 2]), keys);
      }
    }
    // Every set bit belongs to a pushed key, so zeroing each key's word clears the sets. The cost
    // follows the key count, not the 2 MiB of seen3_.
    for (uint32_t key : keys) {
      const uint32_t bytes = key & 0xffffff;
      uint64_t* bits = (key >> 24) == 1   ? seen1_.data()
                       : (key >> 24) == 2 ? seen2_.data()
                                          : seen3_.data();
      bits[bytes / 64] = 0;
    }
  }

 private:
  static void Mark(uint64_t* bits, uint32_t at, uint32_t key,
                   std::vector<uint32_t>& keys) {
    const uint64_t bit = uint64_t{1} << (at % 64);
    // Repeats are skipped, which gives Add the distinct keys it requires.
    if ((bits[at / 64] & bit) != 0) return;
    bits[at / 64] |= bit;
    keys.push_back(key);
  }

  std::vector<uint64_t> seen1_ = std::vector<uint64_t>(256 / 64);
  std::vector<uint64_t> seen2_ = std::vector<uint64_t>(65536 / 64);
  std::vector<uint64_t> seen3_;
};

// The keys a term's occurrences always contain: the term itself when it is
// one to three bytes long, else each of its three-byte sequences.
void TermKeys(std::string_view term, std::vector<uint32_t>& out) {
  const auto* b = reinterpret_cast<const uint8_t*>(term.data());
  switch (term.size()) {
    // An empty term adds no keys and so constrains nothing.
    case 0:
      return;
    case 1:
      out.push_back(Key1(b[0]));
      return;
    case 2:
      out.push_back(Key2(b[0], b[1]));
      return;
    default:
      break;
  }
  // For example "abcd" gives the keys of "abc" and "bcd".
  for (size_t i = 0; i + 2 < term.size(); ++i) {
    out.push_back(Key3(b[i], b[i + 1], b[i + 2]));
  }
}

// The identity of the data file the index describes.
Status DataIdentity(store::Database& db, const std::string& dir, Manifest& m) {
  // The instance text plus the data file's device and inode; Load compares these to detect an
  // index made for another database.
  ASSIGN_OR_RETURN(m.instance, db.QueryText(kMetaInstance));
  const std::string path = Join(dir, store::kDataFile);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return files::PosixError("stat", path, errno);
  }
  m.device = st.st_dev;
  m.inode = st.st_ino;
  return Status();
}

uint64_t RandomId() {
  std::random_device device;
  // Two 32-bit draws are joined into one 64-bit id.
  return (uint64_t{device()} << 32) | device();
}

// Segments are sorted into size classes by the rows they cover: class c
// holds from `unit` * kMergeWidth^c rows up.
int SizeClass(const SegmentName& n, int64_t unit) {
  // A unit of zero or less counts as 1. Rows fewer than unit * kMergeWidth are class 0; from unit
  // * kMergeWidth up to unit * kMergeWidth^2 - 1 they are class 1, and so on.
  int64_t rows =
      (int64_t{n.last_row} - n.first_row + 1) / std::max<int64_t>(unit, 1);
  int c = 0;
  while (rows >= static_cast<int64_t>(kMergeWidth)) {
    rows /= static_cast<int64_t>(kMergeWidth);
    ++c;
  }
  return c;
}

// What a merged segment holds: the rows of adjacent segments, read from
// their mappings.
class MergeSource : public SegmentSource {
 public:
  // run_ is kept by reference, so the run must outlive this source; each input's first key is
  // loaded here.
  MergeSource(const std::vector<std::shared_ptr<const Segment>>& run,
              std::function<bool()> stopping)
      : run_(run),
        stopping_(std::move(stopping)),
        next_(run.size(), 0),
        keys_(run.size(), 0),
        lists_(run.size()),
        has_(run.size(), false) {
    for (size_t j = 0; j < run_.size(); ++j) Load(j);
  }

  Status Scopes(
      std::vector<std::pair<std::pair<std::string, std::string>, std::string>>&
          out) override {
    // The map orders scopes by (project, environment) and gathers each scope's row lists from
    // every segment for CombineLists.
    std::map<std::pair<std::string, std::string>, std::vector<ListView>> all;
    std::vector<ScopeEntry> entries;
    for (const auto& s : run_) {
      if (!s->Scopes(entries)) return InternalError(kTornSegment);
      for (const ScopeEntry& e : entries) {
        all[{std::string(e.project), std::string(e.environment)}].push_back(
            e.rows);
      }
    }
    for (auto& [name, lists] : all) {
      ListWriter w;
      if (!CombineLists(lists, w)) return InternalError(kTornSegment);
      out.emplace_back(name, w.Finish());
    }
    return Status();
  }

  Result<bool> NextKey(uint32_t& key, std::string& list) override {
    if (torn_) return InternalError(kTornSegment);
    // The stop callback runs only every kStopCheckEvery steps, for example at step 4096, then at
    // 8192.
    if (++steps_ % kStopCheckEvery == 0 && stopping_()) {
      return InternalError(kStopped);
    }
    bool any = false;
    // This is a k-way merge: the smallest current key among live inputs is chosen. Every input
    // holding that key is advanced, and their lists are combined.
    for (size_t j = 0; j < run_.size(); ++j) {
      if (has_[j] && (!any || keys_[j] < key)) {
        key = keys_[j];
        any = true;
      }
    }
    if (!any) return false;
    std::vector<ListView> lists;
    for (size_t j = 0; j < run_.size(); ++j) {
      if (has_[j] && keys_[j] == key) {
        lists.push_back(lists_[j]);
        ++next_[j];
        Load(j);
      }
    }
    // Load may have found a torn input while advancing; this fails before a partial list is
    // written.
    if (torn_) return InternalError(kTornSegment);
    ListWriter w;
    if (!CombineLists(lists, w)) return InternalError(kTornSegment);
    list = w.Finish();
    return true;
  }

  Result<bool> NextRow(uint32_t& row, std::string_view& text) override {
    // Rows come segment by segment in run order; the run is adjacent and ascending, so rows stay
    // ascending.
    for (;;) {
      if (segment_ >= run_.size()) return false;
      if (row_ < run_[segment_]->name().rows) break;
      ++segment_;
      row_ = 0;
    }
    if (++steps_ % kStopCheckEvery == 0 && stopping_()) {
      return InternalError(kStopped);
    }
    RowText t;
    if (!run_[segment_]->RowAt(static_cast<uint32_t>(row_++), t)) {
      return InternalError(kTornSegment);
    }
    row = t.row;
    text = t.text;
    return true;
  }

 private:
  void Load(size_t j) {
    // has_ turns false when an input is exhausted or unreadable; torn_ makes the next NextKey
    // fail.
    has_[j] = next_[j] < run_[j]->keys();
    if (has_[j] && !run_[j]->KeyAt(next_[j], keys_[j], lists_[j])) {
      torn_ = true;
      has_[j] = false;
    }
  }

  const std::vector<std::shared_ptr<const Segment>>& run_;
  std::function<bool()> stopping_;
  std::vector<uint64_t> next_;
  std::vector<uint32_t> keys_;
  std::vector<ListView> lists_;
  std::vector<bool> has_;
  bool torn_ = false;
  uint64_t steps_ = 0;
  size_t segment_ = 0;
  size_t row_ = 0;
};

}  // namespace

// One step's rows: per row its scope, keys and folded text.
struct RecallIndex::Batch {
  struct Row {
    uint32_t row;
    std::string project, environment;
    // Offsets into the batch's shared keys and text buffers, so a batch holds all its rows in two
    // allocations.
    size_t keys_at, keys_size;
    size_t text_at, text_size;
  };
  std::vector<Row> rows;
  std::vector<uint32_t> keys;
  std::string text;
  int64_t last = 0;  // the newest rowid read, or up to which nothing is left
};

RecallIndex::RecallIndex(std::string dir, std::unique_ptr<store::Database> db,
                         Options options)
    : dir_(std::move(dir)),
      index_dir_(Join(dir_, kIndexDir)),
      options_(options),
      db_(std::move(db)) {}

RecallIndex::~RecallIndex() {
  {
    // stop_ is set under wake_mu_ so that the waiting loops in Run, RunMerges and WaitCaughtUp see
    // it when woken.
    MutexLock lock(wake_mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (merger_.joinable()) merger_.join();
  // Run saves the rows in memory as its last act, so joining waits for that write.
  if (thread_.joinable()) thread_.join();
}

Result<RecallIndex*> RecallIndex::Attach(store::Store& store, Options options) {
  if (store.data() == nullptr) return InternalError(store::kClosed);
  ASSIGN_OR_RETURN(std::unique_ptr<store::Database> db,
                   store::Database::Open(Join(store.dir(), store::kDataFile)));
  RETURN_IF_ERROR(db->Exec(kBusyTimeout));
  std::unique_ptr<RecallIndex> index(
      new RecallIndex(store.dir(), std::move(db), options));
  RecallIndex* raw = index.get();
  // What was attached before is dropped here, its threads stopped.
  (void)store.set_recall_index(store::HeldIndex(
      index.release(), {[](RecallIndex* held) { delete held; }}));
  if (options.background) {
    // The manifest is read and the segments mapped before the hub serves,
    // so that its first searches use them: that reads no more than the
    // headers. Should it fail, the thread starts over.
    {
      MutexLock build(raw->build_mu_);
      (void)raw->Guarded([raw] { return raw->Load(); });
    }
    raw->thread_ = std::thread([raw] { raw->Run(); });
    raw->merger_ = std::thread([raw] { raw->RunMerges(); });
  }
  return raw;
}

Manifest RecallIndex::CurrentManifest() const {
  ReaderLock lock(mu_);
  return manifest_;
}

RecallIndex* RecallIndex::Of(store::Store& store) {
  return store.recall_index();
}

// Raising requested_ above done_ ends Run's wait and starts another pass.
void RecallIndex::Notify() const {
  {
    MutexLock lock(wake_mu_);
    ++requested_;
  }
  wake_.notify_all();
}

bool RecallIndex::Stopping() {
  MutexLock lock(wake_mu_);
  return stop_;
}

Status RecallIndex::WaitCaughtUp() {
  // Without a builder thread, the catch-up runs on the caller's thread.
  if (!thread_.joinable()) return CatchUp();
  MutexLock lock(wake_mu_);
  // The wait ends once Run records a done_ at least equal to this ticket. That pass took its
  // ticket after this request, so it read every row committed before the call.
  const uint64_t ticket = ++requested_;
  wake_.notify_all();
  while (done_ < ticket && !stop_) wake_.wait(lock);
  return last_;
}

template <class F>
Status RecallIndex::Guarded(F step) {
  // Once a step has thrown, every later guarded step is refused.
  if (failed_.load(std::memory_order_acquire)) {
    return InternalError(kThreadFailed);
  }
  try {
    return step();
  } catch (const std::exception& e) {
    // What was half done cannot be trusted: from now on searches scan.
    failed_.store(true, std::memory_order_release);
    return InternalError(std::string(kThreadFailed) + ": " + e.what());
  }
}

void RecallIndex::Run() {
  // The first pass reads the manifest (or starts over) without being asked.
  for (bool first = true;; first = false) {
    uint64_t ticket;
    {
      MutexLock lock(wake_mu_);
      // The first pass runs unasked, and a reported torn segment also wakes the builder. The
      // ticket is taken before the pass, so requests made during it cause another pass.
      while (!stop_ && requested_ <= done_ && !first &&
             !torn_seen_.load(std::memory_order_relaxed)) {
        wake_.wait(lock);
      }
      if (stop_) break;
      ticket = requested_;
    }
    Status status = Guarded([this] { return CatchUp(); });
    {
      MutexLock lock(wake_mu_);
      last_ = status;
      done_ = ticket;
    }
    wake_.notify_all();
  }
  // Keep what is held in memory for the next start.
  (void)Guarded([this] { return Save(); });
}

void RecallIndex::RunMerges() {
  // Merging is background work: imports and searches come first.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                kMergeNice);
  // seen follows published_, so the merger looks for work after each flush; the inner loop merges
  // until MergeOnce finds nothing or fails.
  uint64_t seen = 0;
  for (;;) {
    {
      MutexLock lock(wake_mu_);
      while (!stop_ && published_ == seen) wake_.wait(lock);
      if (stop_) return;
      seen = published_;
    }
    for (bool merged = true; merged;) {
      Status status = Guarded([&] {
        auto once = MergeOnce();
        merged = once.ok() && *once;
        return once.status();
      });
      merged = merged && status.ok();
    }
  }
}

Status RecallIndex::StartOver(Origin origin) {
  Manifest m;
  // A fresh random id marks the new index, and the manifest is written before any state changes.
  // If the write fails, memory still describes the old files.
  m.index_id = RandomId();
  RETURN_IF_ERROR(DataIdentity(*db_, dir_, m));
  {
    MutexLock publish(publish_mu_);
    RETURN_IF_ERROR(WriteManifest(index_dir_,
                                  Join(index_dir_, kManifestTempFile),
                                  Join(index_dir_, kManifestFile), m));
    WriterLock lock(mu_);
    manifest_ = m;
    segments_.clear();
    mem_ = MemTable();
    // through_ 0 makes CatchUp reread every row from the start.
    through_ = 0;
    origin_ = origin;
    loaded_ = true;
  }
  RemoveUnlisted(m);
  return Status();
}

void RecallIndex::RemoveUnlisted(const Manifest& m) {
  // Only the manifest and the files of listed segments are kept; temporary manifests and dropped
  // segments go.
  std::vector<std::string> keep = {kManifestFile};
  for (const ManifestSegment& s : m.segments) {
    keep.push_back(SegmentFileName(s.name.segment_id));
  }
  DIR* d = ::opendir(index_dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> gone;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    gone.push_back(name);
  }
  ::closedir(d);
  // Only files are removed: a directory here is nothing the index made.
  for (const std::string& name : gone) {
    (void)::unlinkat(AT_FDCWD, Join(index_dir_, name).c_str(), 0);
  }
}

Status RecallIndex::Load() {
  // What an earlier version kept is of no use any more.
  for (const char* old : {kOldIndexFile, kOldIndexTempFile}) {
    const std::string path = Join(dir_, old);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      (void)::unlink(path.c_str());
    }
  }
  // The directory: created private when missing; anything else in its place
  // is removed first.
  Origin origin = Origin::kMissing;
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the directory is removed rather
  // than used.
  if (::lstat(index_dir_.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(index_dir_.c_str()) != 0) {
        return files::PosixError("remove", index_dir_, errno);
      }
      origin = Origin::kTorn;
    } else if ((st.st_mode & 077) != 0 &&
               ::chmod(index_dir_.c_str(), 0700) != 0) {
      return files::PosixError("chmod", index_dir_, errno);
    }
  }
  // EEXIST is expected when the directory was already there.
  if (::mkdir(index_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return files::PosixError("mkdir", index_dir_, errno);
  }
  bool missing = false;
  auto read = ReadManifest(Join(index_dir_, kManifestFile), &missing);
  if (!read.ok()) {
    // The start counts as missing only when the manifest was missing and the directory was not
    // replaced; any other read failure counts as torn.
    return StartOver(missing && origin == Origin::kMissing ? Origin::kMissing
                                                           : Origin::kTorn);
  }
  Manifest m = std::move(read).value();
  Manifest data;
  RETURN_IF_ERROR(DataIdentity(*db_, dir_, data));
  if (data.instance != m.instance || data.device != m.device ||
      data.inode != m.inode) {
    return StartOver(Origin::kForeign);
  }
  // Keep the segments from the first on that open and whose sample row is
  // still the row they saw.
  origin = Origin::kFile;
  std::vector<std::shared_ptr<const Segment>> segments;
  ASSIGN_OR_RETURN(store::Statement row, db_->Prepare(kRowId));
  size_t kept = 0;
  // Kept segments must cover rows without a gap from the start, so the scan stops at the first
  // segment that fails to open or whose sample row no longer matches.
  for (; kept < m.segments.size(); ++kept) {
    const ManifestSegment& s = m.segments[kept];
    auto opened = Segment::Open(
        Join(index_dir_, SegmentFileName(s.name.segment_id)), s.name);
    if (!opened.ok()) {
      origin = Origin::kTorn;
      break;
    }
    // A sample_row of 0 means the segment has no sample to check.
    if (s.sample_row != 0) {
      RETURN_IF_ERROR(row.Bind({s.sample_row}));
      ASSIGN_OR_RETURN(bool found, row.Step());
      // The id now stored at the sample rowid must equal the recorded one.
      const bool same = found && row.TextView(0) == s.sample_id;
      row.Reset();
      if (!same) {
        origin = Origin::kStale;
        break;
      }
    }
    segments.push_back(std::move(opened).value());
  }
  // If nothing survives of a non-empty manifest, the index restarts and keeps the reason found.
  if (kept == 0 && !m.segments.empty()) return StartOver(origin);
  const bool cut = kept < m.segments.size();
  m.segments.resize(kept);
  {
    MutexLock publish(publish_mu_);
    // A cut manifest is rewritten so that RemoveUnlisted deletes the dropped segments' files.
    if (cut) {
      RETURN_IF_ERROR(WriteManifest(index_dir_,
                                    Join(index_dir_, kManifestTempFile),
                                    Join(index_dir_, kManifestFile), m));
    }
    WriterLock lock(mu_);
    manifest_ = m;
    segments_ = std::move(segments);
    mem_ = MemTable();
    // Rows past the last kept segment are not in memory after a load; CatchUp reads them again
    // from the database.
    through_ = m.segments.empty() ? 0 : m.segments.back().name.last_row;
    origin_ = origin;
    loaded_ = true;
  }
  RemoveUnlisted(m);
  return Status();
}

Status RecallIndex::DropTorn() {
  // The flag is cleared first, so a torn report arriving during this call requests another pass.
  torn_seen_.store(false, std::memory_order_relaxed);
  std::vector<std::string> gone;
  {
    MutexLock publish(publish_mu_);
    size_t first = 0;
    {
      ReaderLock lock(mu_);
      while (first < segments_.size() && !segments_[first]->torn()) ++first;
      if (first == segments_.size()) return Status();
    }
    Manifest m = CurrentManifest();
    for (size_t i = first; i < m.segments.size(); ++i) {
      gone.push_back(SegmentFileName(m.segments[i].name.segment_id));
    }
    // Everything from the first torn segment on is dropped, since later segments would leave a gap
    // in coverage.
    m.segments.resize(first);
    RETURN_IF_ERROR(WriteManifest(index_dir_,
                                  Join(index_dir_, kManifestTempFile),
                                  Join(index_dir_, kManifestFile), m));
    WriterLock lock(mu_);
    manifest_ = m;
    segments_.resize(first);
    // The rows in memory follow the dropped segments, so they are discarded, and through_ rewinds
    // to the last kept row for CatchUp to reread.
    mem_ = MemTable();
    through_ = m.segments.empty() ? 0 : m.segments.back().name.last_row;
    origin_ = Origin::kTorn;
  }
  // Files are removed only after the shorter manifest is written, so a listed file always exists.
  for (const std::string& name : gone) {
    (void)::unlink(Join(index_dir_, name).c_str());
  }
  return Status();
}

Status RecallIndex::CatchUp() {
  MutexLock build(build_mu_);
  bool loaded;
  {
    ReaderLock lock(mu_);
    loaded = loaded_;
  }
  // Loading happens lazily when Attach did not load or the load failed.
  if (!loaded) RETURN_IF_ERROR(Load());
  if (torn_seen_.load(std::memory_order_relaxed)) RETURN_IF_ERROR(DropTorn());
  std::vector<uint32_t> keys;
  for (bool more = true; more;) {
    // A stop does not wait for a long build: what is written so far stays
    // valid, and the next start goes on from there.
    if (Stopping()) break;
    Batch batch;
    RETURN_IF_ERROR(ReadBatch(batch, more));
    for (const Batch::Row& r : batch.rows) {
      const std::string_view text =
          std::string_view(batch.text).substr(r.text_at, r.text_size);
      bool full;
      {
        ReaderLock lock(mu_);
        // Fullness is checked before each Add. Flush runs without mu_, since it takes its own
        // locks.
        full = mem_.Full(r.text_size, r.keys_size, options_.segment_rows);
      }
      if (full) RETURN_IF_ERROR(Flush());
      keys.assign(batch.keys.begin() + r.keys_at,
                  batch.keys.begin() + r.keys_at + r.keys_size);
      WriterLock lock(mu_);
      mem_.Add(r.row, mem_.Scope(r.project, r.environment), keys, text);
      // Advancing through_ row by row lets searches count each added row as covered.
      through_ = r.row;
    }
    WriterLock lock(mu_);
    // After a batch, through_ moves to batch.last, which can pass rows the join left out.
    through_ = std::max(through_, batch.last);
  }
  return Status();
}

Status RecallIndex::ReadBatch(Batch& out, bool& more) {
  int64_t from;
  {
    ReaderLock lock(mu_);
    from = through_;
  }
  out.last = from;
  more = false;
  // At kMaxRow nothing more can be indexed.
  if (from >= kMaxRow) return Status();
  // The newest rowid now: rows committed later are read by the next step.
  ASSIGN_OR_RETURN(store::Statement newest, db_->Prepare(kNewest));
  ASSIGN_OR_RETURN(bool any, newest.Step());
  if (!any || newest.IsNull(0)) return Status();
  // Capping at kMaxRow keeps every indexed rowid within 32 bits.
  const int64_t upto = std::min(newest.Int64(0), kMaxRow);
  newest.Reset();
  if (upto <= from) return Status();

  ASSIGN_OR_RETURN(store::Statement rows, db_->Prepare(kBatchSql));
  RETURN_IF_ERROR(rows.Bind({from, upto, int64_t{options_.batch_rows}}));
  // The GramSet's 2 MiB of bits is allocated once per thread and reused across batches.
  static thread_local GramSet grams;
  std::vector<uint32_t> keys;
  int64_t n = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    ++n;
    const int64_t rowid = rows.Int64(0);
    const std::string_view fold = rows.TextView(3);
    grams.Of(fold, keys);
    Batch::Row r;
    r.row = static_cast<uint32_t>(rowid);
    r.project = rows.Text(1);
    r.environment = rows.Text(2);
    r.keys_at = out.keys.size();
    r.keys_size = keys.size();
    out.keys.insert(out.keys.end(), keys.begin(), keys.end());
    r.text_at = out.text.size();
    r.text_size = fold.size();
    out.text.append(fold);
    out.rows.push_back(std::move(r));
    out.last = rowid;
  }
  rows.Reset();
  // A short step read everything up to `upto`, including rows the join
  // left out (they can never match a search of any scope).
  if (n < options_.batch_rows) {
    out.last = upto;
  } else {
    more = true;
  }
  return Status();
}

Status RecallIndex::Save() {
  MutexLock build(build_mu_);
  {
    ReaderLock lock(mu_);
    if (!loaded_) return Status();  // nothing read yet: keep the files
  }
  return Flush();
}

Status RecallIndex::Flush() {
  SegmentName name;
  uint32_t sample = 0;
  {
    ReaderLock lock(mu_);
    // The rows in memory run from covered + 1 to through_.
    const int64_t covered = manifest_.segments.empty()
                                ? 0
                                : manifest_.segments.back().name.last_row;
    if (through_ <= covered) return Status();
    // After a failed write, flushes are refused until the backoff time passes.
    if (std::chrono::steady_clock::now() < retry_at_) {
      return InternalError(kRetryLater);
    }
    name.index_id = manifest_.index_id;
    name.first_row = static_cast<uint32_t>(covered + 1);
    name.last_row = static_cast<uint32_t>(through_);
    // The sample is the newest row in memory, or 0 when memory holds no row.
    sample = mem_.last_row();
  }
  name.segment_id = NewSegmentId();
  const std::string path = Join(index_dir_, SegmentFileName(name.segment_id));
  // Only this thread changes the rows in memory, so they can be read here
  // without the lock while searches read them too.
  auto written = WriteSegment(path, name, *BuildersMem().Source());
  Status status = written.status();
  std::shared_ptr<const Segment> segment;
  if (status.ok()) {
    auto opened = Segment::Open(path, *written);
    status = opened.status();
    if (status.ok()) segment = std::move(opened).value();
  }
  ManifestSegment entry;
  if (status.ok()) {
    entry.name = *written;
    // The sample's message id is recorded so that Load can later check the rows were not replaced.
    if (sample != 0) {
      ASSIGN_OR_RETURN(store::Statement row, db_->Prepare(kRowId));
      RETURN_IF_ERROR(row.Bind({int64_t{sample}}));
      ASSIGN_OR_RETURN(bool found, row.Step());
      if (!found) return InternalError(store::kNoRows);
      entry.sample_row = sample;
      entry.sample_id = row.Text(0);
    }
    MutexLock publish(publish_mu_);
    Manifest m = CurrentManifest();
    m.segments.push_back(entry);
    status = WriteManifest(index_dir_, Join(index_dir_, kManifestTempFile),
                           Join(index_dir_, kManifestFile), m);
    if (status.ok()) {
      // The old table is swapped into done and freed at return, after mu_ is released, so searches
      // do not wait for the free.
      MemTable done;
      {
        WriterLock lock(mu_);
        manifest_ = m;
        segments_.push_back(segment);
        std::swap(mem_, done);
        retry_seconds_ = 0;
      }
      {
        MutexLock lock(wake_mu_);
        // Raising published_ wakes the merger to look for a run.
        ++published_;
      }
      wake_.notify_all();
      return Status();
    }
  }
  // Nothing of the failed write stays behind; the rows stay in memory and
  // the write is tried again later.
  segment.reset();
  (void)::unlink(path.c_str());
  WriterLock lock(mu_);
  // Each failure doubles the wait within the bounds, so a first failure from 0 waits
  // kRetryFirstSeconds and the next waits twice that.
  retry_seconds_ =
      std::clamp(retry_seconds_ * 2, kRetryFirstSeconds, kRetryLongestSeconds);
  retry_at_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(retry_seconds_);
  return status;
}

Result<bool> RecallIndex::MergeOnce() {
  std::vector<std::shared_ptr<const Segment>> run;
  SegmentName name;
  {
    ReaderLock lock(mu_);
    const auto& all = manifest_.segments;
    // This finds the first position i where kMergeWidth consecutive segments share the size class
    // of segment i.
    for (size_t i = 0; i + kMergeWidth <= all.size() && run.empty(); ++i) {
      const int c = SizeClass(all[i].name, options_.merge_unit_rows);
      size_t j = i + 1;
      while (j < all.size() && j - i < kMergeWidth &&
             SizeClass(all[j].name, options_.merge_unit_rows) == c) {
        ++j;
      }
      if (j - i == kMergeWidth) {
        // segments_ runs parallel to manifest_.segments, so the same indices select the open
        // segments.
        run.assign(segments_.begin() + i, segments_.begin() + j);
      }
    }
    if (run.empty()) return false;
    name.index_id = manifest_.index_id;
    name.first_row = run.front()->name().first_row;
    name.last_row = run.back()->name().last_row;
  }
  ManifestSegment entry;
  {
    ReaderLock lock(mu_);
    // The newest sample of the run is the merged segment's.
    for (const ManifestSegment& s : manifest_.segments) {
      // The last matching entry in manifest order is the newest sample of the run.
      if (s.name.first_row >= name.first_row &&
          s.name.last_row <= name.last_row && s.sample_row != 0) {
        entry.sample_row = s.sample_row;
        entry.sample_id = s.sample_id;
      }
    }
  }
  name.segment_id = NewSegmentId();
  const std::string path = Join(index_dir_, SegmentFileName(name.segment_id));
  MergeSource source(run, [this] { return Stopping(); });
  auto written = WriteSegment(path, name, source);
  if (!written.ok()) {
    // A torn input sets the flag and wakes the builder, which drops the damaged segment and those
    // after it.
    if (written.status().message() == kTornSegment) {
      torn_seen_.store(true, std::memory_order_relaxed);
      Notify();
    }
    return written.status();
  }
  auto opened = Segment::Open(path, *written);
  if (!opened.ok()) {
    (void)::unlink(path.c_str());
    return opened.status();
  }
  entry.name = *written;
  std::vector<std::string> gone;
  {
    MutexLock publish(publish_mu_);
    Manifest m = CurrentManifest();
    // The run may have been dropped meanwhile (a damaged segment).
    size_t at = 0;
    // The run is located by the segment ids of its members. If DropTorn has shortened the
    // manifest, the run is not intact and the merged file is discarded.
    while (at < m.segments.size() &&
           m.segments[at].name.segment_id != run.front()->name().segment_id) {
      ++at;
    }
    bool intact = at + run.size() <= m.segments.size();
    for (size_t k = 0; intact && k < run.size(); ++k) {
      intact = m.segments[at + k].name.segment_id == run[k]->name().segment_id;
    }
    if (!intact) {
      (void)::unlink(path.c_str());
      return false;
    }
    for (size_t k = 0; k < run.size(); ++k) {
      gone.push_back(SegmentFileName(run[k]->name().segment_id));
    }
    m.segments.erase(m.segments.begin() + at,
                     m.segments.begin() + at + run.size());
    // The merged entry takes the run's place, so manifest order stays ascending by row.
    m.segments.insert(m.segments.begin() + at, entry);
    Status status =
        WriteManifest(index_dir_, Join(index_dir_, kManifestTempFile),
                      Join(index_dir_, kManifestFile), m);
    if (!status.ok()) {
      (void)::unlink(path.c_str());
      return status;
    }
    WriterLock lock(mu_);
    manifest_ = m;
    segments_.erase(segments_.begin() + at,
                    segments_.begin() + at + run.size());
    segments_.insert(segments_.begin() + at, std::move(opened).value());
  }
  // Searches that still map the old files keep them until they are done.
  for (const std::string& file : gone) {
    (void)::unlink(Join(index_dir_, file).c_str());
  }
  return true;
}

uint64_t RecallIndex::NewSegmentId() {
  MutexLock publish(publish_mu_);
  WriterLock lock(mu_);
  // The counter changes only in memory here and is written with the next manifest. publish_mu_ is
  // taken before mu_, as elsewhere.
  return manifest_.next_segment++;
}

// Merges synchronously until no run qualifies and returns how many merges it made; the first error
// stops it.
Result<int> RecallIndex::Merge() {
  int n = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool merged, MergeOnce());
    if (!merged) return n;
    ++n;
  }
}

Found RecallIndex::Find(std::string_view project, std::string_view environment,
                        const std::vector<std::string>& terms, size_t want,
                        int64_t upto) const {
  ReaderLock lock(mu_);
  Found out;
  // After a builder failure, Find returns an empty result.
  if (failed_.load(std::memory_order_acquire)) return out;
  // Rows above through_ are not indexed yet, so the result covers at most through_.
  out.through = std::min(through_, upto);
  if (want == 0 || out.through <= 0) return out;
  // Terms of more than three bytes are tested on each candidate's text; the
  // lists of shorter ones hold exactly the rows that contain them.
  std::vector<std::string_view> tested;
  // Each key with the first term it came from.
  std::vector<std::pair<uint32_t, uint32_t>> by_key;
  std::vector<uint32_t> keys;
  for (size_t t = 0; t < terms.size(); ++t) {
    if (terms[t].size() > 3) tested.push_back(terms[t]);
    keys.clear();
    TermKeys(terms[t], keys);
    for (uint32_t key : keys) {
      by_key.emplace_back(key, static_cast<uint32_t>(t));
    }
  }
  // Sorting by (key, term) and keeping the first of each key yields distinct ascending keys, with
  // groups[i] the smallest term index that gave keys[i]. For example, "abcd" and "bcd" give abc
  // with 0 and bcd with 0.
  std::sort(by_key.begin(), by_key.end());
  keys.clear();
  std::vector<uint32_t> groups;
  for (const auto& [key, term] : by_key) {
    if (!keys.empty() && keys.back() == key) continue;
    keys.push_back(key);
    groups.push_back(term);
  }
  const auto limit = static_cast<uint32_t>(out.through);
  mem_.Find(project, environment, keys, tested, want, limit, out.rows);
  // Segments are read newest first after the rows in memory, stopping once want rows are found.
  for (size_t i = segments_.size(); i-- > 0 && out.rows.size() < want;) {
    if (!segments_[i]->Match(project, environment, keys, groups, tested, want,
                             limit, out.rows)) {
      // A damaged file: this search scans, and the index drops the file.
      torn_seen_.store(true, std::memory_order_relaxed);
      Notify();
      return Found();
    }
  }
  return out;
}

int64_t RecallIndex::through() const {
  ReaderLock lock(mu_);
  return through_;
}

Origin RecallIndex::origin() const {
  ReaderLock lock(mu_);
  return origin_;
}

size_t RecallIndex::segments() const {
  ReaderLock lock(mu_);
  return segments_.size();
}

size_t RecallIndex::MemoryBytes() const {
  ReaderLock lock(mu_);
  // Counts the rows in memory, their memo and each segment's memo.
  size_t n = mem_.bytes() + mem_.memo_bytes();
  for (const auto& s : segments_) n += s->memo_bytes();
  return n;
}

}  // namespace vantorel::hub::index
