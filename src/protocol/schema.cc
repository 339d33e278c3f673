/*
 * Writes texts as a compact JSON array of quoted strings, as used for schema required and enum
 * lists.
 */
#include "protocol/schema.h"

namespace vantorel::protocol::schema_internal {

void AppendList(std::string& out, const std::vector<std::string_view>& texts) {
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    // A comma goes only between elements, so an empty list gives [].
    if (i > 0) out += ',';
    json::AppendQuoted(out, texts[i]);
  }
  out += ']';
}

}  // namespace vantorel::protocol::schema_internal
