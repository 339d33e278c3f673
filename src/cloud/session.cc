// One connection to the device socket, from dial to end (RunSession).

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "cloud/catalogue.h"
#include "cloud/connection.h"
#include "cloud/credentials.h"
#include "cloud/relay.h"

namespace vantorel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The session task, the ping task and the session signal of one connection.
// Everything runs on one io_context thread, except the hub call, which runs
// on a worker thread so that pings, deadlines and cancellation go on.
class Session {
 public:
  Session(asio::io_context& io, asio::ssl::context& tls, Cancel& cancel,
          const OriginAddress& address, const std::string& credential,
          const client::Client& hub, std::ostream& status,
          const Transport& transport)
      : io_(io),
        ws_(io, tls),
        connection_(io, ws_.next_layer()),
        address_(address),
        credential_(credential),
        hub_(hub),
        status_(status),
        handshake_deadline_(io, transport.timeout),
        ping_timer_(io),
        pong_timer_(io),
        write_deadline_(io),
        read_wake_(io),
        watch_(io, cancel, [this] { End(); }) {}

  SessionEnd Run() {
    handshake_deadline_.async_wait([this](error_code ec) {
      if (!ec) End();
    });
    SessionEnd end;
    std::exception_ptr failure;
    asio::co_spawn(io_, Main(), [&](std::exception_ptr e, SessionEnd result) {
      failure = e;
      end = std::move(result);
      End();
    });
    // Returns once the session task, the ping task and every timer are done.
    io_.run();
    // The application's close code decides, however the connection ended
    // after it: servers and proxies often follow the close frame with a reset
    // or a FIN without TLS close_notify, which fails the teardown.
    if (ws_.reason().code == kCloseDeviceRevoked) {
      return SessionEnd{true, Error(kDeviceReplaced)};
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        return SessionEnd{false,
                          Error(std::string("relay session: ") + e.what())};
      }
    }
    return end;
  }

 private:
  static SessionEnd NotFinal(Status error) {
    return SessionEnd{false, std::move(error)};
  }
  static SessionEnd NotFinal(std::string_view op, const error_code& ec) {
    return NotFinal(Error(std::string(op) + ": " + ec.message()));
  }

  asio::awaitable<SessionEnd> Main() {
    error_code ec = co_await connection_.Connect(address_);
    if (ec) co_return NotFinal(Error(kCloudUnavailable));

    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // The application's own limits are ours (the ping task), not Beast's.
    ws_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false});
    ws_.set_option(websocket::stream_base::decorator(
        [this](websocket::request_type& request) {
          request.set(beast::http::field::authorization,
                      "Bearer " + credential_);
        }));
    websocket::response_type response;
    co_await ws_.async_handshake(response, address_.authority, kSocketPath,
                                 token);
    if (ec) {
      const unsigned code = response.result_int();
      if (!ended_ && (code == 401 || code == 403)) {
        co_return SessionEnd{true, Error(kAuthorizationRevoked)};
      }
      co_return NotFinal(Error(kCloudUnavailable));
    }
    handshake_deadline_.cancel();

    ws_.read_message_max(kMaxMessageBytes);
    ws_.text(true);
    ws_.control_callback(
        [this](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::pong && awaiting_pong_) {
            awaiting_pong_ = false;
            pong_timer_.cancel();
          }
        });
    asio::co_spawn(io_, Ping(), [this](std::exception_ptr) {
      // The ping task only waits and pings; should it fail, so does the
      // session.
      End();
    });
    status_ << kConnected << '\n' << std::flush;

    // The next message is read ahead while a query is answered, so that a
    // close or a lost connection ends the session at once.
    StartRead();
    for (;;) {
      co_await ReadFinished();
      if (read_error_) co_return NotFinal("read", read_error_);
      if (!read_text_) co_return NotFinal(Error(kUnexpectedFrame));
      const std::string message = beast::buffers_to_string(read_buffer_.data());
      StartRead();

      Result<Query> query = DecodeQuery(message);
      if (!query.ok()) co_return NotFinal(query.status());
      Reply reply = co_await AnswerQuery(std::move(query).value());
      if (read_done_ && read_error_) co_return NotFinal("read", read_error_);
      const std::string frame = json::Encode(reply);

      write_deadline_.expires_after(kReplyWriteLimit);
      write_deadline_.async_wait([this](error_code wait_error) {
        if (!wait_error) End();
      });
      co_await ws_.async_write(asio::buffer(frame), token);
      write_deadline_.cancel();
      if (ec) co_return NotFinal("write", ec);
    }
  }

  // Starts reading the next message into read_buffer_. A failed read ends
  // the session at once, whatever the session task is doing.
  void StartRead() {
    read_done_ = false;
    read_buffer_.clear();
    ws_.async_read(read_buffer_, [this](error_code ec, size_t) {
      read_error_ = ec;
      read_text_ = ws_.got_text();
      read_done_ = true;
      read_wake_.cancel();
      if (ec) End();
    });
  }

  // Waits until the read StartRead began has completed.
  asio::awaitable<void> ReadFinished() {
    while (!read_done_) {
      read_wake_.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await read_wake_.async_wait(
          asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Answers one query within kQueryLimit, or sooner when the session ends.
  asio::awaitable<Reply> AnswerQuery(Query query) {
    if (std::optional<std::string_view> fixed =
            FixedAnswer(query.method, query.params)) {
      co_return Reply{std::move(query.id), json::Raw{std::string(*fixed)}};
    }
    Cancel query_cancel;
    query_cancel_ = &query_cancel;
    if (ended_) query_cancel.Fire();
    asio::steady_timer limit(io_, kQueryLimit);
    limit.async_wait([&query_cancel](error_code ec) {
      if (!ec) query_cancel.Fire();
    });
    asio::steady_timer done(io_, asio::steady_timer::time_point::max());
    Reply reply;
    std::thread worker([&] {
      reply = Answer(query_cancel, hub_, std::move(query.id), query.method,
                     query.params);
      asio::post(io_, [&done] { done.cancel(); });
    });
    error_code ec;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    worker.join();
    limit.cancel();
    query_cancel_ = nullptr;
    co_return reply;
  }

  // Pings every kPingInterval; a ping that fails or is not answered within
  // kPingAnswerLimit ends the session, which fails the pending read.
  asio::awaitable<void> Ping() {
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (!ended_) {
      ping_timer_.expires_after(kPingInterval);
      co_await ping_timer_.async_wait(token);
      if (ended_) break;
      awaiting_pong_ = true;
      pong_timer_.expires_after(kPingAnswerLimit);
      pong_timer_.async_wait([this](error_code wait_error) {
        // Expired with the pong still awaited: the ping failed.
        if (!wait_error && awaiting_pong_) End();
      });
      co_await ws_.async_ping({}, token);
      if (ended_) break;
      if (ec) {
        End();
        break;
      }
    }
  }

  // The session signal: ends every task of the session at once and closes
  // the connection without a closing handshake. Idempotent.
  void End() {
    if (ended_) return;
    ended_ = true;
    handshake_deadline_.cancel();
    ping_timer_.cancel();
    pong_timer_.cancel();
    write_deadline_.cancel();
    if (query_cancel_ != nullptr) query_cancel_->Fire();
    watch_.Stop();
    connection_.Abort();
  }

  asio::io_context& io_;
  websocket::stream<TlsStream> ws_;
  OriginConnection connection_;
  const OriginAddress& address_;
  const std::string& credential_;
  const client::Client& hub_;
  std::ostream& status_;
  asio::steady_timer handshake_deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_timer_;
  asio::steady_timer write_deadline_;
  asio::steady_timer read_wake_;  // cancelled when the pending read completes
  CancelWatch watch_;
  bool ended_ = false;
  bool awaiting_pong_ = false;
  Cancel* query_cancel_ = nullptr;  // the signal of the query being answered
  beast::flat_buffer read_buffer_;  // the message being read
  bool read_done_ = false;
  bool read_text_ = false;  // the message read was a text message
  error_code read_error_;
};

}  // namespace

SessionEnd RunSession(Cancel& cancel, const OriginAddress& address,
                      const std::string& credential, const client::Client& hub,
                      std::ostream& status, const Transport& transport) {
  Result<std::shared_ptr<asio::ssl::context>> tls = MakeTlsContext();
  if (!tls.ok()) return SessionEnd{false, tls.status()};
  asio::io_context io(1);
  Session session(io, **tls, cancel, address, credential, hub, status,
                  transport);
  return session.Run();
}

}  // namespace vantorel::cloud
