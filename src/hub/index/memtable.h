#ifndef VANTOREL_HUB_INDEX_MEMTABLE_H_
#define VANTOREL_HUB_INDEX_MEMTABLE_H_

// The newest rows of the recall index, held in memory until they are written
// as a segment: per row its scope and folded text, per key (byte sequence)
// the positions of the rows that hold it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/index/segment.h"

namespace vantorel::hub::index {

class MemTable {
 public:
  MemTable();

  // Appends a row (rowids ascending) of the scope numbered `scope` whose
  // folded text holds each of `keys` (distinct). The caller checks Full()
  // first.
  void Add(uint32_t row, uint32_t scope, const std::vector<uint32_t>& keys,
           std::string_view text);
  // The number of the scope, added when new.
  uint32_t Scope(std::string_view project, std::string_view environment);
  // Whether another row of `text_size` bytes with `keys` keys would pass a
  // limit, or the table holds `max_rows` rows (at most kMemRows).
  bool Full(size_t text_size, size_t keys, size_t max_rows) const;

  size_t rows() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  uint32_t last_row() const { return rows_.empty() ? 0 : rows_.back(); }
  size_t bytes() const;
  // Bytes of the bits kept from searches' text tests.
  size_t memo_bytes() const { return memo_->LockedBytes(); }

  // Adds to `out`, newest first, the rows up to `upto` of the scope that
  // hold every key of `keys` and every text of `tested`, until `out` has
  // `want`.
  void Find(std::string_view project, std::string_view environment,
            const std::vector<uint32_t>& keys,
            const std::vector<std::string_view>& tested, size_t want,
            uint32_t upto, std::vector<int64_t>& out) const;

  // What a segment of these rows holds, for WriteSegment.
  std::unique_ptr<SegmentSource> Source() const;

 private:
  class Writer;
  // Open addressing from key to list number; kEmpty marks a free slot.
  static constexpr uint32_t kEmpty = 0xffffffff;
  uint32_t* Slot(uint32_t key);
  const uint32_t* FindSlot(uint32_t key) const;
  void Grow();

  std::vector<uint32_t> rows_;
  std::vector<uint32_t> scope_of_;
  std::vector<std::pair<std::string, std::string>> scopes_;
  std::vector<uint32_t> text_at_;  // rows + 1 offsets into text_
  std::string text_;
  std::vector<uint32_t> table_keys_;
  std::vector<uint32_t> table_lists_;
  std::vector<std::vector<uint16_t>> lists_;
  std::vector<uint32_t> list_keys_;
  size_t postings_ = 0;
  // The outcome of the text tests of recent searches (memo.h).
  std::unique_ptr<TermMemo> memo_ = std::make_unique<TermMemo>();
};

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_MEMTABLE_H_
