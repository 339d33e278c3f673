/*
 * Compile-time writer behind the JSON layer: a set of type traits and concepts sorts every member
 * type into one kind, and WriteValue recurses on that kind to append compact JSON. Records go
 * through MemberWriter, which their static Fields template calls once per member; it owns the
 * comma state and the kOmitEmpty check. Encode, AppendEncoded and EncodeIndent are thin wrappers
 * over WriteValue, and TypeName builds the type names that mismatch messages show.
 */
#ifndef VANTOREL_COMMON_JSON_IMPL_H_
#define VANTOREL_COMMON_JSON_IMPL_H_

// Template half of common/json.h: the types it knows and the writer.
// Include common/json.h, not this header.

#include <charconv>
#include <concepts>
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
#include "common/status.h"

namespace vantorel::json::internal {

// ---------------------------------------------------------------------------
// Type classification.

// Accepts any member declaration; used only to detect records.
struct AnyVisitor {
  // These members are only declared: the concept below uses them in a requires-expression that is
  // never evaluated, so no definition is needed.
  template <class... A>
  void operator()(A&&...);
  template <class R>
  void Embed(R&);
};

template <class T>
concept Record = requires(T& t, AnyVisitor& v) {
  // A type counts as a record exactly when its Fields template accepts a visitor, whatever members
  // it declares.
  T::Fields(t, v);
};

// bool and char are excluded, so a char member falls through to the record branch of WriteValue
// and fails its static_assert.
template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The name of a target type in type-mismatch messages.
template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    // Built from signedness and width, e.g. int64_t gives "int64" and uint32_t gives "uint32".
    return (std::is_signed_v<T> ? "int" : "uint") +
           std::to_string(sizeof(T) * 8);
  } else if constexpr (IsVector<T>::value) {
    // Recursive: std::vector<std::map<std::string, int>> gives "[]map[string]int32", and an
    // optional shows its inner type's name.
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (std::same_as<T, Raw>) {
    return "raw";
  } else {
    static_assert(Record<T>, "unsupported JSON member type");
    return "object";
  }
}

// ---------------------------------------------------------------------------
// Writer.

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Re-indents compact or spaced JSON text with two spaces per level.
std::string Indent(std::string_view compact);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Raw> ||
                IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    // An absent optional is always empty, but a present one counts as empty only when it holds an
    // empty list or map. An optional holding "" or 0 is still written.
    if (!v.has_value()) return true;
    using U = typename T::value_type;
    if constexpr (IsVector<U>::value || IsStringMap<U>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else {
    return false;  // records are never left out
  }
}

template <class T>
void WriteValue(std::string& out, const T& v);

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  template <class T>
  void operator()(std::string_view name, const T& value,
                  unsigned flags = kPlain) {
    // A skipped member emits nothing and leaves first_ alone, so the next written member still
    // gets its comma right.
    if ((flags & kOmitEmpty) && IsEmpty(value)) return;
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendQuoted(out_, name);
    out_.push_back(':');
    WriteValue(out_, value);
  }

  template <class R>
  void Embed(const R& record) {
    // Embed reuses this writer, so first_ carries across the embedded members and they join the
    // enclosing object's comma sequence without braces of their own.
    R::Fields(record, *this);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T>
void WriteValue(std::string& out, const T& v) {
  if constexpr (std::same_as<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, v);
    } else {
      AppendUint(out, v);
    }
  } else if constexpr (std::same_as<T, Raw>) {
    // An empty Raw becomes null so the output stays valid JSON. Any other text is spliced in
    // unchecked.
    out.append(v.text.empty() ? std::string_view("null") : v.text);
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      WriteValue(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      WriteValue(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsStringMap<T>::value) {
    // std::map<std::string, ...> iterates in ascending byte order already.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, k);
      out.push_back(':');
      WriteValue(out, e);
    }
    out.push_back('}');
  } else {
    static_assert(Record<T>, "unsupported JSON member type");
    out.push_back('{');
    // A new MemberWriter for each nested record restarts the comma state inside its braces.
    MemberWriter w(out);
    T::Fields(v, w);
    out.push_back('}');
  }
}

}  // namespace vantorel::json::internal

namespace vantorel::json {

template <class T>
std::string Encode(const T& value) {
  std::string out;
  internal::WriteValue(out, value);
  return out;
}

template <class T>
void AppendEncoded(std::string& out, const T& value) {
  internal::WriteValue(out, value);
}

template <class T>
std::string EncodeIndent(const T& value) {
  // Encodes compactly first, then Indent re-spaces that text.
  return internal::Indent(Encode(value));
}

}  // namespace vantorel::json

#endif  // VANTOREL_COMMON_JSON_IMPL_H_
