#ifndef VANTOREL_COMMON_JSON_READ_IMPL_H_
#define VANTOREL_COMMON_JSON_READ_IMPL_H_

// Template half of common/json.h: the reader. Include common/json.h, not this
// header.

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_impl.h"
#include "common/status.h"

namespace vantorel::json::internal {

// Reader: a syntax pass builds a flat tree of nodes in document order, each
// keeping its exact byte span; the mapping pass then fills the target.

enum class Kind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject
};

enum NodeFlags : uint8_t {
  kNeedsUnquote = 1,  // string with escapes or invalid UTF-8
  kNotInteger = 2,    // number with a fraction or an exponent
};

struct Node {
  Kind kind;
  uint8_t flags;
  uint32_t begin;  // first byte of the value
  uint32_t end;    // one past its last byte
  uint32_t next;   // index of the first node after this subtree
  uint32_t count;  // array elements or object members
};

// Where the syntax pass stopped, for the caller to phrase.
struct SyntaxError {
  bool eof = false;          // the text ended inside the value
  unsigned char c = 0;       // offending byte
  const char* context = "";  // e.g. "looking for beginning of value"
};

// Which parts of a value decoding into a type reads, so that the syntax pass
// records nodes for those parts only: members a record does not declare
// (lenient mode) are scanned and dropped, and a value read as a whole (a
// scalar, a Raw, or one of the wrong kind) is kept as one node without its
// insides. A large value that the target ignores or keeps as text therefore
// costs a scan and no memory.
struct Shape {
  enum class Kind : uint8_t { kLeaf, kRecord, kList, kMap };
  struct Field {
    std::string_view name;
    const Shape* shape;
  };
  Kind kind = Kind::kLeaf;
  const Shape* element = nullptr;  // kList and kMap
  std::vector<Field> fields;       // kRecord, in declaration order
  // The member named `key` as the reader matches it (exactly, else under
  // simple case folding, first declaration first); null when none is.
  const Shape* Member(std::string_view key) const;
};

// The shape of a scalar, a Raw, or anything read as one node.
extern const Shape kLeafShape;

template <class T>
const Shape* ShapeOf();

// Collects a record's member declarations.
struct ShapeCollector {
  std::vector<Shape::Field>& fields;
  template <class M>
  void operator()(std::string_view name, M&, unsigned = kPlain) {
    fields.push_back({name, ShapeOf<M>()});
  }
  template <class R>
  void Embed(R& record) {
    R::Fields(record, *this);
  }
};

template <class T>
const Shape* ShapeOf() {
  if constexpr (IsOptional<T>::value) {
    return ShapeOf<typename T::value_type>();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value ||
                       Record<T>) {
    static const Shape shape = [] {
      Shape s;
      if constexpr (IsVector<T>::value) {
        s.kind = Shape::Kind::kList;
        s.element = ShapeOf<typename T::value_type>();
      } else if constexpr (IsStringMap<T>::value) {
        s.kind = Shape::Kind::kMap;
        s.element = ShapeOf<typename T::mapped_type>();
      } else {
        s.kind = Shape::Kind::kRecord;
        T record{};
        ShapeCollector collector{s.fields};
        T::Fields(record, collector);
      }
      return s;
    }();
    return &shape;
  } else {
    return &kLeafShape;
  }
}

// Parses one value starting at `*pos` (white space before it skipped) into
// `nodes` (cleared first), recording the parts that `shape` reads (nothing
// at all when it is null: a syntax check). `mode` decides whether members a
// record does not declare are recorded (strict: the reader refuses them) or
// dropped. On success `*pos` is just past the value. When the text holds no
// value at all, `*empty` is set (and an eof error returned).
bool Parse(std::string_view text, size_t* pos, const Shape* shape, Mode mode,
           std::vector<Node>& nodes, SyntaxError* error, bool* empty);

// "invalid character 'x' looking for beginning of value".
std::string SyntaxMessage(const SyntaxError& e);

// Appends the decoded content of a string node's text (quotes included).
void Unquote(std::string_view quoted, std::string& out);

// json: unknown field "KEY".
Status UnknownField(std::string_view key);

// Whether `a` and `b` are equal under simple case folding.
bool FoldEqual(std::string_view a, std::string_view b);

// The chain of member names from the root, for messages.
struct Path {
  std::string_view name;
  const Path* parent;
};

Status TypeError(std::string_view kind, const Path* path,
                 const std::string& type);

struct Reader {
  std::string_view text;
  const Node* nodes;
  Mode mode;

  std::string_view Span(uint32_t n) const {
    return text.substr(nodes[n].begin, nodes[n].end - nodes[n].begin);
  }

  // Key text of the string node `n`, decoded into `scratch` when needed.
  std::string_view Key(uint32_t n, std::string& scratch) const {
    std::string_view quoted = Span(n);
    if (!(nodes[n].flags & kNeedsUnquote)) {
      return quoted.substr(1, quoted.size() - 2);
    }
    scratch.clear();
    Unquote(quoted, scratch);
    return scratch;
  }

  static std::string_view KindName(Kind k) {
    switch (k) {
      case Kind::kNull:
        return "null";
      case Kind::kFalse:
      case Kind::kTrue:
        return "bool";
      case Kind::kNumber:
        return "number";
      case Kind::kString:
        return "string";
      case Kind::kArray:
        return "array";
      case Kind::kObject:
        return "object";
    }
    return "value";
  }

  template <class T>
  Status Mismatch(uint32_t n, const Path* path) const {
    return TypeError(KindName(nodes[n].kind), path, TypeName<T>());
  }

  template <class T>
  Status Read(uint32_t n, T& out, const Path* path) const;

  template <class T>
  Status ReadMembers(uint32_t n, T& out, const Path* path) const;
};

// Finds the member named `key` among a record's declarations and reads the
// value node into it.
class MemberFinder {
 public:
  MemberFinder(const Reader& reader, std::string_view key, bool fold,
               uint32_t value, const Path* parent, Status* status)
      : reader_(reader),
        key_(key),
        fold_(fold),
        value_(value),
        parent_(parent),
        status_(status) {}

  template <class T>
  void operator()(std::string_view name, T& member, unsigned = kPlain) {
    if (found_) return;
    if (fold_ ? !FoldEqual(key_, name) : key_ != name) return;
    found_ = true;
    const Path path{name, parent_};
    *status_ = reader_.Read(value_, member, &path);
  }

  template <class R>
  void Embed(R& record) {
    if (!found_) R::Fields(record, *this);
  }

  bool found() const { return found_; }

 private:
  const Reader& reader_;
  std::string_view key_;
  bool fold_;
  uint32_t value_;
  const Path* parent_;
  Status* status_;  // receives the outcome of reading the matched member
  bool found_ = false;
};

template <class T>
Status Reader::ReadMembers(uint32_t n, T& out, const Path* path) const {
  std::string scratch;
  Status status;
  uint32_t k = n + 1;
  for (uint32_t m = 0; m < nodes[n].count && status.ok(); ++m) {
    const uint32_t v = k + 1;
    const std::string_view key = Key(k, scratch);
    MemberFinder exact(*this, key, false, v, path, &status);
    T::Fields(out, exact);
    if (!exact.found()) {
      MemberFinder folded(*this, key, true, v, path, &status);
      T::Fields(out, folded);
      if (!folded.found() && mode == Mode::kStrict) status = UnknownField(key);
    }
    k = nodes[v].next;
  }
  return status;
}

template <class T>
Status Reader::Read(uint32_t n, T& out, const Path* path) const {
  const Node& node = nodes[n];
  if constexpr (std::same_as<T, Raw>) {
    out.text.assign(Span(n));
    return Status();
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::kNull) {
      out.reset();
      return Status();
    }
    if (!out.has_value()) out.emplace();
    return Read(n, *out, path);
  } else {
    if (node.kind == Kind::kNull) {
      // null empties lists and maps and leaves everything else as it was.
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return Status();
    }
    if constexpr (std::same_as<T, std::string>) {
      if (node.kind != Kind::kString) return Mismatch<T>(n, path);
      const std::string_view quoted = Span(n);
      if (node.flags & kNeedsUnquote) {
        out.clear();
        Unquote(quoted, out);
      } else {
        out.assign(quoted.substr(1, quoted.size() - 2));
      }
      return Status();
    } else if constexpr (std::same_as<T, bool>) {
      if (node.kind != Kind::kTrue && node.kind != Kind::kFalse) {
        return Mismatch<T>(n, path);
      }
      out = node.kind == Kind::kTrue;
      return Status();
    } else if constexpr (Integer<T>) {
      if (node.kind != Kind::kNumber) return Mismatch<T>(n, path);
      const std::string_view lit = Span(n);
      T value{};
      const auto [end, ec] =
          std::from_chars(lit.data(), lit.data() + lit.size(), value);
      if ((node.flags & kNotInteger) || ec != std::errc() ||
          end != lit.data() + lit.size()) {
        return TypeError("number " + std::string(lit), path, TypeName<T>());
      }
      out = value;
      return Status();
    } else if constexpr (IsVector<T>::value) {
      if (node.kind != Kind::kArray) return Mismatch<T>(n, path);
      out.clear();
      out.reserve(node.count);
      uint32_t e = n + 1;
      for (uint32_t i = 0; i < node.count; ++i) {
        out.emplace_back();
        RETURN_IF_ERROR(Read(e, out.back(), path));
        e = nodes[e].next;
      }
      return Status();
    } else if constexpr (IsStringMap<T>::value) {
      if (node.kind != Kind::kObject) return Mismatch<T>(n, path);
      std::string key;
      uint32_t k = n + 1;
      for (uint32_t m = 0; m < node.count; ++m) {
        key.clear();
        const std::string_view quoted = Span(k);
        if (nodes[k].flags & kNeedsUnquote) {
          Unquote(quoted, key);
        } else {
          key.assign(quoted.substr(1, quoted.size() - 2));
        }
        typename T::mapped_type value{};
        RETURN_IF_ERROR(Read(k + 1, value, path));
        out.insert_or_assign(key, std::move(value));
        k = nodes[k + 1].next;
      }
      return Status();
    } else {
      static_assert(Record<T>, "unsupported JSON member type");
      if (node.kind != Kind::kObject) return Mismatch<T>(n, path);
      return ReadMembers(n, out, path);
    }
  }
}

// Reusable per-thread node buffer, so decoding a line allocates nothing once
// the buffer has grown.
class NodeBuffer {
 public:
  NodeBuffer();
  ~NodeBuffer();
  NodeBuffer(const NodeBuffer&) = delete;
  NodeBuffer& operator=(const NodeBuffer&) = delete;
  std::vector<Node>& nodes() { return *nodes_; }

 private:
  std::vector<Node>* nodes_;
  bool borrowed_;
};

// Parses the first value of `text` with the stream rules; on success the
// nodes describe what `shape` reads of it and `*end` is just past it.
Status ParseForDecode(std::string_view text, const Shape* shape, Mode mode,
                      std::vector<Node>& nodes, size_t* end);
// "exactly one JSON object required" unless only white space follows `end`.
Status CheckRest(std::string_view text, size_t end);
// Parses `text` as one whole value.
Status ParseForUnmarshal(std::string_view text, const Shape* shape, Mode mode,
                         std::vector<Node>& nodes);
// Checks `text` as one whole value, then, when it is an array, parses its
// elements one at a time into `nodes` and calls `each` after each one (the
// nodes' offsets are into `text`); stops at the first error `each` returns.
// A value that is not an array fails with the type error for `type_name`.
Status ForEachElement(
    std::string_view text, const Shape* element, Mode mode,
    const std::string& type_name, std::vector<Node>& nodes,
    const std::function<Status(const std::vector<Node>&)>& each);

template <class T>
Status ReadRoot(std::string_view text, const std::vector<Node>& nodes, T& out,
                Mode mode) {
  const Reader reader{text, nodes.data(), mode};
  return reader.Read(0, out, nullptr);
}

}  // namespace vantorel::json::internal

namespace vantorel::json {

template <class T>
Status Decode(std::string_view body, T& out, Mode mode) {
  internal::NodeBuffer buffer;
  size_t end = 0;
  RETURN_IF_ERROR(internal::ParseForDecode(body, internal::ShapeOf<T>(), mode,
                                           buffer.nodes(), &end));
  RETURN_IF_ERROR(internal::ReadRoot(body, buffer.nodes(), out, mode));
  return internal::CheckRest(body, end);
}

template <class T>
Status DecodeFirst(std::string_view text, T& out, Mode mode) {
  internal::NodeBuffer buffer;
  size_t end = 0;
  RETURN_IF_ERROR(internal::ParseForDecode(text, internal::ShapeOf<T>(), mode,
                                           buffer.nodes(), &end));
  return internal::ReadRoot(text, buffer.nodes(), out, mode);
}

template <class T>
Status Unmarshal(std::string_view text, T& out, Mode mode) {
  internal::NodeBuffer buffer;
  RETURN_IF_ERROR(internal::ParseForUnmarshal(text, internal::ShapeOf<T>(),
                                              mode, buffer.nodes()));
  return internal::ReadRoot(text, buffer.nodes(), out, mode);
}

template <class T, class F>
Status UnmarshalEach(std::string_view text, F&& each, Mode mode) {
  internal::NodeBuffer buffer;
  return internal::ForEachElement(
      text, internal::ShapeOf<T>(), mode, internal::TypeName<std::vector<T>>(),
      buffer.nodes(), [&](const std::vector<internal::Node>& nodes) -> Status {
        T value{};
        RETURN_IF_ERROR(internal::ReadRoot(text, nodes, value, mode));
        return each(std::move(value));
      });
}

}  // namespace vantorel::json

#endif  // VANTOREL_COMMON_JSON_READ_IMPL_H_
