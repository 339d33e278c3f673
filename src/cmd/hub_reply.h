#ifndef VANTOREL_CMD_HUB_REPLY_H_
#define VANTOREL_CMD_HUB_REPLY_H_

// A hub call from an operator's command, its reply read into the record the
// hub encodes it from.

#include <string>
#include <string_view>

#include "client/client.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/status.h"

namespace vantorel::cmd {

// The reply envelope of a successful call: the method's data and the
// revision after it.
template <class T>
struct HubReply {
  T data{};
  std::string revision;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("data", self.data);
    v("revision", self.revision);
  }
};

// Calls `method` with `body` and reads the reply's data into a T. Errors:
// the hub's or the client's, unchanged; a reply that does not fit T gives
// "unexpected reply to METHOD: " and the reader's error. Members added to
// the reply later are ignored.
template <class T>
Result<HubReply<T>> CallHub(const client::Client& hub, Cancel& cancel,
                            std::string_view method, std::string_view body) {
  ASSIGN_OR_RETURN(std::string text, hub.Call(cancel, method, body));
  HubReply<T> reply;
  Status read = json::Decode(text, reply, json::Mode::kLenient);
  if (!read.ok()) {
    return Error("unexpected reply to " + std::string(method) + ": " +
                 read.message());
  }
  return reply;
}

// The current revision, as the reply to "health" carries it.
Result<std::string> CurrentRevision(const client::Client& hub, Cancel& cancel);

// `text` fit for one line of a terminal: control characters (line breaks,
// escapes) become "?".
std::string Printable(std::string_view text);

}  // namespace vantorel::cmd

#endif  // VANTOREL_CMD_HUB_REPLY_H_
