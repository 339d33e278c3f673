/*
 * Holds the connection-independent parts of the relay: decoding a query, choosing between a fixed
 * answer and a hub call, the reconnect schedule and the reconnect loop. RunSession supplies each
 * connection. Relay checks its arguments once, then hands RunRelay a session closure over one
 * Transport, along with the system clock. RunRelay alternates sessions with jittered backoff waits
 * until cancellation or a final end.
 */
#include "cloud/relay.h"

#include <random>
#include <utility>

#include "cloud/catalogue.h"
#include "cloud/credentials.h"
#include "protocol/methods.h"

namespace vantorel::cloud {

Result<Query> DecodeQuery(std::string_view message) {
  Query query;
  if (!json::DecodeFirst(message, query).ok() || !IsRequestId(query.id)) {
    return Error(kInvalidCloudRequest);
  }
  return query;
}

std::optional<std::string_view> FixedAnswer(std::string_view method,
                                            const json::Raw& params) {
  // The method is checked before params, so a method that is not permitted gets kReadOnlyAnswer
  // even when params are absent.
  if (!protocol::Relayed(method)) return kReadOnlyAnswer;
  // Decoding kept params as the exact text of one valid JSON value (an
  // explicit null included), so only absence is left to refuse.
  if (params.empty()) return kInvalidRequestAnswer;
  return std::nullopt;
}

Reply Answer(Cancel& cancel, const client::Client& hub, std::string id,
             std::string_view method, const json::Raw& params) {
  Reply reply{std::move(id), {}};
  if (std::optional<std::string_view> fixed = FixedAnswer(method, params)) {
    reply.result.text = *fixed;
    return reply;
  }
  Result<std::string> answer = hub.Call(cancel, method, params.text);
  if (!answer.ok()) {
    // The hub's error text is dropped, so none of it is sent to the application.
    reply.result.text = kLocalReadUnavailableAnswer;
    return reply;
  }
  // Call checked that the reply is JSON.
  reply.result.text = json::Compact(*answer);
  return reply;
}

std::chrono::nanoseconds Backoff::Next(
    std::chrono::nanoseconds session_length) {
  // Trace: the first call returns kFirstDelay and stores twice that; after a short second session
  // it returns 2×kFirstDelay and stores 4×. A session longer than kResetAfter returns kFirstDelay
  // again. The stored delay never exceeds kMaxDelay.
  std::chrono::nanoseconds base =
      session_length > kResetAfter ? kFirstDelay : delay_;
  delay_ = std::min<std::chrono::nanoseconds>(2 * base, kMaxDelay);
  return base;
}

RelayClock SystemClock() {
  // The shared_ptr lets every copy of the random function draw from one engine, seeded once from
  // random_device.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return RelayClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .wait =
          [](Cancel& cancel, std::chrono::nanoseconds duration) {
            // Rounding up to milliseconds keeps a short nonzero delay from becoming a zero wait.
            return cancel.WaitFor(
                std::chrono::ceil<std::chrono::milliseconds>(duration));
          },
      .random =
          [engine](int64_t max) {
            return std::uniform_int_distribution<int64_t>(0, max)(*engine);
          },
  };
}

void RunRelay(Cancel& cancel, std::ostream& status,
              const std::function<SessionEnd()>& session,
              const RelayClock& clock) {
  Backoff backoff;
  for (;;) {
    const auto started = clock.now();
    SessionEnd end = session();
    // Cancellation is checked before end.final, so a requested stop never prints an error line.
    if (cancel.fired()) return;
    if (end.final) {
      status << end.error.message() << '\n' << std::flush;
      return;
    }
    // Why the session ended is not shown.
    status << kDisconnected << '\n' << std::flush;
    // The session's length, measured on the injected clock, decides whether the backoff resets.
    const std::chrono::nanoseconds base = backoff.Next(clock.now() - started);
    // The jitter runs from 0 to half the base: a base of 8 s gives a total wait of 8 to 12 s.
    const std::chrono::nanoseconds jitter(clock.random(base.count() / 2));
    if (clock.wait(cancel, base + jitter)) return;
  }
}

Status Relay(Cancel& cancel, std::string_view origin,
             const std::string& credential, const client::Client& hub,
             std::ostream& status) {
  ASSIGN_OR_RETURN(OriginAddress address, AddressOf(origin));
  if (!IsCredential(credential)) return Error(kInvalidDeviceCredential);
  const Transport transport;
  RunRelay(
      cancel, status,
      [&] {
        return RunSession(cancel, address, credential, hub, status, transport);
      },
      SystemClock());
  // Once the arguments pass, every outcome is a normal return; later errors show only as lines on
  // status.
  return Status();
}

}  // namespace vantorel::cloud
