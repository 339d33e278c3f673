#include "client/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>

#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"
#include "protocol/catalogue.h"
#include "protocol/records.h"

namespace vantorel::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// What one exchange with the hub produced.
struct Exchange {
  Status refused;        // the listener's owner is not this user
  bool replied = false;  // a status line and headers arrived
  bool redirect = false;
  unsigned status = 0;
  std::string body;  // at most kMaxReplyBytes
  error_code body_error;
};

// The statuses a redirect-following client would follow when a Location is
// given; for those our client refuses the redirect, so there is no reply.
bool Followable(unsigned status) {
  // For such a status with a non-empty Location, RoundTrip stops without reading the body, and
  // Call reports the hub as unavailable.
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// The steps run in order: connect, listener-owner check, write, header, body. Any failure before
// the header leaves `replied` false.
asio::awaitable<void> RoundTrip(tcp::socket& socket, tcp::endpoint hub,
                                const http::request<http::string_body>& req,
                                const HttpClient& http, Exchange& out) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await socket.async_connect(hub, token);
  if (ec) co_return;
  // Whoever listens there gets the credential: it must be our own user.
  out.refused = CheckListenerOwner(hub.port(), ::geteuid(), http.socket_tables);
  if (!out.refused.ok()) co_return;
  co_await http::async_write(socket, req, token);
  if (ec) co_return;

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the loop below stops at kMaxReplyBytes
  co_await http::async_read_header(socket, buffer, parser, token);
  if (ec) co_return;
  out.replied = true;
  out.status = parser.get().result_int();
  if (Followable(out.status) && !parser.get()[http::field::location].empty()) {
    out.redirect = true;
    co_return;
  }

  // With buffer_body the parser writes into `chunk` and decreases body().size by what it stored.
  // So `want - size` is the count received: with want 65536 and 1000 bytes arriving, size drops to
  // 64536 and 1000 bytes are appended. need_buffer only means the chunk filled up.
  std::array<char, 64 * 1024> chunk;
  // Reading stops quietly at 2 MiB, and the rest of the reply is never read.
  while (!parser.is_done() && out.body.size() < kMaxReplyBytes) {
    size_t want = std::min(chunk.size(), kMaxReplyBytes - out.body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    co_await http::async_read(socket, buffer, parser, token);
    out.body.append(chunk.data(), want - parser.get().body().size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      out.body_error = ec;
      co_return;
    }
  }
}

}  // namespace

Result<Client> New(std::string_view endpoint, const std::string& token_file,
                   HttpClient http) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return Error(parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  // After an authority the path is empty or begins with "/"; the parser lets
  // "http://127.0.0.1:abc" through as port "" and path "abc", which is a
  // non-numeric port left over.
  if (url.has_authority() && !url.encoded_path().empty() &&
      url.encoded_path().front() != '/') {
    return Error(boost::urls::grammar::make_error_code(
                     boost::urls::grammar::error::leftover)
                     .message());
  }
  if (!boost::urls::grammar::ci_is_equal(url.scheme(), "http") ||
      !url.has_authority() || url.host() != "127.0.0.1" || url.has_userinfo() ||
      !url.encoded_path().empty() || url.has_query() || url.has_fragment()) {
    return Error(kEndpointRefused);
  }

  // lstat reports a symlink as itself, so a symlink fails the regular-file test. Any group or
  // other permission bit also refuses the file.
  ASSIGN_OR_RETURN(struct stat st, files::Lstat(token_file));
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Error(kTokenFileNotPrivate);
  }
  ASSIGN_OR_RETURN(std::string content, files::ReadFile(token_file));
  // Surrounding whitespace such as a trailing newline is dropped before the length check.
  std::string_view token = unicode::TrimSpace(content);
  if (token.size() != kTokenBytes) return Error(kInvalidTokenFile);
  // The port is kept as text and is empty when the endpoint names none.
  return Client(std::string(endpoint), std::string(token),
                std::string(url.port()), http);
}

Result<std::string> Client::Call(Cancel& cancel, std::string_view method,
                                 std::string_view body) const {
  // These characters are refused so the method stays one path segment after the prefix, with no
  // query, fragment or dot segment.
  if (method.find_first_of("/?#.") != std::string_view::npos) {
    return Error(kInvalidMethod);
  }
  std::string target_url =
      endpoint_ + std::string(protocol::kPrefix) + std::string(method);
  auto parsed = boost::urls::parse_uri(target_url);
  if (!parsed) return Error(parsed.error().message());

  http::request<http::string_body> req;
  req.method(http::verb::post);
  req.version(11);
  auto target = parsed->encoded_target();
  req.target(std::string_view(target.data(), target.size()));
  auto host = parsed->encoded_host_and_port();
  req.set(http::field::host, std::string_view(host.data(), host.size()));
  req.set(http::field::authorization, std::string(protocol::kBearer) + token_);
  req.set(http::field::content_type, "application/json");
  req.body() = std::string(body);
  req.prepare_payload();

  // A port the system cannot use means nothing can answer.
  uint16_t port = 80;
  if (!port_.empty()) {
    auto [end, err] =
        std::from_chars(port_.data(), port_.data() + port_.size(), port);
    if (err != std::errc() || end != port_.data() + port_.size() || port == 0) {
      return Error(kHubUnavailable);
    }
  }
  if (cancel.fired()) return Error(kHubUnavailable);

  // Duplicated because the stream_descriptor closes the descriptor it owns. The caller's
  // cancellation descriptor must stay open.
  int watch_fd = fcntl(cancel.fd(), F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) return files::PosixError("dup", "cancellation", errno);

  // Everything below runs on this thread inside io.run().
  asio::io_context io(1);
  tcp::socket socket(io);
  asio::steady_timer deadline(io, http_.timeout);
  asio::posix::stream_descriptor watcher(io, watch_fd);
  bool timed_out = false;
  bool cancelled = false;
  // Closing the socket ends whatever operation is pending with an error.
  deadline.async_wait([&](error_code ec) {
    if (ec) return;
    timed_out = true;
    socket.close(ec);
  });
  watcher.async_wait(asio::posix::descriptor_base::wait_read,
                     [&](error_code ec) {
                       if (ec) return;
                       cancelled = true;
                       socket.close(ec);
                     });
  Exchange out;
  tcp::endpoint hub(asio::ip::address_v4::loopback(), port);
  // An exception inside the exchange ends it and becomes this call's error;
  // nothing is rethrown out of io.run().
  std::optional<std::string> thrown;
  asio::co_spawn(io, RoundTrip(socket, hub, req, http_, out),
                 [&](std::exception_ptr failure) {
                   deadline.cancel();
                   watcher.cancel();
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     thrown = e.what();
                   } catch (...) {
                     thrown = kUnknownException;
                   }
                 });
  io.run();
  // An exception takes precedence over every other outcome of the exchange.
  if (thrown) return InternalError(kExchangeFailed + *thrown);
  if (!out.refused.ok()) return out.refused;

  // A failed connect or write, a timeout or cancellation before the header, and a refused redirect
  // all end here.
  if (!out.replied || out.redirect) return Error(kHubUnavailable);
  if (out.body_error) {
    // Closing the socket from the timer or the watch shows up as a body read error, and the flags
    // tell which of them caused it.
    if (timed_out) return Error(kReplyTimedOut);
    if (cancelled) return Error(kReplyCancelled);
    return Error(out.body_error.message());
  }
  if (out.status == 200) {
    // The body is returned unchanged and is only checked to be valid JSON.
    if (!json::Valid(out.body)) return Error(kInvalidHubResponse);
    return std::move(out.body);
  }
  // A non-200 reply body, read leniently: only "error" matters.
  protocol::ErrorReply reply;
  // A body that cannot be decoded gives "hub returned HTTP " with the status, for example "hub
  // returned HTTP 500".
  if (!json::Unmarshal(out.body, reply, json::Mode::kLenient).ok()) {
    return Error(kHubReturned + std::to_string(out.status));
  }
  return Error(std::move(reply.error));
}

}  // namespace vantorel::client
