#include "hub/index/recall_index.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/files.h"
#include "hub/store/catalogue.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::index {
namespace {

// File layout: magic, then little-endian fields (see Serialize), then the
// Hash (64 hexadecimal characters) of everything before it.
constexpr char kMagic[] = "vantorel recall index 2\n";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;
constexpr size_t kChecksumSize = 64;
// Rows whose identifiers the file records to recognise its data.
constexpr int kSamples = 16;
// The file is rewritten when the rows it lacks reach this share of it (and
// when the store closes): rewriting it after every import would cost more
// than the import.
constexpr int64_t kSaveGrowthPercent = 50;
constexpr int64_t kMinSaveRows = 1000;
// Folded bodies are copied into chunks that grow with the index up to this
// size (a body never spans two chunks).
constexpr size_t kMinChunk = size_t{1} << 20;
constexpr size_t kMaxChunk = size_t{1} << 26;

constexpr char kMetaInstance[] = "SELECT instance FROM meta";
constexpr char kRowId[] = "SELECT id FROM messages WHERE rowid=?";
constexpr char kBatch[] =
    "SELECT m.rowid,s.project,s.environment,m.body_fold FROM messages m JOIN "
    "sources s ON s.id=m.source WHERE m.rowid>? AND m.rowid<=? ORDER BY "
    "m.rowid LIMIT ?";
constexpr char kNewest[] = "SELECT max(rowid) FROM messages";
constexpr char kBusyTimeout[] = "PRAGMA busy_timeout=5000";

// Rowids are kept as 32-bit values; newer rows stay out of the index and are
// scanned like any row it does not cover yet.
constexpr int64_t kMaxRow = std::numeric_limits<uint32_t>::max();

// Keys of byte sequences: the length in the top byte, the bytes below it.
uint32_t Key1(uint8_t a) { return (1u << 24) | a; }
uint32_t Key2(uint8_t a, uint8_t b) { return (2u << 24) | (a << 8) | b; }
uint32_t Key3(uint8_t a, uint8_t b, uint8_t c) {
  return (3u << 24) | (a << 16) | (b << 8) | c;
}

// The distinct keys of `text`, in first-seen order. Marks live in bit sets
// indexed by the bytes and are cleared again before returning.
class GramSet {
 public:
  GramSet() : seen3_(size_t{1} << 24) {}

  const std::vector<uint32_t>& Of(std::string_view text) {
    keys_.clear();
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
      Mark(seen1_, b[i], Key1(b[i]));
      if (i + 1 < n) {
        Mark(seen2_, (b[i] << 8) | b[i + 1], Key2(b[i], b[i + 1]));
      }
      if (i + 2 < n) {
        Mark(seen3_, (b[i] << 16) | (b[i + 1] << 8) | b[i + 2],
             Key3(b[i], b[i + 1], b[i + 2]));
      }
    }
    for (uint32_t key : keys_) {
      const uint32_t bytes = key & 0xffffff;
      switch (key >> 24) {
        case 1:
          seen1_[bytes] = false;
          break;
        case 2:
          seen2_[bytes] = false;
          break;
        default:
          seen3_[bytes] = false;
      }
    }
    return keys_;
  }

 private:
  template <class Bits>
  void Mark(Bits& bits, uint32_t at, uint32_t key) {
    if (bits[at]) return;
    bits[at] = true;
    keys_.push_back(key);
  }

  std::vector<bool> seen1_ = std::vector<bool>(256);
  std::vector<bool> seen2_ = std::vector<bool>(65536);
  std::vector<bool> seen3_;
  std::vector<uint32_t> keys_;
};

// The keys a term's occurrences always contain: the term itself when it is
// one to three bytes long, else each of its three-byte sequences.
std::vector<uint32_t> TermKeys(std::string_view term) {
  const auto* b = reinterpret_cast<const uint8_t*>(term.data());
  switch (term.size()) {
    case 0:
      return {};
    case 1:
      return {Key1(b[0])};
    case 2:
      return {Key2(b[0], b[1])};
    default:
      break;
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 2 < term.size(); ++i) {
    out.push_back(Key3(b[i], b[i + 1], b[i + 2]));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Little-endian writing and bounds-checked reading of the file's fields.
class Writer {
 public:
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void U64(uint64_t v) { Raw(&v, sizeof v); }
  void Text(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void Bitmap(const ::Roaring& r) {
    const size_t size = r.getSizeInBytes(/*portable=*/true);
    U64(size);
    const size_t at = out_.size();
    out_.resize(at + size);
    r.write(out_.data() + at, /*portable=*/true);
  }
  std::string& bytes() { return out_; }

 private:
  void Raw(const void* p, size_t n) {
    out_.append(static_cast<const char*>(p), n);
  }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U32(uint32_t& v) { return Raw(&v, sizeof v); }
  bool U64(uint64_t& v) { return Raw(&v, sizeof v); }
  bool Text(std::string& s) {
    uint32_t n;
    if (!U32(n) || n > in_.size()) return false;
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Bitmap(::Roaring& r) {
    uint64_t n;
    if (!U64(n) || n > in_.size()) return false;
    roaring_bitmap_t* b =
        roaring_bitmap_portable_deserialize_safe(in_.data(), n);
    if (b == nullptr) return false;
    // The wrapper takes the bitmap over and frees the handle itself.
    r = ::Roaring(b);
    in_.remove_prefix(n);
    return true;
  }
  bool Bytes(std::string_view& s, uint64_t n) {
    if (in_.size() < n) return false;
    s = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  bool Raw(void* p, size_t n) {
    if (in_.size() < n) return false;
    std::memcpy(p, in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }
  std::string_view in_;
};

std::string Join(const std::string& dir, const char* name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// Whole-file reading of a private regular file that is not a link.
Result<std::string> ReadPrivate(const std::string& path, bool& missing) {
  missing = false;
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    missing = errno == ENOENT;
    return files::PosixError("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return files::PosixError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return InternalError("index file must be a private regular file");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::PosixError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The identity of the data file the index describes.
struct Identity {
  std::string instance;
  uint64_t device = 0;
  uint64_t inode = 0;
};

Result<Identity> DataIdentity(store::Database& db, const std::string& dir) {
  Identity id;
  ASSIGN_OR_RETURN(id.instance, db.QueryText(kMetaInstance));
  const std::string path = Join(dir, store::kDataFile);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return files::PosixError("stat", path, errno);
  }
  id.device = st.st_dev;
  id.inode = st.st_ino;
  return id;
}

}  // namespace

// The keys and scopes of one step's rows; rowids ascending in every list.
struct RecallIndex::Postings {
  std::unordered_map<uint32_t, std::vector<uint32_t>> grams;
  std::map<std::pair<std::string, std::string>, std::vector<uint32_t>> scopes;
  // The folded bodies one after the other, with each row's rowid and size.
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> text_rows;
  int64_t last = 0;  // the newest rowid read
  int64_t rows = 0;
};

RecallIndex::RecallIndex(std::string dir, std::unique_ptr<store::Database> db,
                         Options options)
    : dir_(std::move(dir)), options_(options), db_(std::move(db)) {}

RecallIndex::~RecallIndex() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
}

Result<RecallIndex*> RecallIndex::Attach(store::Store& store, Options options) {
  if (store.data() == nullptr) return InternalError(store::kClosed);
  ASSIGN_OR_RETURN(std::unique_ptr<store::Database> db,
                   store::Database::Open(Join(store.dir(), store::kDataFile)));
  RETURN_IF_ERROR(db->Exec(kBusyTimeout));
  std::unique_ptr<RecallIndex> index(
      new RecallIndex(store.dir(), std::move(db), options));
  RecallIndex* raw = index.get();
  // What was attached before is dropped here, its thread stopped.
  (void)store.set_derived(std::move(index));
  if (options.background) raw->thread_ = std::thread([raw] { raw->Run(); });
  return raw;
}

RecallIndex* RecallIndex::Of(store::Store& store) {
  return dynamic_cast<RecallIndex*>(store.derived());
}

void RecallIndex::Notify() {
  {
    std::lock_guard<std::mutex> lock(wake_mu_);
    ++requested_;
  }
  wake_.notify_all();
}

Status RecallIndex::WaitCaughtUp() {
  if (!thread_.joinable()) return CatchUp();
  std::unique_lock<std::mutex> lock(wake_mu_);
  const uint64_t ticket = ++requested_;
  wake_.notify_all();
  wake_.wait(lock, [&] { return done_ >= ticket || stop_; });
  return last_;
}

void RecallIndex::Run() {
  // The first pass reads the file (or rebuilds) without being asked.
  for (bool first = true;; first = false) {
    uint64_t ticket;
    {
      std::unique_lock<std::mutex> lock(wake_mu_);
      wake_.wait(lock, [&] { return stop_ || requested_ > done_ || first; });
      if (stop_) break;
      ticket = requested_;
    }
    Status status = CatchUp();
    if (status.ok()) {
      // Rewrite the file once it lacks a good share of what is indexed.
      int64_t rows, saved;
      {
        std::shared_lock<std::shared_mutex> lock(mu_);
        rows = rows_;
        saved = saved_rows_;
      }
      const int64_t missing = rows - saved;
      if (missing > 0 && (saved == 0 || missing >= kMinSaveRows) &&
          missing * 100 >= saved * kSaveGrowthPercent) {
        status = Save();
      }
    }
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      last_ = status;
      done_ = ticket;
    }
    wake_.notify_all();
  }
  // Keep what was indexed since the last write for the next start.
  bool dirty;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    dirty = loaded_ && rows_ != saved_rows_;
  }
  if (dirty) (void)Save();
}

Status RecallIndex::CatchUp() {
  std::lock_guard<std::mutex> build(build_mu_);
  bool loaded;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    loaded = loaded_;
  }
  if (!loaded) RETURN_IF_ERROR(LoadFile());
  for (bool more = true; more;) {
    // A stop does not wait for a long build: what is merged so far stays
    // valid, and the next start goes on from there.
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      if (stop_) break;
    }
    Postings batch;
    RETURN_IF_ERROR(ReadBatch(batch, more));
    Merge(batch);
  }
  return Status();
}

Status RecallIndex::ReadBatch(Postings& out, bool& more) {
  int64_t from;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    from = through_;
  }
  out.last = from;
  more = false;
  if (from >= kMaxRow) return Status();
  // The newest rowid now: rows committed later are read by the next step.
  ASSIGN_OR_RETURN(store::Statement newest, db_->Prepare(kNewest));
  ASSIGN_OR_RETURN(bool any, newest.Step());
  if (!any || newest.IsNull(0)) return Status();
  const int64_t upto = std::min(newest.Int64(0), kMaxRow);
  newest.Reset();
  if (upto <= from) return Status();

  ASSIGN_OR_RETURN(store::Statement rows, db_->Prepare(kBatch));
  RETURN_IF_ERROR(rows.Bind({from, upto, int64_t{options_.batch_rows}}));
  GramSet grams;
  std::vector<uint32_t>* scope = nullptr;
  std::pair<std::string, std::string> scope_key;
  int64_t n = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, rows.Step());
    if (!row) break;
    ++n;
    const int64_t rowid = rows.Int64(0);
    const auto id = static_cast<uint32_t>(rowid);
    if (scope == nullptr || rows.TextView(1) != scope_key.first ||
        rows.TextView(2) != scope_key.second) {
      scope_key = {rows.Text(1), rows.Text(2)};
      scope = &out.scopes[scope_key];
    }
    scope->push_back(id);
    const std::string_view fold = rows.TextView(3);
    for (uint32_t key : grams.Of(fold)) out.grams[key].push_back(id);
    out.text_rows.emplace_back(id, static_cast<uint32_t>(fold.size()));
    out.text.append(fold);
    out.last = rowid;
    ++out.rows;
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

const char* RecallIndex::Keep(std::string_view text) {
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    chunk_size_ =
        std::max(text.size(), std::clamp(text_bytes_, kMinChunk, kMaxChunk));
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  chunk_used_ += text.size();
  text_bytes_ += text.size();
  return at;
}

void RecallIndex::Merge(Postings& batch) {
  // Only the building thread adds to the chunks; readers see a text once its
  // entry is in texts_, which the lock below guards.
  std::vector<Text> texts;
  texts.reserve(batch.text_rows.size());
  size_t at = 0;
  for (const auto& [row, size] : batch.text_rows) {
    texts.push_back(
        {row, size, Keep(std::string_view(batch.text).substr(at, size))});
    at += size;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  texts_.insert(texts_.end(), texts.begin(), texts.end());
  text_size_ += batch.text.size();
  for (auto& [key, rows] : batch.grams) {
    grams_[key].addMany(rows.size(), rows.data());
  }
  for (auto& [key, rows] : batch.scopes) {
    scopes_[key].addMany(rows.size(), rows.data());
  }
  through_ = std::max(through_, batch.last);
  rows_ += batch.rows;
}

void RecallIndex::Clear() {
  grams_.clear();
  scopes_.clear();
  texts_.clear();
  text_size_ = 0;
  chunks_.clear();
  chunk_used_ = 0;
  chunk_size_ = 0;
  text_bytes_ = 0;
  through_ = 0;
  rows_ = 0;
  saved_rows_ = 0;
}

Status RecallIndex::LoadFile() {
  bool missing = false;
  auto bytes = ReadPrivate(Join(dir_, kIndexFile), missing);
  Origin origin = missing ? Origin::kMissing : Origin::kTorn;
  if (bytes.ok()) RETURN_IF_ERROR(Validate(*bytes, origin));
  std::unique_lock<std::shared_mutex> lock(mu_);
  origin_ = origin;
  loaded_ = true;
  if (origin != Origin::kFile) Clear();
  return Status();
}

Status RecallIndex::Validate(std::string_view bytes, Origin& origin) {
  origin = Origin::kTorn;
  if (bytes.size() < kMagicSize + kChecksumSize ||
      bytes.substr(0, kMagicSize) != kMagic) {
    return Status();
  }
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  if (store::Hash(body) != bytes.substr(body.size())) return Status();

  Reader in(body.substr(kMagicSize));
  Identity file;
  uint64_t through, rows;
  uint32_t samples;
  if (!in.Text(file.instance) || !in.U64(file.device) || !in.U64(file.inode) ||
      !in.U64(through) || !in.U64(rows) || !in.U32(samples) ||
      through > static_cast<uint64_t>(kMaxRow)) {
    return Status();
  }
  std::vector<std::pair<int64_t, std::string>> sampled(samples);
  for (auto& [rowid, id] : sampled) {
    uint64_t r;
    if (!in.U64(r) || !in.Text(id)) return Status();
    rowid = static_cast<int64_t>(r);
  }
  decltype(scopes_) scopes;
  uint32_t count;
  if (!in.U32(count)) return Status();
  for (uint32_t i = 0; i < count; ++i) {
    std::pair<std::string, std::string> key;
    ::Roaring rows_of_scope;
    if (!in.Text(key.first) || !in.Text(key.second) ||
        !in.Bitmap(rows_of_scope)) {
      return Status();
    }
    scopes.emplace(std::move(key), std::move(rows_of_scope));
  }
  decltype(grams_) grams;
  if (!in.U32(count)) return Status();
  grams.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key;
    ::Roaring rows_of_key;
    if (!in.U32(key) || !in.Bitmap(rows_of_key)) return Status();
    grams.emplace(key, std::move(rows_of_key));
  }
  uint64_t text_count;
  if (!in.U64(text_count) || text_count > through) return Status();
  std::vector<std::pair<uint32_t, uint32_t>> text_rows(text_count);
  uint64_t text_size = 0;
  for (size_t i = 0; i < text_rows.size(); ++i) {
    auto& [row, size] = text_rows[i];
    // Rowids strictly ascending and covered: Find relies on both.
    const uint32_t after = i == 0 ? 0 : text_rows[i - 1].first;
    if (!in.U32(row) || !in.U32(size) || row <= after || row > through) {
      return Status();
    }
    text_size += size;
  }
  std::string_view text_bytes;
  if (!in.Bytes(text_bytes, text_size) || !in.done()) return Status();

  origin = Origin::kForeign;
  ASSIGN_OR_RETURN(Identity data, DataIdentity(*db_, dir_));
  if (data.instance != file.instance || data.device != file.device ||
      data.inode != file.inode) {
    return Status();
  }
  origin = Origin::kStale;
  ASSIGN_OR_RETURN(store::Statement row, db_->Prepare(kRowId));
  for (const auto& [rowid, id] : sampled) {
    RETURN_IF_ERROR(row.Bind({rowid}));
    ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found || row.TextView(0) != id) return Status();
  }
  row.Reset();

  origin = Origin::kFile;
  // Nothing is covered before the file is read, so no reader holds a text.
  std::vector<Text> texts;
  texts.reserve(text_rows.size());
  if (text_size > 0) {
    chunk_size_ = text_size;
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
  }
  size_t at = 0;
  for (const auto& [text_row, size] : text_rows) {
    texts.push_back({text_row, size, Keep(text_bytes.substr(at, size))});
    at += size;
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  texts_ = std::move(texts);
  text_size_ = text_size;
  grams_ = std::move(grams);
  scopes_ = std::move(scopes);
  through_ = static_cast<int64_t>(through);
  rows_ = static_cast<int64_t>(rows);
  saved_rows_ = rows_;
  return Status();
}

Result<std::string> RecallIndex::Serialize() {
  // Only the building thread changes the bitmaps, and it holds build_mu_
  // (as the caller does), so reading them here needs no more than readers.
  std::shared_lock<std::shared_mutex> lock(mu_);
  ::Roaring all;
  for (const auto& [key, rows] : scopes_) all |= rows;
  std::vector<std::pair<int64_t, std::string>> sampled;
  const uint64_t n = all.cardinality();
  ASSIGN_OR_RETURN(store::Statement row, db_->Prepare(kRowId));
  for (int i = 0; n > 0 && i < kSamples; ++i) {
    // Evenly spread, the last one on the newest covered row.
    const uint64_t rank = (n - 1) * (i + 1) / kSamples;
    uint32_t rowid;
    if (!all.select(static_cast<uint32_t>(rank), &rowid)) continue;
    RETURN_IF_ERROR(row.Bind({int64_t{rowid}}));
    ASSIGN_OR_RETURN(bool found, row.Step());
    if (!found) return InternalError(store::kNoRows);
    sampled.emplace_back(rowid, row.Text(0));
  }
  row.Reset();
  ASSIGN_OR_RETURN(Identity data, DataIdentity(*db_, dir_));

  Writer out;
  out.bytes().append(kMagic, kMagicSize);
  out.Text(data.instance);
  out.U64(data.device);
  out.U64(data.inode);
  out.U64(static_cast<uint64_t>(through_));
  out.U64(static_cast<uint64_t>(rows_));
  out.U32(static_cast<uint32_t>(sampled.size()));
  for (const auto& [rowid, id] : sampled) {
    out.U64(static_cast<uint64_t>(rowid));
    out.Text(id);
  }
  out.U32(static_cast<uint32_t>(scopes_.size()));
  for (const auto& [key, rows] : scopes_) {
    out.Text(key.first);
    out.Text(key.second);
    out.Bitmap(rows);
  }
  out.U32(static_cast<uint32_t>(grams_.size()));
  for (const auto& [key, rows] : grams_) {
    out.U32(key);
    out.Bitmap(rows);
  }
  out.U64(texts_.size());
  for (const Text& t : texts_) {
    out.U32(t.row);
    out.U32(t.size);
  }
  out.bytes().reserve(out.bytes().size() + text_bytes_ + kChecksumSize);
  for (const Text& t : texts_) out.bytes().append(t.data, t.size);
  std::string bytes = std::move(out.bytes());
  bytes += store::Hash(bytes);
  return bytes;
}

Status RecallIndex::Save() {
  std::lock_guard<std::mutex> build(build_mu_);
  int64_t rows;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!loaded_) return Status();  // nothing read yet: keep the file
    rows = rows_;
  }
  ASSIGN_OR_RETURN(std::string bytes, Serialize());
  const std::string temp = Join(dir_, kIndexTempFile);
  const std::string path = Join(dir_, kIndexFile);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return files::PosixError("remove", temp, errno);
  }
  RETURN_IF_ERROR(store::WritePrivate(temp, bytes));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return files::PosixError("rename", temp, errno);
  }
  files::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    return files::PosixError("sync", dir_, errno);
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  saved_rows_ = rows;
  return Status();
}

Found RecallIndex::Find(std::string_view project, std::string_view environment,
                        const std::vector<std::string>& terms, size_t want,
                        int64_t upto) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  Found out;
  out.through = std::min(through_, upto);
  const auto scope =
      scopes_.find(std::pair<std::string, std::string>(project, environment));
  if (scope == scopes_.end() || want == 0) return out;
  std::vector<uint32_t> keys;
  // Terms of more than three bytes are tested on each candidate's text; the
  // bitmaps of shorter ones hold exactly the rows that contain them.
  std::vector<std::string_view> tested;
  for (const std::string& term : terms) {
    if (term.size() > 3) tested.push_back(term);
    for (uint32_t key : TermKeys(term)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<const ::Roaring*> sets;
  for (uint32_t key : keys) {
    const auto found = grams_.find(key);
    if (found == grams_.end()) return out;  // no covered row holds it
    sets.push_back(&found->second);
  }
  // Smallest first, so the intersection shrinks as early as it can.
  std::sort(sets.begin(), sets.end(), [](const auto* a, const auto* b) {
    return a->cardinality() < b->cardinality();
  });
  ::Roaring rows = sets.empty() ? scope->second : *sets.front() & scope->second;
  for (size_t i = 1; i < sets.size() && !rows.isEmpty(); ++i) {
    rows &= *sets[i];
  }

  size_t hi = texts_.size();  // candidates come newest first
  roaring_uint32_iterator_t it;
  roaring_init_iterator_last(&rows.roaring, &it);
  for (; it.has_value && out.rows.size() < want;
       roaring_previous_uint32_iterator(&it)) {
    const uint32_t row = it.current_value;
    if (row > out.through) continue;  // merged after the caller looked
    if (!tested.empty()) {
      // Every row of a scope has its text; near candidates sit side by side.
      if (hi == 0) break;
      if (texts_[hi - 1].row != row) {
        hi = std::upper_bound(
                 texts_.begin(), texts_.begin() + hi, row,
                 [](uint32_t r, const Text& t) { return r < t.row; }) -
             texts_.begin();
      }
      if (hi == 0 || texts_[hi - 1].row != row) continue;
      const Text& text = texts_[--hi];
      bool all = true;
      for (std::string_view term : tested) {
        if (::memmem(text.data, text.size, term.data(), term.size()) ==
            nullptr) {
          all = false;
          break;
        }
      }
      if (!all) continue;
    }
    out.rows.push_back(row);
  }
  return out;
}

int64_t RecallIndex::through() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return through_;
}

Origin RecallIndex::origin() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return origin_;
}

size_t RecallIndex::SizeInBytes() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, rows] : grams_) n += rows.getSizeInBytes();
  for (const auto& [key, rows] : scopes_) n += rows.getSizeInBytes();
  return n + text_size_ + texts_.capacity() * sizeof(Text);
}

}  // namespace vantorel::hub::index
