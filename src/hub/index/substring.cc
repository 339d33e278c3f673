/*
 * Tells whether a needle occurs in a haystack by filtering candidate starts on the needle's first
 * and last byte, and comparing the interior bytes only where both match. On x86-64 the filter runs
 * thirty-two starts per step with AVX2 when available, then sixteen with SSE2, and a scalar loop
 * finishes the rest; each stage resumes at the `i` the previous one reached.
 */
#include "hub/index/substring.h"

#include <string.h>

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantorel::hub::index {
namespace {

// Compares bytes 1 through m-2, which the filters leave unchecked; it needs m of at least 2, and
// for m of 2 it compares nothing.
bool Middle(const char* at, const char* s, size_t m) {
  return std::memcmp(at + 1, s + 1, m - 2) == 0;
}

#if defined(__x86_64__)
// The same filter thirty-two starts at a time, where the processor has it.
__attribute__((target("avx2"))) bool Wide(const char* h, size_t n,
                                          const char* s, size_t m, size_t& i) {
  const __m256i first = _mm256_set1_epi8(s[0]);
  const __m256i last = _mm256_set1_epi8(s[m - 1]);
  // The last start of a step, i+31, ends at byte i+m+30, which must be inside; e.g. n 40 and m 8
  // run one step, loading bytes 0..31 and 7..38.
  for (; i + m + 31 <= n; i += 32) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    // Bit k marks start i+k; clearing the lowest bit each time tries starts from left to right.
    while (mask != 0) {
      if (Middle(h + i + std::countr_zero(mask), s, m)) return true;
      mask &= mask - 1;
    }
  }
  return false;
}

// Queried once, at static initialization.
const bool kWide = __builtin_cpu_supports("avx2");
#endif

}  // namespace

bool ContainsBytes(std::string_view haystack, std::string_view needle) {
  const size_t n = haystack.size();
  const size_t m = needle.size();
  if (m == 0) return true;
  if (m > n) return false;
  const char* h = haystack.data();
  const char* s = needle.data();
  // A one-byte needle has no distinct last byte to filter on.
  if (m == 1) return std::memchr(h, s[0], n) != nullptr;
  size_t i = 0;
#if defined(__x86_64__)
  if (kWide && Wide(h, n, s, m, i)) return true;
  const __m128i first = _mm_set1_epi8(s[0]);
  const __m128i last = _mm_set1_epi8(s[m - 1]);
  // Each step looks at the sixteen starts i..i+15; their last bytes end at
  // i+15+m-1, which must lie inside the haystack.
  for (; i + m + 15 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      if (Middle(h + i + std::countr_zero(mask), s, m)) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + m <= n; ++i) {
    if (h[i] == s[0] && h[i + m - 1] == s[m - 1] && Middle(h + i, s, m)) {
      return true;
    }
  }
  return false;
}

}  // namespace vantorel::hub::index
