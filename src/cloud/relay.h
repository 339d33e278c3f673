#ifndef VANTOREL_CLOUD_RELAY_H_
#define VANTOREL_CLOUD_RELAY_H_

// The read-only relay: an outgoing WebSocket connection to the paired web
// application's device socket, over which the application sends read
// requests that are answered through the local hub with the consumer
// credential the operator chose. Only the five permitted read methods reach
// the hub; everything else gets a fixed refusal, and no hub error text ever
// leaves the machine. Reconnects with a bounded, randomized backoff until
// the process is told to stop or the application revokes the device.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/client.h"
#include "cloud/origin.h"
#include "cloud/transport.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/status.h"

namespace vantorel::cloud {

// One read request from the web application: one JSON object per text
// message, no other keys.
struct Query {
  std::string id;      // must be a request identifier (IsRequestId)
  std::string method;  // the hub method asked for
  json::Raw params;    // the hub request body; empty when absent
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("method", self.method);
    v("params", self.params);
  }
};

// The answer to one query, written compactly in this key order.
struct Reply {
  std::string id;
  json::Raw result;  // embedded as JSON
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("result", self.result);
  }
};

// Decodes one text message as a Query: only its first JSON value is read,
// which must be an object with no keys but "id", "method" and "params", and
// an id of the request identifier form. kInvalidCloudRequest otherwise; the
// decoder's own error is not kept.
Result<Query> DecodeQuery(std::string_view message);

// The fixed answer for `method` and `params` when no hub call is made:
// kReadOnlyAnswer for a method that is not permitted, kInvalidRequestAnswer
// for absent params. Empty when the hub is to be asked.
std::optional<std::string_view> FixedAnswer(std::string_view method,
                                            const json::Raw& params);

// Answers one query; never fails. The fixed answer when there is one, else
// the hub's reply to Call(cancel, method, params) with its insignificant
// white space removed, or kLocalReadUnavailableAnswer when the call fails
// for any reason (its text is dropped). Blocks for the hub call; `cancel`
// ends it.
Reply Answer(Cancel& cancel, const client::Client& hub, std::string id,
             std::string_view method, const json::Raw& params);

// How a session ended: `final` when the relay must stop (the device is no
// longer authorized), with the status line to write as `error`.
struct SessionEnd {
  bool final = false;
  Status error;
};

// Runs one connection to the device socket of `address` from dial to end:
// TLS (see Transport), the opening handshake within `transport.timeout` with
// "Authorization: Bearer <credential>", kConnected on `status`, then queries
// answered strictly one at a time (the next message is read meanwhile), with
// a ping every kPingInterval that must be answered within kPingAnswerLimit.
// Final ends: a handshake refused with 401 or 403 (kAuthorizationRevoked), a
// close frame with kCloseDeviceRevoked (kDeviceReplaced), received at any
// time and whatever ended the connection after it (a reset, a FIN without
// TLS close_notify). Every other end is not final: kCloudUnavailable for any
// other failed handshake, kUnexpectedFrame for a binary message,
// kInvalidCloudRequest for a frame that is not a query, and read, write and
// ping failures (a message over kMaxMessageBytes is refused with close code
// 1009). `cancel` ends the session at once from any state. The connection
// is closed without a closing handshake when the session ends.
SessionEnd RunSession(Cancel& cancel, const OriginAddress& address,
                      const std::string& credential, const client::Client& hub,
                      std::ostream& status,
                      const Transport& transport = Transport());

// The reconnect delay schedule: the first wait is based on kFirstDelay, each
// following one on twice the previous base, at most kMaxDelay; after a
// session that lasted more than kResetAfter the base is kFirstDelay again.
class Backoff {
 public:
  // The base of the wait after a session that lasted `session_length`; the
  // delay for the wait after that becomes twice the base, at most kMaxDelay.
  std::chrono::nanoseconds Next(std::chrono::nanoseconds session_length);

 private:
  std::chrono::nanoseconds delay_ = kFirstDelay;
};

// Time and chance for the reconnect loop, replaceable in tests.
struct RelayClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits `duration` or until `cancel` fires; true when it fired.
  std::function<bool(Cancel& cancel, std::chrono::nanoseconds duration)> wait;
  // A uniformly drawn integer from 0 to `max`, both included.
  std::function<int64_t(int64_t max)> random;
};

// The steady clock, real waits and a randomly seeded uniform source.
RelayClock SystemClock();

// The reconnect loop: runs `session` until `cancel` fires (returns silently)
// or a session ends finally (writes its error text and a line feed on
// `status`). After every other end it writes kDisconnected and a line feed
// and waits Backoff's base plus a random amount from 0 to half the base.
void RunRelay(Cancel& cancel, std::ostream& status,
              const std::function<SessionEnd()>& session,
              const RelayClock& clock);

// Keeps the device socket of `origin` open with `credential`, answering its
// queries through `hub`, writing status lines on `status`. Errors only for
// bad arguments: kOriginRefused, kInvalidDeviceCredential. Every later
// outcome, cancellation included, is a normal return.
Status Relay(Cancel& cancel, std::string_view origin,
             const std::string& credential, const client::Client& hub,
             std::ostream& status);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_RELAY_H_
