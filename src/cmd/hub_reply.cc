/*
 * Asks the hub for its current revision by calling "health" and keeping only the reply's revision,
 * and makes text fit for one terminal line by turning each control character into "?".
 */
#include "cmd/hub_reply.h"

#include <map>

namespace vantorel::cmd {
namespace {

struct NoData {
  template <class Self, class V>
  static void Fields(Self&, V&) {}
};

}  // namespace

Result<std::string> CurrentRevision(const client::Client& hub, Cancel& cancel) {
  ASSIGN_OR_RETURN(HubReply<NoData> reply,
                   CallHub<NoData>(hub, cancel, "health", "{}"));
  return reply.revision;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // Both bytes of a C1 control become one "?": 0xC2 0x85 gives "?", while 0xC2 0xA9 is kept
      // unchanged.
      out += '?';
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vantorel::cmd
