#ifndef VANTOREL_CLOUD_TRANSPORT_H_
#define VANTOREL_CLOUD_TRANSPORT_H_

// How this machine reaches the web application's origin, for the pairing
// exchange and for the device socket: TCP to the origin's host (no proxy is
// ever consulted), TLS verified against the system's default trust store
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR replace it, as for any OpenSSL
// program) with the host name or address checked, SNI for host names, an
// overall time limit, and no redirect ever followed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/catalogue.h"
#include "cloud/origin.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cloud {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The settings of every exchange with the origin.
struct Transport {
  // The whole pairing exchange; the device socket's opening handshake.
  std::chrono::milliseconds timeout = kTransportTimeout;
};

// A TLS client context that verifies the peer against the system's default
// trust store, TLS 1.2 or later. The OpenSSL error when the store cannot be
// loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext();

// One connection to the origin on one io_context: resolve, TCP connect, and
// the TLS handshake with SNI (host names only) and the certificate checked
// for the host name or IP address. The stream belongs to the caller.
class OriginConnection {
 public:
  OriginConnection(boost::asio::io_context& io, TlsStream& stream)
      : resolver_(io), stream_(stream) {}
  OriginConnection(const OriginConnection&) = delete;
  OriginConnection& operator=(const OriginConnection&) = delete;

  // Connects and completes the TLS handshake; the first error otherwise.
  // The caller bounds the time and ends it early with Abort().
  boost::asio::awaitable<boost::system::error_code> Connect(
      const OriginAddress& address);

  // Ends whatever is pending on the connection (resolving, connecting, the
  // handshake, reads and writes of the layers above) with an error, and keeps
  // anything later from starting. The socket is closed at once, without any
  // closing exchange. Idempotent.
  void Abort();
  bool aborted() const { return aborted_; }

 private:
  boost::asio::ip::tcp::resolver resolver_;
  TlsStream& stream_;
  bool aborted_ = false;
};

// Calls `on_fire` on the io_context's thread once `cancel` fires, unless
// stopped first. Stop() (or the destructor) withdraws the wait.
class CancelWatch {
 public:
  CancelWatch(boost::asio::io_context& io, Cancel& cancel,
              std::function<void()> on_fire);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { Stop(); }
  void Stop();

 private:
  boost::asio::posix::stream_descriptor watcher_;
};

// What the origin answered to one request.
struct HttpsReply {
  unsigned status = 0;
  std::string body;  // at most the limit the caller gave
};

// POSTs `body` (Content-Type application/json, no credential header) to
// `path` at the origin and reads the reply's status and at most `max_body`
// bytes of its body, all within `transport.timeout`. Errors (any reply not
// obtained): connection or TLS failures, the time limit, `cancel` firing,
// and kRedirectRefused for a redirect, which is never followed. A body that
// cannot be read to its end gives the bytes read so far.
Result<HttpsReply> Post(Cancel& cancel, const Transport& transport,
                        const OriginAddress& address, std::string_view path,
                        std::string_view body, size_t max_body);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_TRANSPORT_H_
