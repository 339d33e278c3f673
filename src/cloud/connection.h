#ifndef VANTOREL_CLOUD_CONNECTION_H_
#define VANTOREL_CLOUD_CONNECTION_H_

// The Asio side of reaching the origin (see transport.h), shared by the
// pairing exchange and the device socket inside this folder only: the
// commands and other users of the cloud layer see transport.h, pairing.h and
// relay.h, which do not compile Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

#include "cloud/origin.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cloud {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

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

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_CONNECTION_H_
