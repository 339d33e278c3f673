#ifndef VANTOREL_COMMON_JSON_SYNTAX_H_
#define VANTOREL_COMMON_JSON_SYNTAX_H_

// Private to the JSON sources (json_syntax.cc, json_read.cc, json_write.cc):
// the syntax pass that every reading starts with, and the byte classes the
// reader and the writer share. Include common/json.h, not this header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vantorel::json::internal {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// JSON's insignificant white space.
inline bool JsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends a backslash, `prefix` and `v` as `digits` lowercase hex digits.
inline void AppendHexEscape(std::string& out, char prefix, uint32_t v,
                            int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(v >> shift) & 0xF]);
  }
}

// The index of the first byte at or after `i` that is not white space.
size_t SkipJsonSpace(std::string_view s, size_t i);

// The syntax pass: parses one value of `text` from `*pos` (white space before
// it skipped) into `nodes`, recording what `shape` reads (see Parse in
// json_impl.h). On failure `*error` says where it stopped, and `*empty` is set
// when the text held no value at all.
bool ParseValue(std::string_view text, size_t* pos, const Shape* shape,
                Mode mode, std::vector<Node>& nodes, SyntaxError* error,
                bool* empty);

}  // namespace vantorel::json::internal

#endif  // VANTOREL_COMMON_JSON_SYNTAX_H_
