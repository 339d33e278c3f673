#ifndef VANTOREL_PROTOCOL_SCHEMA_H_
#define VANTOREL_PROTOCOL_SCHEMA_H_

// JSON Schemas of request records, derived from their `Fields`: what the MCP
// bridge offers as a tool's input schema, so that the schema can never name
// other members or types than the hub decodes.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"

namespace vantorel::protocol {

// What a record's schema says beyond its members' names and types: which
// members a caller must give, and the only values a text member may take.
// A request record declares them in a static `Schema(SchemaHints&)`.
struct SchemaHints {
  struct Choice {
    std::string_view member;
    std::vector<std::string_view> values;
  };
  std::vector<std::string_view> required;
  std::vector<Choice> choices;

  void Required(std::string_view member) { required.push_back(member); }
  void OneOf(std::string_view member,
             std::initializer_list<std::string_view> values) {
    choices.push_back(Choice{member, values});
  }
};

namespace schema_internal {

template <class M>
constexpr std::string_view TypeOf() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else {
    static_assert(std::is_same_v<M, int64_t> || std::is_same_v<M, int>,
                  "a request member is a text, an integer or a bool");
    return "integer";
  }
}

void AppendList(std::string& out, const std::vector<std::string_view>& texts);

// The Fields visitor: one property per member, in declaration order.
struct Properties {
  const SchemaHints& hints;
  std::string out;

  template <class M>
  void operator()(std::string_view member, const M&, unsigned = 0) {
    if (!out.empty()) out += ',';
    json::AppendQuoted(out, member);
    out += R"(:{"type":)";
    json::AppendQuoted(out, TypeOf<M>());
    for (const SchemaHints::Choice& choice : hints.choices) {
      if (choice.member != member) continue;
      out += R"(,"enum":)";
      AppendList(out, choice.values);
    }
    out += '}';
  }
};

}  // namespace schema_internal

// The input schema of request record T as compact JSON text: an object with
// T's members as properties in declaration order (each with its type, and
// its values where T limits them), T's required members, and no other
// members allowed, e.g.
//   {"type":"object","properties":{"id":{"type":"string"}},
//    "required":["id"],"additionalProperties":false}
template <class T>
std::string InputSchema() {
  SchemaHints hints;
  T::Schema(hints);
  schema_internal::Properties properties{hints, {}};
  const T record{};
  T::Fields(record, properties);
  std::string out = R"({"type":"object","properties":{)";
  out += properties.out;
  out += R"(},"required":)";
  schema_internal::AppendList(out, hints.required);
  out += R"(,"additionalProperties":false})";
  return out;
}

}  // namespace vantorel::protocol

#endif  // VANTOREL_PROTOCOL_SCHEMA_H_
