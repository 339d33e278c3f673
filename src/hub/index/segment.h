#ifndef VANTOREL_HUB_INDEX_SEGMENT_H_
#define VANTOREL_HUB_INDEX_SEGMENT_H_

// Segment files of the recall index: the postings and folded texts of one
// contiguous range of message rowids, written once and then only mapped.
//
// Layout (little-endian; every offset is from the start of the file):
//
//   header      kHeaderSize bytes: magic, identities, row range, counts, the
//               offset and length of every section, and a checksum of the
//               header together with the page sums
//   scopes      (project, environment) entries, sorted, with their postings
//   postings    one container list per byte sequence (see below)
//   texts       the folded bodies one after the other
//   dictionary  16-byte entries {key, length, offset}, keys ascending
//   fences      the key of every kFenceStride-th dictionary entry
//   rows        16-byte entries {rowid, length, offset of its text}, rowids
//               ascending
//   page sums   one 8-byte checksum per kPageSize bytes from kHeaderSize up
//               to the page sums
//
// A container list holds the rows of one key: a count, then 8-byte entries
// {high 16 bits, form, offset} with highs strictly ascending, then their
// payloads: a sorted array of low 16 bits (at most kArrayMax of them) or a
// bitmap of 1024 words.
//
// Nothing of a file is trusted: opening checks the header's sizes against
// the file's length and the header checksum (which covers the page sums);
// every other byte is checked against its page's sum the first time it is
// read, and every count, offset and order is checked where it is used. A
// file that fails any check is "torn".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/status.h"
#include "hub/index/memo.h"

namespace vantorel::hub::index {

inline constexpr size_t kHeaderSize = 4096;
inline constexpr size_t kPageSize = 16384;
inline constexpr size_t kFenceStride = 256;
// An array container holds at most this many rows; more make a bitmap.
inline constexpr uint32_t kArrayMax = 4096;
inline constexpr size_t kBitmapWords = kMemoWords;

// Checksum of bytes (XXH3, 64 bits): it finds damage, not forgery, which a
// segment needs no more than a page of data.sqlite does; a file that is not
// ours is refused by its identity, and its structure is checked whatever its
// sums say. Fast enough that checking a page on its first read costs little
// beside reading it.
uint64_t Checksum(const void* data, size_t size);

// The rows of one key within one 65536-row block, as read from a file or
// from memory: either a sorted array of low 16 bits or a bitmap.
struct Container {
  uint16_t high = 0;
  bool bitmap = false;
  uint32_t count = 0;             // array entries (bitmaps: 0)
  const uint8_t* data = nullptr;  // array entries or kBitmapWords words
};

// The low 16 bits of `c` as a bitmap in `words` (kBitmapWords of them).
// False when an array is not strictly ascending.
bool ToBitmap(const Container& c, uint64_t* words);

// The rows of one block held by every container of `c` (all of one high),
// as a bitmap in `acc` (kBitmapWords words); `live` is set to the count of
// its words that are not zero. `groups[j]` names the term container j came
// from (kNoGroup for the scope's rows; empty: every container its own).
// The lists of one term hold much the same rows, so the sparsest container
// of each term is taken first (sizes of bitmaps are judged by a sample of
// their words), then the others from the sparsest; once few words are left,
// only those words of the containers left are read. `scratch` holds
// kBitmapWords words. When at most kSparseWords words are left, `words`
// (room for kSparseWords) lists them, ascending. False when a container
// fails a check.
inline constexpr uint32_t kNoGroup = UINT32_MAX;
inline constexpr size_t kSparseWords = 64;
bool IntersectBlock(const std::vector<Container>& c,
                    const std::vector<uint32_t>& groups, uint64_t* acc,
                    uint64_t* scratch, size_t& live, uint16_t* words);

// Adds the containers of `lists` (each ascending, the lists in ascending
// order of their rows, as adjacent segments hold them) to `out`; containers
// of one high in two lists are joined. False when a container fails a check.
class ListWriter;
class ListView;
bool CombineLists(const std::vector<ListView>& lists, ListWriter& out);

// Builds the bytes of one container list from containers in ascending order
// of their highs; the caller guarantees their validity.
class ListWriter {
 public:
  // Adds the rows of `low` (strictly ascending) under `high`.
  void AddArray(uint16_t high, const uint16_t* low, size_t n);
  void AddBitmap(uint16_t high, const uint64_t* words);
  // Adds a bitmap as an array when it has at most kArrayMax bits.
  void AddWords(uint16_t high, const uint64_t* words);
  // Copies a container read from a file; false when an array is not
  // strictly ascending.
  bool AddContainer(const Container& c);
  // The high of the last container added; false when there is none.
  bool LastHigh(uint16_t& high) const;
  size_t containers() const { return heads_.size(); }
  // The list's bytes; the writer is empty afterwards.
  std::string Finish();

 private:
  struct Head {
    uint16_t high;
    uint16_t form;
    uint32_t at;
  };
  std::vector<Head> heads_;
  std::string payload_;
};

// A read-only view of one container list; every access checks bounds.
class ListView {
 public:
  ListView() = default;
  // False when `bytes` cannot hold its count of heads.
  bool Parse(const uint8_t* bytes, size_t size);
  size_t size() const { return count_; }
  // The i-th container; false when its form, payload bounds or order with
  // the one before it are wrong.
  bool At(size_t i, Container& out) const;

 private:
  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  size_t count_ = 0;
};

// One scope's entry, as read from a segment.
struct ScopeEntry {
  std::string_view project;
  std::string_view environment;
  ListView rows;
};

// One row's text, as read from a segment.
struct RowText {
  uint32_t row = 0;
  std::string_view text;
};

// Identity of a segment as the manifest names it.
struct SegmentName {
  uint64_t index_id = 0;
  uint64_t segment_id = 0;
  uint32_t first_row = 0;  // rows first_row..last_row are covered
  uint32_t last_row = 0;
  uint32_t rows = 0;  // rows with a text
  uint64_t size = 0;  // bytes of the file
};

// An open, mapped segment file. Thread-safe for readers.
class Segment {
 public:
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  // Opens and maps `path` (a private regular file, never a link, never
  // waited on) and checks its header against `want`. Errors: the OS error of
  // the open, or kTornSegment for anything else.
  static Result<std::unique_ptr<Segment>> Open(const std::string& path,
                                               const SegmentName& want);

  const SegmentName& name() const { return name_; }
  const std::string& path() const { return path_; }
  uint64_t keys() const { return keys_; }

  // Whether the file failed a check after it was opened.
  bool torn() const { return torn_.load(std::memory_order_relaxed); }
  // Bytes of the bits kept from searches' text tests.
  size_t memo_bytes() const { return memo_->LockedBytes(); }

  // The container list of `key`: false with an empty view when the key is
  // absent; sets torn() (and returns false) when the bytes fail a check.
  bool Find(uint32_t key, ListView& out) const;
  // The i-th dictionary entry's key and list, for merging.
  bool KeyAt(uint64_t i, uint32_t& key, ListView& out) const;
  // The scope entries, sorted by project then environment.
  bool Scopes(std::vector<ScopeEntry>& out) const;
  // The i-th row's rowid and text.
  bool RowAt(uint32_t i, RowText& out) const;
  // Adds to `out`, newest first, the rows up to `upto` of the scope
  // (project, environment) that hold every key of `keys` and contain every
  // text of `tested`, until `out` has `want`. `groups` (empty, or one per
  // key) names the term each key came from. False when the file fails a
  // check on the way (torn() is then set).
  bool Match(std::string_view project, std::string_view environment,
             const std::vector<uint32_t>& keys,
             const std::vector<uint32_t>& groups,
             const std::vector<std::string_view>& tested, size_t want,
             uint32_t upto, std::vector<int64_t>& out) const;
  // The index of `row` among rows[0, hi), or -1 when absent; searches back
  // from `hi` first (callers walk rows newest first).
  int64_t RowIndex(uint32_t row, uint32_t hi) const;

 private:
  Segment() = default;
  // `size` bytes at `offset`, each page checked; null (and torn) when out of
  // bounds or a page fails its sum.
  const uint8_t* Bytes(uint64_t offset, uint64_t size) const;
  bool Entry(uint64_t table, uint64_t i, uint32_t& a, uint32_t& b,
             uint64_t& c) const;
  void MarkTorn() const { torn_.store(true, std::memory_order_relaxed); }

  // The outcome of the text tests of recent searches (memo.h).
  std::unique_ptr<TermMemo> memo_ = std::make_unique<TermMemo>();

  std::string path_;
  SegmentName name_;
  const uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint64_t keys_ = 0;
  uint32_t scopes_ = 0;
  uint64_t scopes_at_ = 0, scopes_size_ = 0;
  uint64_t postings_at_ = 0, postings_size_ = 0;
  uint64_t dict_at_ = 0;
  uint64_t fences_at_ = 0;
  uint64_t rows_at_ = 0;
  uint64_t texts_at_ = 0, texts_size_ = 0;
  uint64_t sums_at_ = 0;
  // One bit per page: its sum was checked.
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
  mutable std::atomic<bool> torn_{false};
};

// Input of a segment: its scopes, keys and rows in order, through callbacks
// so that the writer never holds more than one list.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // Scopes in ascending (project, environment) order with their lists.
  virtual Status Scopes(
      std::vector<std::pair<std::pair<std::string, std::string>, std::string>>&
          out) = 0;
  // The next key (ascending) and its list; false when there is none left.
  virtual Result<bool> NextKey(uint32_t& key, std::string& list) = 0;
  // The next row (ascending) and its text; false when there is none left.
  virtual Result<bool> NextRow(uint32_t& row, std::string_view& text) = 0;
};

// Recomputes the page sums and the header checksum of the segment file
// `bytes` in place, so that a crafted file passes them and its structure is
// what is checked (for the fuzz target and tests); returns the name its
// header gives, with its size. Sums nothing when the header's layout does
// not fit `bytes`.
SegmentName ResealForTest(std::string& bytes);

// Writes the segment `name` from `source` to `path` (created exclusively,
// private), flushed to stable storage; returns `name` with its rows and size
// filled in. On any error the partial file is removed.
Result<SegmentName> WriteSegment(const std::string& path, SegmentName name,
                                 SegmentSource& source);

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_SEGMENT_H_
