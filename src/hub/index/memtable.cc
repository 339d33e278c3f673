/*
 * Buffers the newest rows in memory: rowids, scope numbers and folded texts, which are
 * concatenated with an offset table. It also keeps an open-addressing hash from each key to a list
 * of row positions (16-bit indices into rows_). Add appends a row and its postings. Find walks the
 * shortest list newest first, checks the other lists, then checks the long terms through the memo.
 * Source returns a Writer that feeds the same rows to WriteSegment: scopes sorted by name, keys in
 * ascending order, and rows in the order they were added.
 */
#include "hub/index/memtable.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <numeric>

#include "hub/index/catalogue.h"
#include "hub/index/substring.h"

namespace vantorel::hub::index {
namespace {

// A multiplicative hash; keys are at most 28 bits wide.
size_t Spread(uint32_t key, size_t mask) {
  // The key is multiplied by a 64-bit constant, the product is shifted right by 32, and the result
  // is masked. The mask is the table size minus one, so table sizes must be powers of two.
  return static_cast<size_t>((uint64_t{key} * 0x9e3779b97f4a7c15ull) >> 32) &
         mask;
}

// The list of `rows` (ascending), grouped into containers by their high 16
// bits.
std::string ListOf(const std::vector<uint32_t>& rows) {
  ListWriter out;
  std::vector<uint16_t> low;
  // Rows must be ascending so that each high half forms a single run, for example 65537 and 65540
  // share high 1 and become one array holding lows 1 and 4.
  for (size_t i = 0; i < rows.size();) {
    const uint32_t high = rows[i] >> 16;
    low.clear();
    for (; i < rows.size() && rows[i] >> 16 == high; ++i) {
      low.push_back(static_cast<uint16_t>(rows[i] & 0xffff));
    }
    out.AddArray(static_cast<uint16_t>(high), low.data(), low.size());
  }
  return out.Finish();
}

// Lists are ascending because Add appends positions in row order, which binary_search relies on.
bool Contains(const std::vector<uint16_t>& list, uint16_t at) {
  return std::binary_search(list.begin(), list.end(), at);
}

}  // namespace

class MemTable::Writer : public SegmentSource {
 public:
  // order_ holds the list numbers sorted by key, so NextKey emits keys in ascending order whatever
  // order they were first seen in.
  explicit Writer(const MemTable& m) : m_(m), order_(m.lists_.size()) {
    std::iota(order_.begin(), order_.end(), 0);
    std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
      return m.list_keys_[a] < m.list_keys_[b];
    });
  }

  Status Scopes(
      std::vector<std::pair<std::pair<std::string, std::string>, std::string>>&
          out) override {
    // Scopes are emitted sorted by (project, environment); each scope rescans every row, so the
    // cost is rows times scopes.
    std::vector<uint32_t> by_name(m_.scopes_.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
      return m_.scopes_[a] < m_.scopes_[b];
    });
    std::vector<uint32_t> rows;
    for (uint32_t s : by_name) {
      rows.clear();
      for (size_t i = 0; i < m_.rows_.size(); ++i) {
        if (m_.scope_of_[i] == s) rows.push_back(m_.rows_[i]);
      }
      out.emplace_back(m_.scopes_[s], ListOf(rows));
    }
    return Status();
  }

  Result<bool> NextKey(uint32_t& key, std::string& list) override {
    if (next_key_ >= order_.size()) return false;
    const uint32_t at = order_[next_key_++];
    key = m_.list_keys_[at];
    rows_.clear();
    // Lists hold positions, which are mapped to rowids before encoding.
    for (uint16_t i : m_.lists_[at]) rows_.push_back(m_.rows_[i]);
    list = ListOf(rows_);
    return true;
  }

  Result<bool> NextRow(uint32_t& row, std::string_view& text) override {
    if (next_row_ >= m_.rows_.size()) return false;
    const size_t i = next_row_++;
    row = m_.rows_[i];
    // text_at_ has one more entry than rows_, so i + 1 is always valid.
    text = std::string_view(m_.text_).substr(
        m_.text_at_[i], m_.text_at_[i + 1] - m_.text_at_[i]);
    return true;
  }

 private:
  const MemTable& m_;
  std::vector<uint32_t> order_;
  size_t next_key_ = 0;
  size_t next_row_ = 0;
  std::vector<uint32_t> rows_;
};

MemTable::MemTable() {
  // The leading 0 lets row i's text span from text_at_[i] to text_at_[i + 1].
  text_at_.push_back(0);
  // The table starts at 65536 free slots, a power of two as Spread's mask needs.
  table_keys_.assign(size_t{1} << 16, kEmpty);
  table_lists_.assign(size_t{1} << 16, 0);
}

uint32_t MemTable::Scope(std::string_view project,
                         std::string_view environment) {
  for (size_t i = 0; i < scopes_.size(); ++i) {
    if (scopes_[i].first == project && scopes_[i].second == environment) {
      return static_cast<uint32_t>(i);
    }
  }
  scopes_.emplace_back(std::string(project), std::string(environment));
  return static_cast<uint32_t>(scopes_.size() - 1);
}

// The row bound always applies. The text and posting limits apply only once a row is held, so an
// empty table accepts even a row that alone exceeds them.
bool MemTable::Full(size_t text_size, size_t keys, size_t max_rows) const {
  return rows_.size() >= std::min(max_rows, kMemRows) ||
         (!rows_.empty() && (text_.size() + text_size > kMemTextBytes ||
                             postings_ + keys > kMemPostings));
}

size_t MemTable::bytes() const {
  size_t n = text_.capacity() + rows_.capacity() * 4 +
             scope_of_.capacity() * 4 + text_at_.capacity() * 4 +
             table_keys_.capacity() * 8 + list_keys_.capacity() * 4 +
             lists_.capacity() * sizeof(std::vector<uint16_t>);
  for (const auto& l : lists_) n += l.capacity() * 2;
  return n;
}

// Doubling keeps the size a power of two. Entries are reinserted by linear probing with their list
// numbers unchanged, so lists_ needs no change.
void MemTable::Grow() {
  std::vector<uint32_t> keys(table_keys_.size() * 2, kEmpty);
  std::vector<uint32_t> lists(keys.size(), 0);
  const size_t mask = keys.size() - 1;
  for (size_t i = 0; i < table_keys_.size(); ++i) {
    if (table_keys_[i] == kEmpty) continue;
    size_t at = Spread(table_keys_[i], mask);
    while (keys[at] != kEmpty) at = (at + 1) & mask;
    keys[at] = table_keys_[i];
    lists[at] = table_lists_[i];
  }
  table_keys_ = std::move(keys);
  table_lists_ = std::move(lists);
}

uint32_t* MemTable::Slot(uint32_t key) {
  // At most half full.
  if ((lists_.size() + 1) * 2 > table_keys_.size()) Grow();
  const size_t mask = table_keys_.size() - 1;
  size_t at = Spread(key, mask);
  while (table_keys_[at] != kEmpty && table_keys_[at] != key) {
    at = (at + 1) & mask;
  }
  // A new key gets the next list number; list_keys_ records the key for the Writer.
  if (table_keys_[at] == kEmpty) {
    table_keys_[at] = key;
    table_lists_[at] = static_cast<uint32_t>(lists_.size());
    lists_.emplace_back();
    list_keys_.push_back(key);
  }
  return &table_lists_[at];
}

const uint32_t* MemTable::FindSlot(uint32_t key) const {
  const size_t mask = table_keys_.size() - 1;
  // The loop always ends because Slot keeps at least half the slots free.
  for (size_t at = Spread(key, mask);; at = (at + 1) & mask) {
    if (table_keys_[at] == key) return &table_lists_[at];
    if (table_keys_[at] == kEmpty) return nullptr;
  }
}

void MemTable::Add(uint32_t row, uint32_t scope,
                   const std::vector<uint32_t>& keys, std::string_view text) {
  // The position is the row's index in rows_, narrowed to 16 bits.
  const auto at = static_cast<uint16_t>(rows_.size());
  rows_.push_back(row);
  scope_of_.push_back(scope);
  text_.append(text);
  text_at_.push_back(static_cast<uint32_t>(text_.size()));
  // Keys are distinct, so each list gets the position once, and lists stay ascending.
  for (uint32_t key : keys) lists_[*Slot(key)].push_back(at);
  postings_ += keys.size();
}

void MemTable::Find(std::string_view project, std::string_view environment,
                    const std::vector<uint32_t>& keys,
                    const std::vector<std::string_view>& tested, size_t want,
                    uint32_t upto, std::vector<int64_t>& out) const {
  if (out.size() >= want || rows_.empty()) return;
  uint32_t scope = 0;
  for (; scope < scopes_.size(); ++scope) {
    if (scopes_[scope].first == project &&
        scopes_[scope].second == environment) {
      break;
    }
  }
  if (scope == scopes_.size()) return;
  std::vector<const std::vector<uint16_t>*> lists;
  for (uint32_t key : keys) {
    const uint32_t* slot = FindSlot(key);
    // A key absent from the table is held by no row here, so no row can hold every key.
    if (slot == nullptr) return;
    lists.push_back(&lists_[*slot]);
  }
  // The shortest list drives the scan; the others are only probed by binary search.
  std::sort(lists.begin(), lists.end(),
            [](const auto* a, const auto* b) { return a->size() < b->size(); });
  // Rows whose text earlier searches tested for a term are decided by the
  // memo's bits; only the others are read.
  std::unique_lock<std::mutex> memo_lock;
  std::vector<TermMemo::Bits*> bits;
  if (!tested.empty()) {
    memo_lock = std::unique_lock<std::mutex>(memo_->mu());
    std::vector<size_t> slots;
    // The memo lock is held until Find returns. Only block 0 is used, since 16-bit positions cover
    // exactly one block of 65536 rows.
    for (std::string_view term : tested) slots.push_back(memo_->Slot(term));
    for (size_t slot : slots) bits.push_back(&memo_->For(slot, 0));
  }
  auto test = [&](uint16_t i) {
    // Rows past upto or of another scope are skipped before any list probe or text test.
    if (rows_[i] > upto || scope_of_[i] != scope) return;
    for (size_t k = 1; k < lists.size(); ++k) {
      if (!Contains(*lists[k], i)) return;
    }
    if (!bits.empty()) {
      const char* text = text_.data() + text_at_[i];
      const size_t size = text_at_[i + 1] - text_at_[i];
      // The position i serves as the row's place within the memo block.
      if (!TestAndRecord(bits.data(), tested, i,
                         std::string_view(text, size))) {
        return;
      }
    }
    out.push_back(rows_[i]);
  };
  // With no keys every row is a candidate, tested from the newest down.
  if (lists.empty()) {
    for (size_t i = rows_.size(); i-- > 0 && out.size() < want;) {
      test(static_cast<uint16_t>(i));
    }
    return;
  }
  const std::vector<uint16_t>& first = *lists.front();
  // Rows are ascending, so walking positions from the end yields the newest rows first.
  for (size_t i = first.size(); i-- > 0 && out.size() < want;) test(first[i]);
}

std::unique_ptr<SegmentSource> MemTable::Source() const {
  return std::make_unique<Writer>(*this);
}

}  // namespace vantorel::hub::index
