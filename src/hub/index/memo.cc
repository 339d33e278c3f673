/*
 * Records, for up to kMemoTerms recent terms, which rows of a block have had their text tested for
 * the term and which of those contain it. Slot picks or recycles a term entry by a logical clock.
 * For hands out a block's bits, made on first use. PruneKnown and TestAndRecord read and fill
 * those bits during a search. None of these functions lock, so a search holds mu() across Slot,
 * For and the bit functions.
 */
#include "hub/index/memo.h"

#include "hub/index/substring.h"

namespace vantorel::hub::index {

size_t TermMemo::Slot(std::string_view term) {
  // The clock rises on every lookup, so a larger used value means a more recent lookup; oldest
  // ends at the entry with the smallest used value.
  ++clock_;
  size_t oldest = 0;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (terms_[i].text == term) {
      terms_[i].used = clock_;
      return i;
    }
    if (terms_[i].used < terms_[oldest].used) oldest = i;
  }
  // Until kMemoTerms entries exist a new term is appended rather than evicting one.
  if (terms_.size() < kMemoTerms) {
    oldest = terms_.size();
    terms_.emplace_back();
  }
  Term& t = terms_[oldest];
  t.text.assign(term);
  t.used = clock_;
  // Dropping the blocks discards the evicted term's bits, so the reused slot starts with every bit
  // clear.
  t.blocks.clear();
  return oldest;
}

TermMemo::Bits& TermMemo::For(size_t slot, size_t block) {
  std::vector<std::unique_ptr<Bits>>& blocks = terms_[slot].blocks;
  // resize fills new entries with null, so blocks a search never touches cost only a pointer.
  if (block >= blocks.size()) blocks.resize(block + 1);
  if (blocks[block] == nullptr) blocks[block] = std::make_unique<Bits>();
  return *blocks[block];
}

size_t TermMemo::bytes() const {
  size_t n = 0;
  for (const Term& t : terms_) {
    for (const auto& b : t.blocks) n += b == nullptr ? 0 : sizeof(Bits);
  }
  return n;
}

size_t TermMemo::LockedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes();
}

void PruneKnown(TermMemo::Bits* const* bits, size_t terms, uint64_t* acc,
                uint64_t* unknown) {
  for (size_t w = 0; w < kMemoWords; ++w) {
    uint64_t a = acc[w];
    uint64_t u = 0;
    for (size_t t = 0; t < terms; ++t) {
      // A row that is tested and lacks the term can never match: known 1, contains 0 gives mask 1,
      // and the candidate bit is cleared.
      a &= ~(bits[t]->known[w] & ~bits[t]->contains[w]);
      u |= ~bits[t]->known[w];
    }
    acc[w] = a;
    // Only surviving candidates count, and only those that some term has not yet been tested on.
    unknown[w] = a & u;
  }
}

void PruneKnown(TermMemo::Bits* const* bits, size_t terms, uint64_t* acc,
                uint64_t* unknown, const uint16_t* words, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t w = words[i];
    uint64_t a = acc[w];
    uint64_t u = 0;
    for (size_t t = 0; t < terms; ++t) {
      a &= ~(bits[t]->known[w] & ~bits[t]->contains[w]);
      u |= ~bits[t]->known[w];
    }
    acc[w] = a;
    unknown[w] = a & u;
  }
}

bool TestAndRecord(TermMemo::Bits* const* bits,
                   const std::vector<std::string_view>& terms, uint32_t low,
                   std::string_view text) {
  // low is a row's position within the block, for example 130 gives word 2, bit 2.
  const size_t w = low / 64;
  const uint64_t bit = uint64_t{1} << (low % 64);
  for (size_t t = 0; t < terms.size(); ++t) {
    TermMemo::Bits& b = *bits[t];
    if ((b.known[w] & bit) == 0) {
      b.known[w] |= bit;
      if (ContainsBytes(text, terms[t])) b.contains[w] |= bit;
    }
    // Stops at the first term the text lacks, so later terms stay untested for that row.
    if ((b.contains[w] & bit) == 0) return false;
  }
  return true;
}

}  // namespace vantorel::hub::index
