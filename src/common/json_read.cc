#include <unicode/uchar.h>

#include "common/json.h"
#include "common/json_syntax.h"
#include "common/unicode.h"

// The decoder's side of the reader: its exact error texts, string unquoting,
// member-name matching and the walks over the nodes of the syntax pass.

namespace vantorel::json {
namespace {

using internal::AppendHexEscape;
using internal::HexValue;

constexpr char kExactlyOne[] = "exactly one JSON object required";

// Printable in the sense of the quoting used for messages: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool Printable(char32_t c) {
  if (c == ' ') return true;
  constexpr uint32_t kMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kMask) != 0;
}

// Appends `c` the way a quoted literal in a message shows it: backslash
// escapes for quotes and control characters, \x.. for bytes that are not
// UTF-8, \u / \U for other unprintable characters.
void AppendQuotedRune(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (Printable(c)) {
    unicode::AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
  }
  if (c < ' ' || c == 0x7F) {
    AppendHexEscape(out, 'x', c, 2);
  } else if (c < 0x10000) {
    AppendHexEscape(out, 'u', c, 4);
  } else {
    AppendHexEscape(out, 'U', c, 8);
  }
}

// The offending byte of a syntax error, shown as the character of that
// value: 'x', '\n', '"', '\''.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  AppendQuotedRune(out, c, '"');
  out.push_back('\'');
  return out;
}

}  // namespace

std::string QuoteForMessage(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t size;
    const char32_t c = unicode::Decode(s, i, &size);
    if (c == unicode::kReplacement && size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendQuotedRune(out, c, '"');
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

namespace internal {

std::string SyntaxMessage(const SyntaxError& e) {
  return "invalid character " + QuoteChar(e.c) + " " + e.context;
}

void Unquote(std::string_view quoted, std::string& out) {
  const std::string_view s = quoted.substr(1, quoted.size() - 2);
  const size_t n = s.size();
  out.reserve(out.size() + n);
  size_t i = 0;
  auto hex4 = [&](size_t at) -> int32_t {
    if (at + 6 > n || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      const int h = HexValue(static_cast<unsigned char>(s[k]));
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t r = static_cast<char32_t>(hex4(i - 2));
          i += 4;
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A high surrogate followed by an escaped low one is a pair;
            // anything else is one replacement character.
            const int32_t low = r < 0xDC00 ? hex4(i) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              r = unicode::kReplacement;
            }
          }
          unicode::AppendUtf8(out, r);
          break;
        }
        default:  // " \ /
          out.push_back(e);
      }
      continue;
    }
    if (c < 0x80) {
      const size_t start = i;
      while (i < n && static_cast<unsigned char>(s[i]) < 0x80 && s[i] != '\\') {
        ++i;
      }
      out.append(s.data() + start, i - start);
      continue;
    }
    size_t size;
    unicode::Decode(s, i, &size);
    if (size == 1) {  // not UTF-8: one replacement character per byte
      unicode::AppendUtf8(out, unicode::kReplacement);
    } else {
      out.append(s.data() + i, size);
    }
    i += size;
  }
}

Status UnknownField(std::string_view key) {
  return Error("json: unknown field " + QuoteForMessage(key));
}

bool FoldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && (ca | 0x20) != (cb | 0x20)) return false;
      if (ca != cb && !((ca | 0x20) >= 'a' && (ca | 0x20) <= 'z')) return false;
      ++i;
      ++j;
      continue;
    }
    size_t sa, sb;
    const char32_t ra = unicode::Decode(a, i, &sa);
    const char32_t rb = unicode::Decode(b, j, &sb);
    if (ra != rb &&
        u_foldCase(static_cast<UChar32>(ra), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

Status TypeError(std::string_view kind, const Path* path,
                 const std::string& type) {
  std::string text = "json: cannot unmarshal ";
  text.append(kind);
  if (path == nullptr) {
    text.append(" into value of type ");
  } else {
    // The names from the outermost field in, joined by dots. (Built
    // forwards: GCC 12 at -O3 takes std::string::insert at the front for an
    // overlapping copy and warns, -Wrestrict, although nothing overlaps.)
    std::vector<const Path*> fields;
    for (const Path* p = path; p != nullptr; p = p->parent) fields.push_back(p);
    text.append(" into field ");
    for (size_t i = fields.size(); i-- > 0;) {
      text.append(fields[i]->name);
      if (i > 0) text.push_back('.');
    }
    text.append(" of type ");
  }
  text.append(type);
  return Error(std::move(text));
}

Status ParseForDecode(std::string_view text, const Shape* shape, Mode mode,
                      std::vector<Node>& nodes, size_t* end) {
  SyntaxError error;
  bool empty = false;
  size_t pos = 0;
  if (!ParseValue(text, &pos, shape, mode, nodes, &error, &empty)) {
    if (empty) return Error("EOF");
    if (error.eof) return Error("unexpected EOF");
    return Error(SyntaxMessage(error));
  }
  *end = pos;
  return Status();
}

Status CheckRest(std::string_view text, size_t end) {
  if (SkipJsonSpace(text, end) != text.size()) return Error(kExactlyOne);
  return Status();
}

Status ParseForUnmarshal(std::string_view text, const Shape* shape, Mode mode,
                         std::vector<Node>& nodes) {
  SyntaxError error;
  bool empty = false;
  size_t pos = 0;
  if (!ParseValue(text, &pos, shape, mode, nodes, &error, &empty)) {
    if (error.eof) return Error("unexpected end of JSON input");
    return Error(SyntaxMessage(error));
  }
  pos = SkipJsonSpace(text, pos);
  if (pos != text.size()) {
    error.c = static_cast<unsigned char>(text[pos]);
    error.context = "after top-level value";
    return Error(SyntaxMessage(error));
  }
  return Status();
}

const Shape kLeafShape;

const Shape* Shape::Member(std::string_view key) const {
  for (const Field& field : fields) {
    if (field.name == key) return field.shape;
  }
  for (const Field& field : fields) {
    if (FoldEqual(key, field.name)) return field.shape;
  }
  return nullptr;
}

Status ForEachElement(
    std::string_view text, const Shape* element, Mode mode,
    const std::string& type_name, std::vector<Node>& nodes,
    const std::function<Status(const std::vector<Node>&)>& each) {
  // The syntax of the whole text first, so that a syntax error anywhere
  // wins over what the elements before it would say.
  RETURN_IF_ERROR(ParseForUnmarshal(text, nullptr, mode, nodes));
  size_t pos = SkipJsonSpace(text, 0);
  if (text[pos] == 'n') return Status();  // null: a list with no elements
  if (text[pos] != '[') {
    RETURN_IF_ERROR(ParseForUnmarshal(text, &kLeafShape, mode, nodes));
    return TypeError(Reader::KindName(nodes[0].kind), nullptr, type_name);
  }
  pos = SkipJsonSpace(text, pos + 1);
  if (text[pos] == ']') return Status();
  for (;;) {
    SyntaxError error;
    bool empty = false;
    if (!ParseValue(text, &pos, element, mode, nodes, &error, &empty)) {
      return Error(SyntaxMessage(error));  // checked above: never reached
    }
    RETURN_IF_ERROR(each(nodes));
    pos = SkipJsonSpace(text, pos);
    if (text[pos] == ']') return Status();
    pos = SkipJsonSpace(text, pos + 1);  // the comma
  }
}

}  // namespace internal
}  // namespace vantorel::json
