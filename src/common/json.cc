/*
 * Writes and scans JSON text. On the writing side, AppendQuoted quotes strings for JSON output,
 * QuoteForMessage quotes them for error texts, and Compact and Indent reformat text. The Parser
 * checks one value using an explicit frame stack instead of recursion. Guided by a Shape, it
 * records compact nodes (kind, byte range, flags, entry count, index past the subtree) only for
 * the values the shape asks for, and checks and skips the rest. A thread-local node vector lent
 * through NodeBuffer and a thread-local frame stack are reused by every parse on a thread. The
 * Parse wrappers turn a failed scan into the error texts that the decoders return.
 */
#include "common/json.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/unicode.h"

namespace vantorel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes the writer copies as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Bytes the string scanner passes over without a second look.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Bounds the frame stack. Nesting deeper than this fails with "exceeded max depth" instead of
// growing without limit.
constexpr size_t kMaxDepth = 10000;
constexpr char kExactlyOne[] = "exactly one JSON object required";

bool JsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable in the sense of the quoting used for messages: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool Printable(char32_t c) {
  if (c == ' ') return true;
  constexpr uint32_t kMask =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kMask) != 0;
}

void AppendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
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
  // Seven controls have their C escapes; the remaining unprintable characters get hex escapes
  // below.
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

// A container being parsed: its node (kNoNode when it is not recorded) and
// the shape of the entries to record (null: none of them).
struct Frame {
  uint32_t node;
  const internal::Shape* shape;
  bool object;
};

constexpr uint32_t kNoNode = UINT32_MAX;

// Scans one value without recursion: stack_ holds a Frame for each open container, and next_
// carries the shape of the value about to be read.
class Parser {
 public:
  Parser(std::string_view text, const internal::Shape* shape, json::Mode mode,
         std::vector<internal::Node>& nodes, std::vector<Frame>& stack)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        root_(shape),
        mode_(mode),
        nodes_(nodes),
        stack_(stack) {}

  bool Run(size_t* pos, internal::SyntaxError* error, bool* empty);

 private:
  using Shape = internal::Shape;

  void SkipSpace() {
    while (i_ < n_ && JsonSpace(s_[i_])) ++i_;
  }
  // Only the eof flag is set; callers use it to pick an end-of-input message.
  bool Eof() {
    error_->eof = true;
    return false;
  }
  // Records the byte at i_, so it is called only while i_ < n_.
  bool Fail(const char* context) {
    error_->eof = false;
    error_->c = s_[i_];
    error_->context = context;
    return false;
  }
  // begin is the offset of the value's first byte. Offsets fit in 32 bits because ParseValue
  // refuses texts of UINT32_MAX bytes or more.
  uint32_t Push(internal::Kind kind) {
    nodes_.push_back(
        internal::Node{kind, 0, static_cast<uint32_t>(i_), 0, 0, 0});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  // end is just past the value's last byte. next is the index the next node will take, so the
  // nodes from node + 1 up to next are exactly this value's descendants.
  void Finish(uint32_t node) {
    nodes_[node].end = static_cast<uint32_t>(i_);
    nodes_[node].next = static_cast<uint32_t>(nodes_.size());
  }
  // Each scanner records a node for its value only when `record` is set.
  bool String(bool record);
  // At a member of `object`: reads its quoted name and the colon after it,
  // and decides whether the member is recorded (`next_`).
  bool MemberName(const Frame& object);
  bool Number(bool record);
  bool Literal(const char* rest, internal::Kind kind, const char* const* ctx,
               bool record);

  const unsigned char* s_;
  size_t n_;
  size_t i_ = 0;
  const Shape* root_;
  json::Mode mode_;
  std::vector<internal::Node>& nodes_;
  std::vector<Frame>& stack_;
  internal::SyntaxError* error_ = nullptr;
  // The shape of the value about to be read; null when it is not recorded.
  const Shape* next_ = nullptr;
  std::string key_;  // scratch for escaped member names
};

bool Parser::MemberName(const Frame& object) {
  if (s_[i_] != '"') {
    return Fail("looking for beginning of object key string");
  }
  next_ = nullptr;
  // Member names are recorded only when the object itself is recorded and its shape reads entries.
  const bool entries = object.node != kNoNode && object.shape != nullptr;
  if (!String(entries)) return false;
  if (entries) {
    // A map takes every member, each with the element shape.
    if (object.shape->kind == Shape::Kind::kMap) {
      next_ = object.shape->element;
    } else {
      const internal::Node& name = nodes_.back();
      std::string_view quoted(reinterpret_cast<const char*>(s_) + name.begin,
                              name.end - name.begin);
      // The quotes are stripped; a name with escapes or invalid UTF-8 is decoded into key_ before
      // it is looked up.
      std::string_view key = quoted.substr(1, quoted.size() - 2);
      if (name.flags & internal::kNeedsUnquote) {
        key_.clear();
        internal::Unquote(quoted, key_);
        key = key_;
      }
      next_ = object.shape->Member(key);
      // Strict decoding refuses an undeclared member: keep it for the
      // reader to name; lenient decoding drops it here.
      if (next_ == nullptr && mode_ == json::Mode::kStrict) {
        next_ = &internal::kLeafShape;
      }
    }
    // count counts recorded members only. The name node of an unwanted member is removed again, so
    // nodes hold only the names and values of members that are kept.
    if (next_ != nullptr) {
      ++nodes_[object.node].count;
    } else {
      nodes_.pop_back();
    }
  }
  SkipSpace();
  if (i_ >= n_) return Eof();
  if (s_[i_] != ':') return Fail("after object key");
  ++i_;
  return true;
}

bool Parser::String(bool record) {
  const uint32_t node = record ? Push(internal::Kind::kString) : kNoNode;
  uint8_t flags = 0;
  // The caller has already seen the opening quote.
  ++i_;  // opening quote
  for (;;) {
    while (i_ < n_ && kPlainStringByte[s_[i_]]) ++i_;
    if (i_ >= n_) return Eof();
    const unsigned char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      flags |= internal::kNeedsUnquote;
      if (++i_ >= n_) return Eof();
      switch (s_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          // Only the four hex digits are checked here; Unquote later joins surrogate pairs.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= n_) return Eof();
            if (HexValue(s_[i_]) < 0) {
              return Fail("in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          return Fail("in string escape code");
      }
      continue;
    }
    // A raw control byte inside a string is invalid JSON.
    if (c < 0x20) return Fail("in string literal");
    size_t size;
    const char32_t r = unicode::Decode(
        std::string_view(reinterpret_cast<const char*>(s_), n_), i_, &size);
    // A byte that is not UTF-8 marks the string for Unquote, which turns it into U+FFFD. A U+FFFD
    // correctly encoded in the text takes 3 bytes and is left as it is.
    if (r == unicode::kReplacement && size == 1) {
      flags |= internal::kNeedsUnquote;
    }
    i_ += size;
  }
  if (record) {
    nodes_[node].flags = flags;
    Finish(node);
  }
  return true;
}

bool Parser::Number(bool record) {
  const uint32_t node = record ? Push(internal::Kind::kNumber) : kNoNode;
  uint8_t flags = 0;
  if (s_[i_] == '-') {
    if (++i_ >= n_) return Eof();
    if (!Digit(s_[i_])) return Fail("in numeric literal");
  }
  // The caller dispatched on '-' or a digit, and a '-' was just checked to be followed by a digit,
  // so s_[i_] is a digit here. A leading 0 takes no further digits: in "[01]" the '1' fails with
  // "after array element".
  if (s_[i_] == '0') {
    ++i_;
  } else {
    while (i_ < n_ && Digit(s_[i_])) ++i_;
  }
  if (i_ < n_ && s_[i_] == '.') {
    flags |= internal::kNotInteger;
    if (++i_ >= n_) return Eof();
    if (!Digit(s_[i_])) return Fail("after decimal point in numeric literal");
    while (i_ < n_ && Digit(s_[i_])) ++i_;
  }
  if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
    flags |= internal::kNotInteger;
    if (++i_ >= n_) return Eof();
    if (s_[i_] == '+' || s_[i_] == '-') {
      if (++i_ >= n_) return Eof();
    }
    if (!Digit(s_[i_])) return Fail("in exponent of numeric literal");
    while (i_ < n_ && Digit(s_[i_])) ++i_;
  }
  if (record) {
    nodes_[node].flags = flags;
    Finish(node);
  }
  return true;
}

// `rest` is the literal after its first letter, and ctx[k] is the message for a mismatch at its
// k-th byte. Example: "trxe" fails at 'x' with "in literal true (expecting 'u')", while "tru" at
// the end of the text reports the end.
bool Parser::Literal(const char* rest, internal::Kind kind,
                     const char* const* ctx, bool record) {
  const uint32_t node = record ? Push(kind) : kNoNode;
  ++i_;
  for (size_t k = 0; rest[k] != '\0'; ++k, ++i_) {
    if (i_ >= n_) return Eof();
    if (s_[i_] != static_cast<unsigned char>(rest[k])) return Fail(ctx[k]);
  }
  if (record) Finish(node);
  return true;
}

constexpr const char* kTrueCtx[] = {"in literal true (expecting 'r')",
                                    "in literal true (expecting 'u')",
                                    "in literal true (expecting 'e')"};
constexpr const char* kFalseCtx[] = {
    "in literal false (expecting 'a')", "in literal false (expecting 'l')",
    "in literal false (expecting 's')", "in literal false (expecting 'e')"};
constexpr const char* kNullCtx[] = {"in literal null (expecting 'u')",
                                    "in literal null (expecting 'l')",
                                    "in literal null (expecting 'l')"};

bool Parser::Run(size_t* pos, internal::SyntaxError* error, bool* empty) {
  using internal::Kind;
  error_ = error;
  // Starts at *pos so that ForEachElement can scan the elements of one text one after another.
  i_ = *pos;
  // Nodes and frames are cleared on each call, so they describe only the value scanned now.
  nodes_.clear();
  stack_.clear();
  *empty = false;
  next_ = root_;
  SkipSpace();
  if (i_ >= n_) {
    *empty = true;
    return Eof();
  }
  // Each pass of the loop reads one value, then closes every container
  // that ends after it and moves to the next member or element.
  for (;;) {
    SkipSpace();
    if (i_ >= n_) return Eof();
    // Each array element counts as an entry and takes the element shape, but only when the array
    // is recorded with a shape.
    if (!stack_.empty() && !stack_.back().object) {
      const Frame& array = stack_.back();
      next_ = nullptr;
      if (array.node != kNoNode && array.shape != nullptr) {
        ++nodes_[array.node].count;
        next_ = array.shape->element;
      }
    }
    const bool record = next_ != nullptr;
    const unsigned char c = s_[i_];
    bool opened = false;
    switch (c) {
      case '{':
      case '[': {
        if (stack_.size() >= kMaxDepth) return Fail("exceeded max depth");
        const bool object = c == '{';
        const uint32_t node =
            record ? Push(object ? Kind::kObject : Kind::kArray) : kNoNode;
        // Entries are recorded only when the shape reads them: a record or
        // map from an object, a list from an array.
        const Shape* entries = nullptr;
        if (record) {
          const Shape::Kind want = next_->kind;
          if (object
                  ? (want == Shape::Kind::kRecord || want == Shape::Kind::kMap)
                  : want == Shape::Kind::kList) {
            entries = next_;
          }
        }
        // A frame is pushed even for a container that is not recorded, so that its closing bracket
        // is still matched.
        stack_.push_back(Frame{node, entries, object});
        ++i_;
        SkipSpace();
        if (i_ >= n_) return Eof();
        const unsigned char close = object ? '}' : ']';
        // An empty container closes here; the break leads to the closing loop below, as after any
        // other complete value.
        if (s_[i_] == close) {
          ++i_;
          if (node != kNoNode) Finish(node);
          stack_.pop_back();
          break;
        }
        opened = true;
        // An object's first member name is read now, which sets next_; an array's first element
        // gets its shape at the top of the loop.
        if (object && !MemberName(stack_.back())) return false;
        break;
      }
      case '"':
        if (!String(record)) return false;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!Number(record)) return false;
        break;
      case 't':
        if (!Literal("rue", Kind::kTrue, kTrueCtx, record)) return false;
        break;
      case 'f':
        if (!Literal("alse", Kind::kFalse, kFalseCtx, record)) return false;
        break;
      case 'n':
        if (!Literal("ull", Kind::kNull, kNullCtx, record)) return false;
        break;
      default:
        return Fail("looking for beginning of value");
    }
    // The first member or element of a container just opened is read on the next pass, without the
    // closing loop.
    if (opened) continue;
    // After a complete value: close containers or move on.
    for (;;) {
      // The value is complete; *pos is the byte just after it, and whatever follows is left for
      // the caller to check.
      if (stack_.empty()) {
        *pos = i_;
        return true;
      }
      const Frame& top = stack_.back();
      SkipSpace();
      if (i_ >= n_) return Eof();
      const unsigned char d = s_[i_];
      if (top.object) {
        if (d == ',') {
          ++i_;
          SkipSpace();
          if (i_ >= n_) return Eof();
          if (!MemberName(top)) return false;
          break;
        }
        // A trailing comma fails on the next pass: "[1,]" with "looking for beginning of value",
        // and "{"a":1,}" in MemberName.
        if (d != '}') return Fail("after object key:value pair");
      } else {
        if (d == ',') {
          ++i_;
          break;
        }
        if (d != ']') return Fail("after array element");
      }
      ++i_;
      // Finish runs after the closing byte is consumed, so the container's range includes it.
      if (top.node != kNoNode) Finish(top.node);
      stack_.pop_back();
    }
  }
}

size_t SkipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && JsonSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Lent by NodeBuffer: the first buffer on a thread borrows it, and a second one made while it is
// busy allocates its own vector.
thread_local std::vector<internal::Node> tls_nodes;
thread_local bool tls_nodes_busy = false;
thread_local std::vector<Frame> tls_stack;

bool ParseValue(std::string_view text, size_t* pos,
                const internal::Shape* shape, json::Mode mode,
                std::vector<internal::Node>& nodes,
                internal::SyntaxError* error, bool* empty) {
  // The text is not empty here, so text[0] can be read.
  if (text.size() >= UINT32_MAX) {
    error->eof = false;
    error->c = static_cast<unsigned char>(text[0]);
    error->context = "in oversized input";
    return false;
  }
  Parser parser(text, shape, mode, nodes, tls_stack);
  return parser.Run(pos, error, empty);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Plain bytes are copied in runs, from `run` up to the byte that needs escaping.
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < n) {
    while (i < n && kPlainByte[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      size_t size;
      const char32_t r = unicode::Decode(s, i, &size);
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
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Example: 'a', the byte 0xFF and a line feed become "a\xff\n" inside the quotes.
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

bool Valid(std::string_view text) {
  internal::NodeBuffer buffer;
  internal::SyntaxError error;
  bool empty = false;
  size_t pos = 0;
  // Lenient and shapeless, so nothing is recorded. Trailing JSON space is allowed after the value,
  // but any other trailing byte is not.
  if (!ParseValue(text, &pos, nullptr, Mode::kLenient, buffer.nodes(), &error,
                  &empty)) {
    return false;
  }
  return SkipJsonSpace(text, pos) == text.size();
}

// Drops JSON space outside strings. A backslash inside a string skips the byte after it, so an
// escaped quote does not end the copy; an unterminated string is copied to the end of the text.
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
    j = std::min(j + 1, text.size());
    out.append(text.data() + i, j - i);
    i = j - 1;
  }
  return out;
}

namespace internal {

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the 20 digits of the largest value and a sign.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Two spaces per level. Example: {"a":[]} becomes "{\n  \"a\": []\n}". The indentation for a
// container's first entry is written only when an entry comes, so that an empty container stays
// closed up.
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
        newline(depth);
        break;
      case ':':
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

std::string SyntaxMessage(const SyntaxError& e) {
  // Example: 'x' with context "looking for beginning of value" gives "invalid character 'x'
  // looking for beginning of value".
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
    // Runs of ASCII up to the next backslash are copied at once.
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

// ASCII bytes match when they are equal, or are letters that differ only in case. '@' and '`'
// differ in the same bit but are not letters. Other characters are compared by ICU simple case
// folding, so 'K' matches the Kelvin sign U+212A. Both strings must end together.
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
    std::string dotted(path->name);
    // The path is walked from the leaf up, each parent's name being put in front. Example: b under
    // a gives "a.b".
    for (const Path* p = path->parent; p != nullptr; p = p->parent) {
      dotted.insert(0, ".").insert(0, p->name);
    }
    text.append(" into field ").append(dotted).append(" of type ");
  }
  text.append(type);
  return Error(std::move(text));
}

// When the thread's vector is already lent out, as in a nested decode, this buffer allocates its
// own.
NodeBuffer::NodeBuffer() : borrowed_(!tls_nodes_busy) {
  if (borrowed_) {
    tls_nodes_busy = true;
    nodes_ = &tls_nodes;
  } else {
    nodes_ = new std::vector<Node>();
  }
}

NodeBuffer::~NodeBuffer() {
  if (borrowed_) {
    tls_nodes_busy = false;
    // Do not keep a huge buffer alive after one exceptional document.
    if (tls_nodes.capacity() > (1u << 20)) std::vector<Node>().swap(tls_nodes);
  } else {
    delete nodes_;
  }
}

Status ParseForDecode(std::string_view text, const Shape* shape, Mode mode,
                      std::vector<Node>& nodes, size_t* end) {
  SyntaxError error;
  bool empty = false;
  size_t pos = 0;
  // Only whitespace gives "EOF"; a value cut short gives "unexpected EOF". Text after the value is
  // left for CheckRest, and *end is set only on success.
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
    // The whole text must be one value. An empty text also reports "unexpected end of JSON input".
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

// Exact matches are tried over all fields before case-folded ones, so a key "AB" picks a field
// "AB" even when a field "ab" comes first.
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
  // The text has just passed the syntax check, so it holds a value and text[pos] exists; an 'n'
  // there can only begin null.
  size_t pos = SkipJsonSpace(text, 0);
  if (text[pos] == 'n') return Status();  // null: a list with no elements
  if (text[pos] != '[') {
    // Scans again with the leaf shape, so that node 0 records the kind of the top-level value that
    // the type error names.
    RETURN_IF_ERROR(ParseForUnmarshal(text, &kLeafShape, mode, nodes));
    return TypeError(Reader::KindName(nodes[0].kind), nullptr, type_name);
  }
  pos = SkipJsonSpace(text, pos + 1);
  if (text[pos] == ']') return Status();
  for (;;) {
    SyntaxError error;
    bool empty = false;
    // Each element is scanned alone from `pos`, which clears the nodes first, so the callback sees
    // only that element's nodes, with the element itself at index 0.
    if (!ParseValue(text, &pos, element, mode, nodes, &error, &empty)) {
      return Error(SyntaxMessage(error));  // checked above: never reached
    }
    RETURN_IF_ERROR(each(nodes));
    pos = SkipJsonSpace(text, pos);
    if (text[pos] == ']') return Status();
    // After an element the text holds either ']' or a comma, since the syntax was checked above;
    // this skips the comma and the space after it.
    pos = SkipJsonSpace(text, pos + 1);  // the comma
  }
}

}  // namespace internal
}  // namespace vantorel::json
