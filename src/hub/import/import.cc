#include "hub/import/import.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/unicode.h"
#include "hub/import/catalogue.h"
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

// The visible turns found by the scan, decoded once: the native identifier,
// the timestamp and the visible text of every turn, one after another in one
// text, so that the write step needs no second decoding of the line and a
// snapshot of many small turns costs a small record per turn beside the
// text it holds (a record of six strings cost about 350 bytes).
class PendingTurns {
 public:
  // The arena never holds more than the snapshot (a decoded text is never
  // longer than its JSON); reserving that much touches no memory yet and
  // spares the copies of growing.
  explicit PendingTurns(size_t snapshot_size) { arena_.reserve(snapshot_size); }

  struct Turn {
    uint32_t start = 0;  // in the arena: uuid, then timestamp, then text
    uint32_t uuid_size = 0;
    uint32_t time_size = 0;
    uint32_t text_size = 0;
    uint32_t line = 0;  // a snapshot of at most 16 MiB has fewer lines
    bool assistant = false;
  };

  void Add(const Native& record, const std::string& text, int64_t line) {
    turns_.push_back(Turn{static_cast<uint32_t>(arena_.size()),
                          static_cast<uint32_t>(record.uuid.size()),
                          static_cast<uint32_t>(record.timestamp.size()),
                          static_cast<uint32_t>(text.size()),
                          static_cast<uint32_t>(line),
                          record.type == kAssistant});
    arena_ += record.uuid;
    arena_ += record.timestamp;
    arena_ += text;
  }

  bool empty() const { return turns_.empty(); }
  const std::deque<Turn>& turns() const { return turns_; }
  std::string_view uuid(const Turn& t) const {
    return std::string_view(arena_).substr(t.start, t.uuid_size);
  }
  std::string_view timestamp(const Turn& t) const {
    return std::string_view(arena_).substr(t.start + t.uuid_size, t.time_size);
  }
  std::string_view text(const Turn& t) const {
    return std::string_view(arena_).substr(t.start + t.uuid_size + t.time_size,
                                           t.text_size);
  }
  static std::string_view role(const Turn& t) {
    return t.assistant ? kAssistant : kUser;
  }

 private:
  static constexpr std::string_view kUser = "user";
  static constexpr std::string_view kAssistant = "assistant";
  // A deque grows without copying what it holds.
  std::deque<Turn> turns_;
  std::string arena_;
};

Status AtLine(std::string_view format, int64_t n) {
  return Error(protocol::AtLine(format, n));
}

// The size of a huge page on x86-64 and of the alignment asked for.
constexpr size_t kHugePage = size_t{2} << 20;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The visible text of a message content: a JSON string (null gives the empty
// text) or an array of parts whose "text" parts are joined with line feeds.
// Every other part adds one to `skipped`. False for any other content.
// The parts are decoded one at a time and the text stops growing once it is
// over kMaxMessageBytes (the caller refuses it then), so a huge array costs
// a scan, not memory.
bool VisibleText(const json::Raw& content, std::string& text,
                 int64_t& skipped) {
  // Raw text starts with the value's first byte: only an array can be
  // parts, and an array is never a string.
  if (content.text.empty() || content.text.front() != '[') {
    std::string plain;
    if (!json::Unmarshal(content.text, plain, json::Mode::kLenient).ok()) {
      return false;
    }
    text = std::move(plain);
    return true;
  }
  text.clear();
  bool first = true;
  int64_t others = 0;
  Status parts = json::UnmarshalEach<ContentPart>(
      content.text,
      [&](ContentPart&& part) {
        if (part.type != "text") {
          ++others;
        } else if (text.size() <= kMaxMessageBytes) {
          if (!first) text.push_back('\n');
          text += part.text;
          first = false;
        }
        return Status();
      },
      json::Mode::kLenient);
  if (!parts.ok()) return false;
  skipped += others;
  return true;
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

// The write step: the source row, then every pending message in line order,
// in one data transaction.
Status WriteSnapshot(store::Store& store, const Import& in,
                     const std::string& path_hash, int64_t lines,
                     const PendingTurns& pending, ImportResult& result) {
  int64_t accepted = 0;
  int64_t replayed = 0;
  Status written =
      store::Transaction(*store.data(), [&](store::Database& tx) -> Status {
        RETURN_IF_ERROR(
            tx.Exec(kUpsertSource,
                    {result.source, in.project, in.environment, in.session,
                     in.generation, path_hash, result.snapshot_hash, lines}));
        ASSIGN_OR_RETURN(store::Statement find, tx.Prepare(kMessageHash));
        ASSIGN_OR_RETURN(store::Statement insert, tx.Prepare(kInsertMessage));
        for (const PendingTurns::Turn& turn : pending.turns()) {
          const std::string_view uuid = pending.uuid(turn);
          const std::string_view text = pending.text(turn);
          const std::string id = store::Key({result.source, std::string(uuid)});
          const std::string hash = store::Hash(text);
          RETURN_IF_ERROR(find.Bind({id}));
          ASSIGN_OR_RETURN(bool found, find.Step());
          if (found) {
            bool same = find.TextView(0) == hash;
            sqlite3_reset(find.get());
            if (!same) return Error(kEventConflict);
            ++replayed;
            continue;
          }
          RETURN_IF_ERROR(insert.Bind(
              {id, result.source, uuid, static_cast<int64_t>(turn.line),
               PendingTurns::role(turn), text, hash, pending.timestamp(turn),
               unicode::ToLower(text)}));
          ASSIGN_OR_RETURN(bool row, insert.Step());
          (void)row;
          ++accepted;
        }
        return Status();
      });
  RETURN_IF_ERROR(written);
  result.accepted = accepted;
  result.replayed = replayed;
  return Status();
}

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
  if (bytes.empty() || bytes.back() != '\n' || !unicode::ValidUtf8(bytes)) {
    return Error(kMalformed);
  }

  ImportResult result;
  result.source =
      store::Key({in.project, in.environment, in.session, in.generation});
  result.snapshot_hash = store::Hash(bytes);
  store::DenialLookup denials(store);
  RETURN_IF_ERROR(denials.Allowed(store::kDenySource, result.source));
  RETURN_IF_ERROR(
      denials.Allowed(store::kDenySession,
                      store::Key({in.project, in.environment, in.session})));

  const int64_t line_count = std::count(bytes.begin(), bytes.end(), '\n');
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
              ? result.snapshot_hash
              : store::Hash(std::string_view(bytes).substr(0, prefix));
      if (prefix_hash != existing.TextView(1)) return Error(kPrefixChanged);
    }
  }

  OwnershipCheck ownership(*root);
  std::unordered_set<std::string> seen;
  PendingTurns pending(bytes.size());
  const std::string_view all(bytes);
  size_t pos = 0;
  for (int64_t n = 1; n <= line_count; ++n) {
    const size_t end = all.find('\n', pos);
    const std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;

    if (unicode::TrimSpace(line).empty()) return AtLine(kBlankLine, n);
    Native record;
    if (!json::Unmarshal(line, record, json::Mode::kLenient).ok()) {
      return AtLine(kInvalidJson, n);
    }
    if (record.type != "user" && record.type != "assistant") {
      ++result.skipped;
      continue;
    }
    if (record.session != in.session || !ownership.Owned(record.cwd)) {
      return AtLine(kOwnership, n);
    }
    // Flagged records take part in the uniqueness test too.
    if (record.uuid.empty() || !seen.insert(record.uuid).second) {
      return AtLine(kNativeId, n);
    }
    if (record.sidechain || record.meta || record.compact) {
      ++result.skipped;
      continue;
    }
    if (record.message.role != record.type) return AtLine(kRoleMismatch, n);
    std::string text;
    if (!VisibleText(record.message.content, text, result.skipped)) {
      return AtLine(kUnsupported, n);
    }
    if (text.empty()) {
      ++result.skipped;
      continue;
    }
    if (text.size() > kMaxMessageBytes) return AtLine(kTooLarge, n);

    RETURN_IF_ERROR(denials.Allowed(
        store::kDenyNative,
        store::Key({in.project, in.environment, in.session, record.uuid})));
    RETURN_IF_ERROR(denials.Allowed(store::kDenyMessage,
                                    store::Key({result.source, record.uuid})));
    pending.Add(record, text, n);
  }
  if (pending.empty()) return Error(kNothingVisible);

  RETURN_IF_ERROR(
      WriteSnapshot(store, in, path_hash, line_count, pending, result));
  // The new rows are committed; the recall index reads them in the
  // background, and searches scan them until it has.
  if (index::RecallIndex* recall_index = index::RecallIndex::Of(store)) {
    recall_index->Notify();
  }
  return result;
}

}  // namespace vantorel::hub::import
