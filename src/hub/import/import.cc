#include "hub/import/import.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "hub/import/catalogue.h"
#include "hub/import/scan.h"
#include "hub/import/transcript.h"
#include "hub/index/recall_index.h"
#include "hub/store/identifiers.h"
#include "hub/store/revoke.h"
#include "hub/store/sqlite.h"

namespace vantorel::hub::import {
namespace {

constexpr char kProjectRoot[] =
    "SELECT root FROM projects WHERE project=? AND environment=?";
constexpr char kExistingSource[] =
    "SELECT line_count,snapshot_hash,path_hash FROM sources WHERE id=?";

Status AtLine(std::string_view format, int64_t n) {
  return Error(protocol::AtLine(format, n));
}

// The size of a huge page on x86-64 and of the alignment asked for.
constexpr size_t kHugePage = size_t{2} << 20;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The ownership test of one record's working directory against the stored
// root. Transcripts repeat one directory on nearly every line, so the answer
// for each distinct text is resolved once per import.
class OwnershipCheck {
 public:
  explicit OwnershipCheck(std::string root) : root_(std::move(root)) {}

  bool Owned(const std::string& cwd) {
    if (cwd.empty() || cwd.front() != '/') return false;
    auto it = seen_.find(cwd);
    if (it != seen_.end()) return it->second;
    auto resolved = files::EvalSymlinks(cwd);
    bool owned = resolved.ok() && files::Clean(*resolved) == root_;
    seen_.emplace(cwd, owned);
    return owned;
  }

 private:
  std::string root_;
  std::unordered_map<std::string, bool> seen_;
};

// The write step: the source row, then every visible turn in line order, in
// one data transaction that raises the revision. Turns are written as the
// scan accepts them; a failed statement stops the writing and is kept until
// the scan has ended, since a line that fails anywhere in the snapshot is
// the answer before any failure of the write step. Rolled back unless
// committed.
class SnapshotWriter {
 public:
  SnapshotWriter(store::Store& store, const Import& in,
                 const std::string& source, const std::string& path_hash,
                 int64_t lines, ParallelScan& scan)
      : db_(*store.data()),
        in_(in),
        source_(source),
        path_hash_(path_hash),
        lines_(lines),
        scan_(scan) {}
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;
  ~SnapshotWriter() {
    if (begun_ && !committed_) (void)db_.Exec("ROLLBACK");
  }

  void Add(const Batch& batch, const Scanned& record, int64_t line) {
    if (!failed_.ok()) return;
    failed_ = Write(batch, record, line);
  }

  // Commits what was added; the first failure of a statement instead.
  Status Commit() {
    RETURN_IF_ERROR(failed_);
    if (!begun_) RETURN_IF_ERROR(Begin());
    find_ = store::Statement();
    insert_ = store::Statement();
    RETURN_IF_ERROR(store::Bump(db_));
    RETURN_IF_ERROR(db_.Exec("COMMIT"));
    committed_ = true;
    return Status();
  }

  int64_t accepted() const { return accepted_; }
  int64_t replayed() const { return replayed_; }

 private:
  static constexpr std::string_view kUser = "user";
  static constexpr std::string_view kAssistant = "assistant";

  Status Begin() {
    RETURN_IF_ERROR(db_.Exec("BEGIN"));
    begun_ = true;
    RETURN_IF_ERROR(
        db_.Exec(kUpsertSource,
                 {source_, in_.project, in_.environment, in_.session,
                  in_.generation, path_hash_, scan_.SnapshotHash(), lines_}));
    ASSIGN_OR_RETURN(find_, db_.Prepare(kMessageHash));
    ASSIGN_OR_RETURN(insert_, db_.Prepare(kInsertMessage));
    return Status();
  }

  Status Write(const Batch& batch, const Scanned& record, int64_t line) {
    if (!begun_) RETURN_IF_ERROR(Begin());
    const std::string_view id = batch.piece(record.id);
    const std::string_view hash = batch.piece(record.hash);
    RETURN_IF_ERROR(find_.Bind({id}));
    ASSIGN_OR_RETURN(bool found, find_.Step());
    if (found) {
      bool same = find_.TextView(0) == hash;
      sqlite3_reset(find_.get());
      if (!same) return Error(kEventConflict);
      ++replayed_;
      return Status();
    }
    RETURN_IF_ERROR(insert_.Bind(
        {id, source_, batch.piece(record.uuid), line,
         record.assistant ? kAssistant : kUser, batch.piece(record.text), hash,
         batch.piece(record.timestamp), batch.piece(record.fold)}));
    ASSIGN_OR_RETURN(bool row, insert_.Step());
    (void)row;
    ++accepted_;
    return Status();
  }

  store::Database& db_;
  const Import& in_;
  const std::string& source_;
  const std::string& path_hash_;
  const int64_t lines_;
  ParallelScan& scan_;
  bool begun_ = false;
  bool committed_ = false;
  Status failed_;
  store::Statement find_, insert_;
  int64_t accepted_ = 0;
  int64_t replayed_ = 0;
};

}  // namespace

SnapshotBytes::SnapshotBytes(SnapshotBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SnapshotBytes& SnapshotBytes::operator=(SnapshotBytes&& other) noexcept {
  if (this != &other) {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SnapshotBytes::~SnapshotBytes() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

Result<SnapshotBytes> ReadSnapshot(const std::string& path,
                                   const ReadHooks& hooks) {
  ASSIGN_OR_RETURN(struct stat examined, files::Lstat(path));
  if (!S_ISREG(examined.st_mode) || examined.st_size > kMaxSnapshotBytes) {
    return Error(kNotRegular);
  }
  if (hooks.after_examine) hooks.after_examine();
  // O_NONBLOCK: a FIFO swapped in after the examination must not block the
  // hub (which holds the store mutex); the identity check below refuses it.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return files::PosixError("open", path, errno);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) {
    return files::PosixError("stat", path, errno);
  }
  if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
    return Error(kChangedOpening);
  }

  // One byte past the limit is enough to tell a file that grew too large.
  // The whole limit is reserved (address space only: a page is backed when
  // the read first writes it), so a file that grows while it is read needs
  // no second buffer.
  const size_t cap = static_cast<size_t>(kMaxSnapshotBytes) + 1;
  SnapshotBytes bytes;
  bytes.map_size_ = (cap + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  bytes.map_ = ::mmap(nullptr, bytes.map_size_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (bytes.map_ == MAP_FAILED) {
    bytes.map_ = nullptr;
    return files::PosixError("mmap", path, errno);
  }
  const uintptr_t at = reinterpret_cast<uintptr_t>(bytes.map_);
  bytes.data_ =
      reinterpret_cast<char*>((at + kHugePage - 1) / kHugePage * kHugePage);
  // Only advice: without huge pages the ordinary ones serve.
  (void)::madvise(bytes.data_, bytes.map_size_ - kHugePage, MADV_HUGEPAGE);
  ASSIGN_OR_RETURN(size_t got, files::ReadInto(fd, path, bytes.data_, cap));
  bytes.size_ = got;
  if (hooks.after_read) hooks.after_read();

  struct stat after;
  if (::fstat(fd.get(), &after) != 0) {
    return files::PosixError("stat", path, errno);
  }
  if (got > static_cast<size_t>(kMaxSnapshotBytes) ||
      after.st_size != opened.st_size ||
      !SameTime(after.st_mtim, opened.st_mtim)) {
    return Error(kChangedReading);
  }
  return bytes;
}

Result<ImportResult> ImportSnapshot(store::Store& store, const Import& in) {
  if (in.approval.empty() || in.session.empty() || in.generation.empty()) {
    return Error(kRequired);
  }
  auto root =
      store.policy()->QueryText(kProjectRoot, {in.project, in.environment});
  if (!root.ok()) return Error(kNotRegistered);
  ASSIGN_OR_RETURN(std::string path, files::Absolute(in.path));
  ASSIGN_OR_RETURN(SnapshotBytes snapshot, ReadSnapshot(path));
  const std::string_view bytes = snapshot.view();
  if (bytes.empty() || bytes.back() != '\n') return Error(kMalformed);
  ImportResult result;
  result.source =
      store::Key({in.project, in.environment, in.session, in.generation});
  // The workers read the batches and the scope until `scan` is gone.
  const ScanScope scope{in.project, in.environment, in.session, result.source};
  std::vector<Batch> batches = CutBatches(bytes);
  ParallelScan scan(batches, bytes);
  // Validity and line counts first, on every batch; the snapshot hash is
  // made meanwhile.
  scan.CheckAll();
  int64_t line_count = 0;
  for (const Batch& batch : batches) {
    if (!batch.valid_utf8) return Error(kMalformed);
    line_count += batch.lines;
  }
  // Decoding goes on while the source and its earlier snapshot are checked.
  scan.StartDecoding(scope);
  store::DenialLookup denials(store);
  RETURN_IF_ERROR(denials.Allowed(store::kDenySource, result.source));
  RETURN_IF_ERROR(
      denials.Allowed(store::kDenySession,
                      store::Key({in.project, in.environment, in.session})));

  result.lines = line_count;
  const std::string path_hash = store::Hash(path);

  {
    ASSIGN_OR_RETURN(store::Statement existing,
                     store.data()->Prepare(kExistingSource));
    RETURN_IF_ERROR(existing.Bind({result.source}));
    ASSIGN_OR_RETURN(bool found, existing.Step());
    if (found) {
      const int64_t stored_lines = existing.Int64(0);
      if (path_hash != existing.TextView(2) || line_count < stored_lines) {
        return Error(kRotated);
      }
      // The stored records with their terminators: everything up to and
      // including the stored_lines-th line feed.
      size_t prefix = 0;
      for (int64_t i = 0; i < stored_lines; ++i) {
        prefix = bytes.find('\n', prefix) + 1;
      }
      const std::string prefix_hash =
          prefix == bytes.size()
              ? scan.SnapshotHash()
              : store::Hash(std::string_view(bytes).substr(0, prefix));
      if (prefix_hash != existing.TextView(1)) return Error(kPrefixChanged);
    }
  }

  // The checks that depend on earlier lines, batch by batch in line order.
  OwnershipCheck ownership(*root);
  std::unordered_set<std::string_view> seen;
  SnapshotWriter writer(store, in, result.source, path_hash, line_count, scan);
  int64_t visible = 0;
  int64_t base = 0;  // lines before the batch
  for (size_t b = 0; b < batches.size(); ++b) {
    const Batch& batch = scan.Decoded(b);
    for (const Scanned& record : batch.records) {
      const int64_t n = base + record.line;
      if (!ownership.Owned(std::string(batch.piece(record.cwd)))) {
        return AtLine(kOwnership, n);
      }
      // Flagged records take part in the uniqueness test too.
      const std::string_view uuid = batch.piece(record.uuid);
      if (uuid.empty() || !seen.insert(uuid).second) {
        return AtLine(kNativeId, n);
      }
      switch (record.outcome) {
        case Outcome::kFlagged:
          ++result.skipped;
          continue;
        case Outcome::kMissingId:  // refused above
          return AtLine(kNativeId, n);
        case Outcome::kWrongRole:
          return AtLine(kRoleMismatch, n);
        case Outcome::kBadContent:
          return AtLine(kUnsupported, n);
        case Outcome::kEmpty:
          result.skipped += record.others + 1;
          continue;
        case Outcome::kOversized:
          return AtLine(kTooLarge, n);
        case Outcome::kVisible:
          break;
      }
      result.skipped += record.others;
      RETURN_IF_ERROR(
          denials.Allowed(store::kDenyNative, batch.piece(record.native_key)));
      RETURN_IF_ERROR(
          denials.Allowed(store::kDenyMessage, batch.piece(record.id)));
      writer.Add(batch, record, n);
      ++visible;
    }
    if (batch.stop != nullptr)
      return AtLine(batch.stop, base + batch.stop_line);
    result.skipped += batch.skipped;
    base += batch.lines;
  }
  if (visible == 0) return Error(kNothingVisible);
  result.snapshot_hash = scan.SnapshotHash();
  RETURN_IF_ERROR(writer.Commit());
  result.accepted = writer.accepted();
  result.replayed = writer.replayed();
  // The new rows are committed; the recall index reads them in the
  // background, and searches scan them until it has.
  if (index::RecallIndex* recall_index = index::RecallIndex::Of(store)) {
    recall_index->Notify();
  }
  return result;
}

}  // namespace vantorel::hub::import
