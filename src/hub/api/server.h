#ifndef VANTOREL_HUB_API_SERVER_H_
#define VANTOREL_HUB_API_SERVER_H_

// The hub's HTTP/1.1 server: one asynchronous session per connection on a
// small thread pool, each request answered by Handle (handler.h). Sessions
// only move bytes and enforce the deadlines and size limits below.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/files.h"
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

class Session;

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
  std::uint16_t port() const { return port_; }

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
  friend class Session;

  Server(store::Store& store, std::string admin_token, Deadlines deadlines);

  void Accept();
  void OnAccept(boost::system::error_code ec,
                boost::asio::ip::tcp::socket socket);
  void Fail(Status error);
  bool Register(const std::shared_ptr<Session>& session);
  void Deregister(Session* session);
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  void Join();

  store::Store& store_;
  const std::string admin_token_;
  const Deadlines deadlines_;
  std::string address_;
  std::uint16_t port_ = 0;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  bool accepting_ = false;
  Status failure_;

  std::atomic<bool> stopping_{false};
  files::Fd failed_read_;  // readable once failure_ is set
  files::Fd failed_write_;
  std::chrono::milliseconds accept_backoff_{0};
  std::vector<std::thread> threads_;

  // Declared last: destroyed first, while the registry above still exists
  // for the sessions that its pending handlers release.
  boost::asio::io_context ioc_;
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_timer_;
  // Held from Start until a stop has posted all of its work: without it the
  // threads may run out of handlers and return while the stop is still
  // posting, and a handler posted to the stopped context would never run
  // (nor release the session it owns).
  std::optional<boost::asio::executor_work_guard<
      boost::asio::io_context::executor_type>>
      work_;
};

}  // namespace vantorel::hub::api

#endif  // VANTOREL_HUB_API_SERVER_H_
