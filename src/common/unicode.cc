/*
 * Decodes and checks UTF-8 by hand and uses ICU for character properties. Decode tests one
 * sequence against the well-formed byte ranges. ValidUtf8, TrimSpace and ToLower each walk a
 * string through Decode and treat kReplacement with size 1 as an invalid byte. AppendUtf8 is the
 * encoding side, and ToLower rebuilds its output with it.
 */
#include "common/unicode.h"

#include <unicode/uchar.h>

namespace vantorel::unicode {
namespace {

// Continuation bytes have the bit pattern 10xxxxxx.
bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t Decode(std::string_view s, size_t i, size_t* size) {
  if (i >= s.size()) {
    *size = 0;
    return kReplacement;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  *size = 1;
  // The second byte's range depends on the lead byte: this is what rules out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t n;
  char32_t c;
  // C0 and C1 are missing from the two-byte range because they could only begin overlong forms. F5
  // and above would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    // E0 requires A0..BF next, which excludes overlong three-byte forms. ED requires 80..9F, which
    // excludes the surrogates D800..DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    // F0 requires 90..BF, which excludes overlong four-byte forms. F4 requires 80..8F, which stops
    // at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  // A sequence too short for its lead byte fails here before any later byte is read. Each failure
  // keeps size 1, so callers step past only the lead byte.
  if (left < n || p[1] < lo || p[1] > hi) return kReplacement;
  // For E2 82 AC, c starts at 0x2, becomes (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
  c = (c << 6) | (p[1] & 0x3F);
  for (size_t k = 2; k < n; ++k) {
    if (!Continuation(p[k])) return kReplacement;
    c = (c << 6) | (p[k] & 0x3F);
  }
  *size = n;
  return c;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    // A literal U+FFFD in the text decodes with size 3, so only size 1 marks an invalid byte.
    if (Decode(s, i, &size) == kReplacement && size == 1) return false;
    i += size;
  }
  return true;
}

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t size;
    const char32_t c = Decode(s, begin, &size);
    // An invalid byte counts as not white space and ends the leading trim.
    if ((c == kReplacement && size == 1) || !IsSpace(c)) break;
    begin += size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Find where the last code point starts; an invalid byte there is not
    // white space and ends the trim.
    size_t start = end - 1;
    // Backs up over at most three continuation bytes, the most that a four-byte sequence holds.
    while (start > begin && end - start < 4 &&
           Continuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    size_t size;
    const char32_t c = Decode(s, start, &size);
    // A decode that does not end exactly at `end` means the trailing bytes are not one whole code
    // point, so trimming stops.
    if (start + size != end || (c == kReplacement && size == 1) ||
        !IsSpace(c)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

void AppendUtf8(std::string& out, char32_t c) {
  // Values above U+10FFFF and surrogates are written as U+FFFD, because their bytes would not pass
  // Decode.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)),
                       static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // ASCII is lowered directly, without a call into ICU.
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t size;
    const char32_t c = Decode(s, i, &size);
    // An invalid byte decodes as U+FFFD, which maps to itself.
    AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    i += size;
  }
  return out;
}

}  // namespace vantorel::unicode
