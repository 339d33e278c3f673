/*
 * The syntax pass of the decoder. A Parser walks one JSON value without recursion: its loop reads
 * a value, then closes finished containers using an explicit stack of Frames kept in a per-thread
 * vector. It records a Node only for the parts the target Shape reads, so Node::next and
 * Node::count describe a pruned tree that the reader walks. ParseValue is the entry point and
 * rejects texts whose offsets would not fit in 32 bits. NodeBuffer lends each thread one reusable
 * node vector, and gives a fresh heap vector to any second buffer alive on the same thread.
 */
#include "common/json_syntax.h"

#include <array>

#include "common/unicode.h"

// The syntax pass of the reader: one scan over the text that checks it and
// records, in document order, the nodes the decoding target reads.

namespace vantorel::json {
namespace {

using internal::HexValue;
using internal::JsonSpace;

// Bytes the string scanner passes over without a second look.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  // Only the bytes 0x20 to 0x7F, minus the quote and the backslash, are skipped. Control bytes and
  // every byte from 0x80 up stop the fast loop in String for a closer check.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// The limit on open containers, checked against the frame stack before each push, so deep nesting
// fails with "exceeded max depth" instead of growing without bound.
constexpr size_t kMaxDepth = 10000;

bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A container being parsed: its node (kNoNode when it is not recorded) and
// the shape of the entries to record (null: none of them).
struct Frame {
  // The container's node index, or kNoNode when the container itself is not recorded.
  uint32_t node;
  // Set only when `node` is recorded and the shape reads entries of this container's kind.
  const internal::Shape* shape;
  bool object;
};

// Cannot collide with a real index, because there are never more nodes than bytes of text and
// ParseValue refuses texts of UINT32_MAX bytes or more.
constexpr uint32_t kNoNode = UINT32_MAX;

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
  bool Eof() {
    error_->eof = true;
    return false;
  }
  // Every caller has already checked i_ < n_, so s_[i_] is the byte the message quotes.
  bool Fail(const char* context) {
    error_->eof = false;
    error_->c = s_[i_];
    error_->context = context;
    return false;
  }
  // begin is set now; end and next stay zero until Finish runs after the node's whole subtree.
  uint32_t Push(internal::Kind kind) {
    nodes_.push_back(
        internal::Node{kind, 0, static_cast<uint32_t>(i_), 0, 0, 0});
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  // next becomes the current node count. Descendants are pushed after their container, so this is
  // the index just past the subtree, and it is only valid once all children are done.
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

// Sets next_ for the member's value. Example: a record that declares "id" meets the key "ID";
// Member finds no exact match, the folded match succeeds, and next_ becomes the shape of the id
// field.
bool Parser::MemberName(const Frame& object) {
  if (s_[i_] != '"') {
    return Fail("looking for beginning of object key string");
  }
  next_ = nullptr;
  const bool entries = object.node != kNoNode && object.shape != nullptr;
  if (!String(entries)) return false;
  if (entries) {
    if (object.shape->kind == Shape::Kind::kMap) {
      next_ = object.shape->element;
    } else {
      // The name node that String has just pushed; its span still includes the quotes.
      const internal::Node& name = nodes_.back();
      std::string_view quoted(reinterpret_cast<const char*>(s_) + name.begin,
                              name.end - name.begin);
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
    // A kept member bumps the object's count once. A dropped one loses its name node, so the
    // reader never sees it.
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
    if (c < 0x20) return Fail("in string literal");
    size_t size;
    // A correctly encoded U+FFFD decodes with size 3, so only a one-byte replacement marks invalid
    // UTF-8.
    const char32_t r = unicode::Decode(
        std::string_view(reinterpret_cast<const char*>(s_), n_), i_, &size);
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

// A leading zero ends the integer part. For "012" the scan stops after "0", and the "1" then fails
// in the caller, for example "after top-level value" or "after array element".
bool Parser::Number(bool record) {
  const uint32_t node = record ? Push(internal::Kind::kNumber) : kNoNode;
  uint8_t flags = 0;
  if (s_[i_] == '-') {
    if (++i_ >= n_) return Eof();
    if (!Digit(s_[i_])) return Fail("in numeric literal");
  }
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

// The first byte was already matched by Run's switch. For "trux" the mismatch at rest[2] fails
// with ctx[2], "(expecting 'e')", while "tru" at the end of the text is an eof error.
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

// Each call clears the nodes and the frame stack and starts with next_ set to the root shape; a
// null root records nothing.
bool Parser::Run(size_t* pos, internal::SyntaxError* error, bool* empty) {
  using internal::Kind;
  error_ = error;
  i_ = *pos;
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
    // An element is counted before it is read, and only when the array is recorded with entries;
    // otherwise next_ is null and the element is only scanned.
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
          // A container of the wrong kind, such as an object where a list is expected, is still
          // recorded as one node without entries, so the reader can report the type mismatch.
          if (object
                  ? (want == Shape::Kind::kRecord || want == Shape::Kind::kMap)
                  : want == Shape::Kind::kList) {
            entries = next_;
          }
        }
        stack_.push_back(Frame{node, entries, object});
        ++i_;
        SkipSpace();
        if (i_ >= n_) return Eof();
        const unsigned char close = object ? '}' : ']';
        // An empty container is finished and popped at once, and then falls through to the closing
        // loop like any scalar.
        if (s_[i_] == close) {
          ++i_;
          if (node != kNoNode) Finish(node);
          stack_.pop_back();
          break;
        }
        // The loop goes on to read the first element, or the value of the first member that
        // MemberName has just read.
        opened = true;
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
    if (opened) continue;
    // After a complete value: close containers or move on.
    for (;;) {
      // The root value is complete; *pos is left just past it, and any trailing text is judged by
      // the caller.
      if (stack_.empty()) {
        *pos = i_;
        return true;
      }
      const Frame& top = stack_.back();
      SkipSpace();
      if (i_ >= n_) return Eof();
      const unsigned char d = s_[i_];
      if (top.object) {
        // A comma in an object must be followed by a key. MemberName reads it and the colon and
        // sets next_ for the value.
        if (d == ',') {
          ++i_;
          SkipSpace();
          if (i_ >= n_) return Eof();
          if (!MemberName(top)) return false;
          break;
        }
        if (d != '}') return Fail("after object key:value pair");
      } else {
        // For an array, next_ is set at the top of the loop, so "[1,]" fails there with "looking
        // for beginning of value".
        if (d == ',') {
          ++i_;
          break;
        }
        if (d != ']') return Fail("after array element");
      }
      // Finish runs only here, after the last child, so next points past the whole subtree.
      ++i_;
      if (top.node != kNoNode) Finish(top.node);
      stack_.pop_back();
    }
  }
}

// Node storage shared by the NodeBuffers of one thread, guarded by the busy flag below.
thread_local std::vector<internal::Node> tls_nodes;
thread_local bool tls_nodes_busy = false;
// The frame stack for every Parser on this thread; Run clears it on entry.
thread_local std::vector<Frame> tls_stack;

}  // namespace

// A syntax check only: the null shape records no nodes, the text must hold one value with nothing
// but white space after it, and empty text is invalid.
bool Valid(std::string_view text) {
  internal::NodeBuffer buffer;
  internal::SyntaxError error;
  bool empty = false;
  size_t pos = 0;
  if (!internal::ParseValue(text, &pos, nullptr, Mode::kLenient, buffer.nodes(),
                            &error, &empty)) {
    return false;
  }
  return internal::SkipJsonSpace(text, pos) == text.size();
}

namespace internal {

// Returns the index of the first non-space byte at or after i, or s.size() when none is left.
size_t SkipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && JsonSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool ParseValue(std::string_view text, size_t* pos,
                const internal::Shape* shape, json::Mode mode,
                std::vector<internal::Node>& nodes,
                internal::SyntaxError* error, bool* empty) {
  // Node offsets are uint32_t, so larger texts are refused before any scanning; text[0] exists
  // because the size is nonzero.
  if (text.size() >= UINT32_MAX) {
    error->eof = false;
    error->c = static_cast<unsigned char>(text[0]);
    error->context = "in oversized input";
    return false;
  }
  Parser parser(text, shape, mode, nodes, tls_stack);
  return parser.Run(pos, error, empty);
}

// Only the first live buffer on a thread borrows tls_nodes. Any other buffer alive at the same
// time owns a new vector and deletes it on destruction.
NodeBuffer::NodeBuffer() : borrowed_(!tls_nodes_busy) {
  if (borrowed_) {
    tls_nodes_busy = true;
    nodes_ = &tls_nodes;
  } else {
    nodes_ = new std::vector<Node>();
  }
}

// Clears the busy flag so the next buffer on this thread can borrow the shared vector again.
NodeBuffer::~NodeBuffer() {
  if (borrowed_) {
    tls_nodes_busy = false;
    // Do not keep a huge buffer alive after one exceptional document.
    if (tls_nodes.capacity() > (1u << 20)) std::vector<Node>().swap(tls_nodes);
  } else {
    delete nodes_;
  }
}

}  // namespace internal
}  // namespace vantorel::json
