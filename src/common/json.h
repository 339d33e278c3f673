#ifndef VANTOREL_COMMON_JSON_H_
#define VANTOREL_COMMON_JSON_H_

// The one JSON layer of the system: the writer of the JSON text form and the
// reader with the decoding rules every input record relies on.
//
// Records declare their members once, in order, with a static template:
//
//   struct Ref {
//     std::string id;
//     std::string hash;
//     int64_t start = 0;
//     int64_t end = 0;
//     template <class Self, class V>
//     static void Fields(Self& self, V& v) {
//       v("id", self.id);
//       v("hash", self.hash);
//       v("start", self.start);
//       v("end", self.end);
//     }
//   };
//
// `v(name, member)` declares a member; `v(name, member, json::kOmitEmpty)`
// leaves it out of the output when it is empty (empty text, zero, false,
// empty or absent list or map, empty Raw); `v.Embed(self.scope)` writes and
// reads an embedded record's members as members of the enclosing object.
//
// Member types: std::string, int64_t, int, bool, json::Raw, std::vector<T>,
// std::optional<T> (absent is written as null; null decodes to absent),
// std::map<std::string, T> (keys in ascending byte order), and records.
// A std::vector<T> is always a present list ([] when empty); use
// std::optional<std::vector<T>> for a list that may be absent (null).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace vantorel::json {

// A JSON value kept as its exact text. Decoding stores the value's bytes as
// they stood in the input, without the white space around them (a null stays
// "null"), so the first byte tells the value's kind; encoding splices the
// text in as it is (an empty Raw is written as null, or left out when
// kOmitEmpty).
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

enum Flags : unsigned { kPlain = 0, kOmitEmpty = 1 };

// How decoding treats object members that match no field of the record.
enum class Mode {
  kStrict,   // refused: json: unknown field "KEY"
  kLenient,  // ignored (transcript lines, manifests, peers' frames)
};

// Appends the JSON string form of `s` (quotes included) with the system's
// escaping rules: " and \ escaped; \b \f \n \r \t; other bytes below 0x20 and
// < > & as \u00XX; each byte that does not begin a valid UTF-8 sequence as
// \ufffd; U+2028 and U+2029 escaped; every other character as its UTF-8.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// The double-quoted form in which error messages show a name or a text the
// caller gave: " and \ escaped; \a \b \f \n \r \t \v; letters, marks,
// numbers, punctuation, symbols and the ASCII space as their UTF-8; each byte
// that does not begin a valid UTF-8 sequence as \xXX; any other character
// below 0x80 as \xXX, below 0x10000 as \uXXXX, else as \UXXXXXXXX.
std::string QuoteForMessage(std::string_view s);

// Compact JSON text form of `value`.
template <class T>
std::string Encode(const T& value);

// Appends the compact JSON text form of `value` to `out`.
template <class T>
void AppendEncoded(std::string& out, const T& value);

// Two-space indented form of `value` (files written for people), no trailing
// line feed.
template <class T>
std::string EncodeIndent(const T& value);

// Request-body decoding: exactly one JSON value, then only white space until
// the end. The first value is checked for syntax as a whole before anything
// is stored; then the first error in document order is returned. Errors:
//   "EOF"                     empty or blank body
//   "unexpected EOF"          the body ends inside the value
//   "invalid character 'x' looking for beginning of value" and the like
//   json: unknown field "KEY" strict mode; KEY quoted with backslash escapes
//   "json: cannot unmarshal string into field limit of type int64", or
//   "... into value of type object" for the top-level value; integers take
//   only literals without fraction or exponent that fit ("number 1.5")
//   "exactly one JSON object required" when anything follows the value.
// Member names match exactly or else under simple case folding; a repeated
// key is applied again (last wins); null leaves texts, numbers, bools and
// records as they were and empties optionals, lists and maps; invalid UTF-8
// in strings becomes U+FFFD. On error `out` may be partly filled.
template <class T>
Status Decode(std::string_view body, T& out, Mode mode = Mode::kStrict);

// Stream decoding of the first value only: like Decode, but whatever follows
// the first value is not looked at (a peer's frame or reply read as a
// stream).
template <class T>
Status DecodeFirst(std::string_view text, T& out, Mode mode = Mode::kStrict);

// Whole-text decoding with the same member rules: `text` must be one JSON
// value with optional white space around it. Syntax errors as for Decode,
// except "unexpected end of JSON input" for an empty or truncated text and
// "invalid character 'x' after top-level value" for anything after it.
template <class T>
Status Unmarshal(std::string_view text, T& out, Mode mode = Mode::kStrict);

// Decodes the JSON array `text` one element at a time: each element into a
// fresh T (member rules as for Unmarshal), handed to `each`, a callable
// taking T&& and returning Status; the first error `each` returns ends the
// walk and is returned. The whole text is checked for syntax first (errors
// as for Unmarshal); null is an array without elements, and any other value
// fails with "json: cannot unmarshal object into value of type []T" and the
// like.
// Memory stays that of one element however long the array is.
template <class T, class F>
Status UnmarshalEach(std::string_view text, F&& each,
                     Mode mode = Mode::kStrict);

// Whether `text` is one syntactically valid JSON value, white space allowed
// around it.
bool Valid(std::string_view text);

// `text` with its insignificant white space (space, tab, CR, LF outside
// strings) removed and every other byte unchanged. Meant for valid JSON; other
// text is only stripped the same way.
std::string Compact(std::string_view text);

}  // namespace vantorel::json

#include "common/json_impl.h"       // IWYU pragma: export
#include "common/json_read_impl.h"  // IWYU pragma: export

#endif  // VANTOREL_COMMON_JSON_H_
