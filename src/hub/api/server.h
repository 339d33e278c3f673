#ifndef VANTOREL_HUB_API_SERVER_H_
#define VANTOREL_HUB_API_SERVER_H_

// The hub's HTTP/1.1 server: one asynchronous session per connection on a
// small thread pool, each request answered by Handle (handler.h). Sessions
// only move bytes and enforce the deadlines and size limits below.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "hub/api/catalogue.h"
#include "hub/store/store.h"

namespace vantorel::hub::api {

inline constexpr std::chrono::seconds kHeaderTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{30};
inline constexpr std::chrono::seconds kShutdownTimeout{10};

// The deadlines a session enforces; the defaults are the hub's. Tests
// shorten them.
struct Deadlines {
  // From the first byte awaited to the end of the header block.
  std::chrono::milliseconds header = kHeaderTimeout;
  // From the same start to the end of the body. When it passes during the
  // body, the request is answered 413 and the connection closed.
  std::chrono::milliseconds request = kRequestTimeout;
  std::chrono::milliseconds write = kWriteTimeout;  // for each reply
  std::chrono::milliseconds idle = kIdleTimeout;    // between requests
};

class ServerCore;

// The server's interface; the sessions, the I/O context and the threads live
// behind it in server.cc, so that users of the server do not compile Asio.
class Server {
 public:
  // Listens on `address` (numeric IPv4) and `port` (0 lets the system
  // choose). The server serves `store` with the administrator credential
  // `admin_token`; `store` must outlive the server. Errors are the operating
  // system's, as "listen tcp ADDRESS:PORT: bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(std::string_view address,
                                                std::uint16_t port,
                                                store::Store& store,
                                                std::string admin_token,
                                                Deadlines deadlines = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes whatever is still open at once and joins the threads.
  ~Server();

  // The port actually listened on.
  std::uint16_t port() const;

  // Starts accepting and serving on `threads` threads.
  void Start(int threads = kServerThreads);

  // Blocks until `stop_fd` becomes readable (returns success) or the server
  // fails on its own (returns that error).
  Status Wait(int stop_fd);

  // Graceful stop: stops accepting, closes idle kept-alive connections, lets
  // requests in progress finish and closes their connections after the
  // reply. If that takes longer than `timeout`, closes everything at once and
  // returns kDeadlineExceeded. Returns after every thread has ended.
  Status Shutdown(std::chrono::milliseconds timeout);

  // Closes the listener and every connection at once; joins the threads.
  void Close();

 private:
  explicit Server(std::unique_ptr<ServerCore> core);

  std::unique_ptr<ServerCore> core_;
};

}  // namespace vantorel::hub::api

#endif  // VANTOREL_HUB_API_SERVER_H_
