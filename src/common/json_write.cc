/*
 * Turns strings into quoted JSON text and reformats JSON text that is already written.
 * AppendQuoted copies runs of plain bytes in one append and escapes everything else, and Quote
 * wraps it in a fresh string. Compact removes white space outside strings, and Indent lays text
 * out at two spaces per level. Compact and Indent copy each string literal whole, stepping over
 * escaped bytes, so quotes and spaces inside strings stay as they are. Neither function checks
 * that its input is valid JSON.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "common/json.h"
#include "common/json_syntax.h"
#include "common/unicode.h"

// The writer: the JSON text form of strings and numbers, indenting and
// compacting.

namespace vantorel::json {
namespace {

using internal::AppendHexEscape;
using internal::JsonSpace;

// Bytes the writer copies as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  // Printable ASCII starts out plain. Control bytes below 0x20 and every byte from 0x80 up leave
  // the fast loop.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Plain bytes are not copied one at a time; they build up as the range [run, i) and are appended
  // when an escape or the end is reached.
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    while (i < n && kPlainByte[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    // A non-ASCII byte is decoded, and a valid multi-byte sequence stays in the pending run, so
    // valid UTF-8 passes through byte for byte.
    if (c >= 0x80) {
      size_t size;
      const char32_t r = unicode::Decode(s, i, &size);
      // U+2028 and U+2029 are valid sequences but are still escaped instead of copied.
      if (size > 1 && r != 0x2028 && r != 0x2029) {
        i += size;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (size == 1) {
        out.append("\\ufffd");
      } else {
        out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      }
      i += size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:  // other control bytes and < > &
        AppendHexEscape(out, 'u', c, 4);
    }
    ++i;
    run = i;
  }
  // Flushes the last run, which is the whole string when nothing needed escaping.
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Inside a string a backslash skips two bytes, so an escaped quote does not end it. An
// unterminated string is copied to the end of the text.
std::string Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (JsonSpace(static_cast<unsigned char>(c))) continue;
    if (c != '"') {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;  // copy the string through its closing quote
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    // j + 1 takes in the closing quote. min keeps j within the text when the quote is missing or a
    // trailing backslash stepped past the end.
    j = std::min(j + 1, text.size());
    out.append(text.data() + i, j - i);
    i = j - 1;
  }
  return out;
}

namespace internal {

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest 64-bit value: 20 characters for both INT64_MIN with its sign and
  // UINT64_MAX.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// An opening bracket sets need_indent instead of breaking the line, so the next significant byte
// decides: a close keeps {} or [] together, and anything else raises depth and starts a line.
// {"a":[1]} becomes { / two spaces "a": [ / four spaces 1 / two spaces ] / }.
std::string Indent(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool need_indent = false;  // an opened container awaits its first entry
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (JsonSpace(static_cast<unsigned char>(c))) continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"': {
        // Copy the string through its closing quote.
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        j = std::min(j + 1, src.size());
        out.append(src.data() + i, j - i);
        i = j - 1;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        need_indent = true;
        break;
      case ',':
        out.push_back(c);
        // A comma ends the entry and starts the next one at the same depth.
        newline(depth);
        break;
      case ':':
        // A space follows every colon, whether or not the input had one.
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays {} or []
        } else {
          --depth;
          newline(depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace vantorel::json
