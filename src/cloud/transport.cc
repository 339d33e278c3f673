/*
 * Performs one HTTPS POST to the origin on a private single-threaded io_context. Post builds the
 * request and a verifying TLS client context, then runs the PostExchange coroutine alongside a
 * deadline timer and a CancelWatch; either of those ends the exchange by calling
 * OriginConnection::Abort. Abort sets a flag that Connect checks after each awaited step, and
 * closes the socket so pending I/O fails. PostExchange fills an Exchange, which Post turns into a
 * reply or an error once the coroutine's completion handler has cancelled the timer and stopped
 * the watch, letting io.run() return.
 */
#include "cloud/transport.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <utility>

#include "cloud/connection.h"
#include "common/files.h"

namespace vantorel::cloud {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The statuses after which a client that follows redirects would follow the
// Location; ours refuses instead.
bool IsRedirect(const http::response_header<>& header) {
  // Both conditions are needed: a 302 with no Location header is not a redirect here and comes
  // back as an ordinary reply.
  unsigned status = header.result_int();
  return (status == 301 || status == 302 || status == 303 || status == 307 ||
          status == 308) &&
         !header[http::field::location].empty();
}

// The text of OpenSSL's most recent error, or `fallback`.
std::string TlsError(std::string_view fallback) {
  // ERR_get_error removes the earliest entry from this thread's OpenSSL error queue; 0 means the
  // queue was empty, so the fallback text is used.
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  // ERR_error_string_n truncates to the buffer and NUL-terminates, so the message is bounded by
  // 256 bytes.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// What one POST produced.
struct Exchange {
  // Set only by failures before the header is parsed; a failure while reading the body leaves it
  // clear, so the bytes read so far still count as a reply.
  error_code error;  // no reply
  // When set, reply stays empty with status 0.
  bool redirect = false;
  HttpsReply reply;
};

// Results go into `out` rather than a return value so Post can read them after io.run(); Post
// passes the same stream it gave the connection.
asio::awaitable<void> PostExchange(
    OriginConnection& connection, TlsStream& stream,
    const OriginAddress& address,
    const http::request<http::string_body>& request, size_t max_body,
    Exchange& out) {
  // Connect resolves, connects and handshakes; any failure, including an abort from the timer or
  // cancel, ends the exchange before a byte is sent.
  out.error = co_await connection.Connect(address);
  if (out.error) co_return;
  error_code ec;
  // redirect_error stores failures in ec instead of throwing, so each step checks ec and only
  // unexpected exceptions reach Post's completion handler.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await http::async_write(stream, request, token);
  if (ec) {
    out.error = ec;
    co_return;
  }

  boost::beast::flat_buffer buffer;
  // buffer_body lets the loop lend the parser its own chunk array, so no more than max_body bytes
  // are ever kept.
  http::response_parser<http::buffer_body> parser;
  // The parser's default body limit would fail large replies outright instead of truncating them.
  parser.body_limit(boost::none);  // the loop below stops at max_body
  co_await http::async_read_header(stream, buffer, parser, token);
  if (ec) {
    out.error = ec;
    co_return;
  }
  // Checked before the status is stored, so a refused redirect leaves reply.status at 0.
  if (IsRedirect(parser.get().base())) {
    out.redirect = true;
    co_return;
  }
  out.reply.status = parser.get().result_int();

  std::array<char, 4096> chunk;
  std::string& body = out.reply.body;
  // Each pass lends up to 4096 bytes; after the read, body().size holds the unused space, so want
  // minus it is what arrived. With max_body 10000 the reads ask for 4096, 4096, then 1808, and any
  // bytes beyond are left unread.
  while (!parser.is_done() && body.size() < max_body) {
    size_t want = std::min(chunk.size(), max_body - body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = want;
    co_await http::async_read(stream, buffer, parser, token);
    body.append(chunk.data(), want - parser.get().body().size);
    // need_buffer only means the lent chunk is full, not a failure, so the loop goes on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return;  // what arrived is all there is
  }
}

}  // namespace

// A new context per call: system trust store, peer verification required, TLS 1.2 or later; each
// setup failure becomes an InternalError.
Result<std::shared_ptr<ssl::context>> MakeTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec)
    return InternalError("loading the system's trust store: " + ec.message());
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return InternalError(ec.message());
  // Returns 1 on success; otherwise OpenSSL's queued error text is reported.
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) !=
      1) {
    return InternalError(TlsError("setting the TLS version"));
  }
  return context;
}

// aborted_ is re-checked after every awaited step because Abort may run while the coroutine is
// suspended; it turns any outcome of that step into operation_aborted.
asio::awaitable<error_code> OriginConnection::Connect(
    const OriginAddress& address) {
  if (aborted_) co_return asio::error::operation_aborted;
  if (!address.port) co_return asio::error::invalid_argument;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);

  // The port is passed as digits, so no service lookup; an IP literal also skips the DNS query.
  auto flags = tcp::resolver::numeric_service;
  if (address.ip_literal) flags |= tcp::resolver::numeric_host;
  auto endpoints = co_await resolver_.async_resolve(
      address.host, std::to_string(*address.port), flags, token);
  if (aborted_) co_return asio::error::operation_aborted;
  if (ec) co_return ec;
  // Tries each resolved endpoint in turn until one connects.
  co_await asio::async_connect(stream_.next_layer(), endpoints, token);
  if (aborted_) co_return asio::error::operation_aborted;
  if (ec) co_return ec;

  // Name checks are set on the SSL object before the handshake so its certificate verification
  // applies them.
  SSL* ssl = stream_.native_handle();
  if (address.ip_literal) {
    // No SNI for an address; the certificate must name the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl),
                                      address.host.c_str()) != 1) {
      co_return ssl::error::make_error_code(
          ssl::error::unspecified_system_error);
    }
  } else {
    // The first call sends SNI; the second makes verification require the certificate to match the
    // host.
    if (SSL_set_tlsext_host_name(ssl, address.host.c_str()) != 1 ||
        SSL_set1_host(ssl, address.host.c_str()) != 1) {
      co_return ssl::error::make_error_code(
          ssl::error::unspecified_system_error);
    }
    // A wildcard covers one whole label only.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  co_await stream_.async_handshake(ssl::stream_base::client, token);
  if (aborted_) co_return asio::error::operation_aborted;
  co_return ec;
}

// The flag is set first so Connect reports operation_aborted; cancelling the resolver and closing
// the socket make any pending resolve, connect, handshake, write or read complete with an error.
// The timer and the watch may both call it; close errors are ignored.
void OriginConnection::Abort() {
  aborted_ = true;
  error_code ignored;
  resolver_.cancel();
  stream_.lowest_layer().close(ignored);
}

CancelWatch::CancelWatch(asio::io_context& io, Cancel& cancel,
                         std::function<void()> on_fire)
    : watcher_(io) {
  // A descriptor of our own: the shared one must stay open for others.
  int fd = fcntl(cancel.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    // Without a descriptor to wait on, a signal already fired is still seen.
    if (cancel.fired()) asio::post(io, std::move(on_fire));
    return;
  }
  // watcher_ owns the duplicate and closes it in Stop.
  watcher_.assign(fd);
  watcher_.async_wait(asio::posix::descriptor_base::wait_read,
                      [on_fire = std::move(on_fire)](error_code ec) {
                        // A wait ended by Stop has ec set, so on_fire runs only when the
                        // descriptor became readable.
                        if (!ec) on_fire();
                      });
}

// Closing cancels the pending wait, leaving io no outstanding work from the watch.
void CancelWatch::Stop() {
  error_code ignored;
  watcher_.close(ignored);
}

Result<HttpsReply> Post(Cancel& cancel, const Transport& transport,
                        const OriginAddress& address, std::string_view path,
                        std::string_view body, size_t max_body) {
  // 11 is HTTP/1.1.
  http::request<http::string_body> request(http::verb::post, path, 11);
  request.set(http::field::host, address.authority);
  request.set(http::field::content_type, "application/json");
  request.body() = std::string(body);
  // Sets Content-Length from the body.
  request.prepare_payload();

  ASSIGN_OR_RETURN(std::shared_ptr<ssl::context> tls, MakeTlsContext());
  // All handlers run on this thread inside run(), so timed_out, out and failure need no locking.
  asio::io_context io(1);
  TlsStream stream(io, *tls);
  OriginConnection connection(io, stream);
  // The time limit covers resolve, connect, handshake, write and every read.
  asio::steady_timer deadline(io, transport.timeout);
  bool timed_out = false;
  deadline.async_wait([&](error_code ec) {
    // A cancel from the completion handler arrives as an error, so only real expiry aborts.
    if (ec) return;
    timed_out = true;
    connection.Abort();
  });
  CancelWatch watch(io, cancel, [&] { connection.Abort(); });

  Exchange out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, PostExchange(connection, stream, address, request, max_body, out),
      [&](std::exception_ptr e) {
        failure = e;
        deadline.cancel();
        watch.Stop();
      });
  // Returns once the coroutine, the timer and the watch have all completed.
  io.run();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Error(std::string("exchange with the origin: ") + e.what());
    }
  }
  if (out.redirect) return Error(kRedirectRefused);
  // A time limit or cancel is named before the raw error, since an abort surfaces as
  // operation_aborted or a socket error.
  if (out.error || (out.reply.status == 0)) {
    if (timed_out)
      return Error("exchange with the origin: time limit exceeded");
    if (cancel.fired()) return Error("exchange with the origin: canceled");
    return Error("exchange with the origin: " + out.error.message());
  }
  // The body may be cut short at max_body or by a failed body read.
  return std::move(out.reply);
}

}  // namespace vantorel::cloud
