#ifndef VANTOREL_HUB_INDEX_MEMO_H_
#define VANTOREL_HUB_INDEX_MEMO_H_

// What searches learnt by testing texts: for a few recent terms, which rows
// of a set of immutable texts (a segment, or the rows in memory) were tested
// for the term and which of them contain it.
//
// A term longer than three bytes is found through its three-byte sequences,
// which give candidates; each candidate's text must still be tested. A search
// for a common term tests thousands of texts to fill its window, and the next
// search for the same term (alone or beside others) would test the same
// texts again. The memo keeps the outcome as two bits per row and term, so
// that the next search reads bits where it would read texts. The texts never
// change, so a bit, once set, stays true for the life of the texts it
// describes; the memo lives and dies with them.
//
// Bits are kept per block of 65536 rows, made when a search first tests a row
// of the block; at most kMemoTerms terms are kept, the least recently used
// making room for a new one. So the memory is bounded by 16 KiB per block
// and term: 4 bytes per row at most, and only for the blocks searches read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::hub::index {

inline constexpr size_t kMemoTerms = 16;
// Words of one block's bits: 65536 rows.
inline constexpr size_t kMemoWords = 1024;

class TermMemo {
 public:
  // The two bits of every row of one block for one term.
  struct Bits {
    uint64_t known[kMemoWords];     // tested
    uint64_t contains[kMemoWords];  // tested and found
  };

  // Searches that use the memo hold this for as long as they use it.
  std::mutex& mu() const { return mu_; }

  // The slot of `term`, made (every bit clear) when the term is new; the
  // slot of the least recently used term is given to it when all are taken.
  // The slots of the last kMemoTerms terms asked for stay valid together.
  size_t Slot(std::string_view term);
  // The bits of block `block` for the term of `slot`, made clear when new.
  Bits& For(size_t slot, size_t block);
  // Bytes held by bits; the caller holds mu().
  size_t bytes() const;
  // The same, taking mu() itself.
  size_t LockedBytes() const;

 private:
  struct Term {
    std::string text;
    uint64_t used = 0;
    std::vector<std::unique_ptr<Bits>> blocks;
  };
  mutable std::mutex mu_;
  std::vector<Term> terms_;
  uint64_t clock_ = 0;
};

// Applies what `bits` (one per tested term, for one block) know to the
// candidates `acc` of that block: clears the rows known to lack a term and
// sets in `unknown` the remaining candidates some term was not tested on.
void PruneKnown(TermMemo::Bits* const* bits, size_t terms, uint64_t* acc,
                uint64_t* unknown);
// The same for the words listed in `words` only (the others of `acc` are
// zero).
void PruneKnown(TermMemo::Bits* const* bits, size_t terms, uint64_t* acc,
                uint64_t* unknown, const uint16_t* words, size_t n);

// Tests one row's text for every term whose bit is unknown, recording the
// outcome; true when the text contains every term.
bool TestAndRecord(TermMemo::Bits* const* bits,
                   const std::vector<std::string_view>& terms, uint32_t low,
                   std::string_view text);

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_MEMO_H_
