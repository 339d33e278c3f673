#include "hub/api/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/thread_annotations.h"
#include "hub/api/catalogue.h"
#include "hub/api/handler.h"

namespace vantorel::hub::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After a reply that ends the connection, unread request bytes are drained
// for this long so that closing does not reset the connection before the
// client has read the reply.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Failures that a busy or short-of-resources system recovers from.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again ||
         ec.value() == ENFILE;
}

// The Origin of a request, judged over every one of its Origin fields.
std::string_view OriginField(const http::fields& fields) {
  std::vector<std::string_view> values;
  auto [first, last] = fields.equal_range(http::field::origin);
  for (auto it = first; it != last; ++it) values.push_back(it->value());
  return OriginOf(values);
}

}  // namespace

class Session;

// What stands behind Server: the listener, the registry of sessions and the
// threads that run them. The public members do what Server's of the same
// name promise.
class ServerCore {
 public:
  static Result<std::unique_ptr<ServerCore>> Listen(std::string_view address,
                                                    std::uint16_t port,
                                                    store::Store& store,
                                                    std::string admin_token,
                                                    Deadlines deadlines);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;
  ~ServerCore();

  std::uint16_t port() const { return port_; }
  void Start(int threads);
  Status Wait(int stop_fd);
  Status Shutdown(std::chrono::milliseconds timeout);
  void Close();

 private:
  friend class Session;

  ServerCore(store::Store& store, std::string admin_token, Deadlines deadlines);

  void Accept();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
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

  Mutex mu_;
  CondVar cv_;
  std::map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  bool accepting_ GUARDED_BY(mu_) = false;
  Status failure_ GUARDED_BY(mu_);

  std::atomic<bool> stopping_{false};
  files::Fd failed_read_;  // readable once failure_ is set
  files::Fd failed_write_;
  std::chrono::milliseconds accept_backoff_{0};
  std::vector<std::thread> threads_;

  // Declared last: destroyed first, while the registry above still exists
  // for the sessions that its pending handlers release.
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_timer_;
  // Held from Start until a stop has posted all of its work: without it the
  // threads may run out of handlers and return while the stop is still
  // posting, and a handler posted to the stopped context would never run
  // (nor release the session it owns).
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
};

// One connection: reads a request (header, admission, body), hands it to
// Handle and writes the reply, until the connection ends. All of its work
// runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ServerCore& server)
      : stream_(std::move(socket)),
        server_(server),
        deadlines_(server.deadlines_),
        body_timer_(stream_.get_executor()) {}
  ~Session() { server_.Deregister(this); }

  void Start() {
    net::dispatch(
        stream_.get_executor(),
        beast::bind_front_handler(&Session::ReadHeader, shared_from_this()));
  }

  // Runs on the strand: closes the connection when it is waiting between
  // requests.
  void CloseIfIdle() {
    if (idle_) CloseNow();
  }

  void CloseNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void WaitNext() {
    if (server_.stopping()) return CloseNow();
    if (buffer_.size() > 0) return ReadHeader();  // pipelined request
    idle_ = true;
    stream_.expires_after(deadlines_.idle);
    stream_.async_read_some(
        buffer_.prepare(kFirstRead),
        beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return CloseNow();
    buffer_.commit(n);
    ReadHeader();
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body limit is applied after admission: a refused request is
    // answered 403 whatever length it announces.
    parser_->body_limit(boost::none);
    Clock::time_point now = Clock::now();
    request_deadline_ = now + deadlines_.request;
    stream_.expires_at(now + deadlines_.header);
    http::async_read_header(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec == http::error::header_limit) {
      return ServerReply(http::status::request_header_fields_too_large);
    }
    if (ec &&
        ec.category() ==
            http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return ServerReply(http::status::bad_request);
    }
    if (ec) return CloseNow();  // gone, timed out, or closed by a stop

    const auto& req = parser_->get();
    version_ = req.version();
    std::optional<std::string> path = DecodePath(req.target());
    if (!path) return ServerReply(http::status::bad_request);
    path_ = std::move(*path);
    if (!Admitted(req.method_string(), path_, OriginField(req))) {
      // A body left unread makes the connection unusable for the next
      // request.
      return Respond(Forbidden(), !req.keep_alive() || !parser_->is_done());
    }
    boost::optional<std::uint64_t> length = parser_->content_length();
    if (length && *length > kMaxBody) return Respond(TooLarge(), true);
    parser_->body_limit(kMaxBody);
    stream_.expires_at(request_deadline_);
    if (!parser_->is_done() && req.version() >= 11 &&
        beast::iequals(req[http::field::expect], "100-continue")) {
      continue_.emplace(http::status::continue_, req.version());
      return http::async_write(
          stream_, *continue_,
          beast::bind_front_handler(&Session::OnContinue, shared_from_this()));
    }
    ReadBody();
  }

  void OnContinue(beast::error_code ec, std::size_t) {
    continue_.reset();
    if (ec) return CloseNow();
    ReadBody();
  }

  // The whole-request deadline ends the body read through a timer of its
  // own that cancels the read and leaves the socket open, so that the
  // sender still gets its 413 (the stream's own deadline would close it).
  void ReadBody() {
    stream_.expires_never();
    reading_body_ = true;
    body_timer_.expires_at(request_deadline_);
    body_timer_.async_wait(beast::bind_front_handler(&Session::OnBodyDeadline,
                                                     shared_from_this()));
    http::async_read(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBodyDeadline(beast::error_code ec) {
    // Cancelled, or fired just after the body arrived (its handler was
    // already queued when OnBody cancelled the timer).
    if (ec || !reading_body_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void OnBody(beast::error_code ec, std::size_t) {
    reading_body_ = false;
    body_timer_.cancel();
    // Too long, the client gone, or the deadline passed: a reply is tried
    // in every case and the connection ends after it.
    if (ec) return Respond(TooLarge(), true);
    const auto& req = parser_->get();
    Request request;
    request.method = req.method_string();
    request.path = path_;
    request.origin = OriginField(req);
    request.authorization = req[http::field::authorization];
    request.body = req.body();
    Reply reply = Handle(server_.store_, server_.admin_token_, request);
    Respond(std::move(reply), !req.keep_alive());
  }

  void Respond(Reply reply, bool close) {
    close_ = close || server_.stopping();
    res_ = {};
    res_.version(version_);
    res_.result(reply.status);
    for (const auto& [name, value] : reply.headers) res_.set(name, value);
    res_.body() = std::move(reply.body);
    res_.keep_alive(!close_);
    res_.prepare_payload();
    stream_.expires_after(deadlines_.write);
    http::async_write(
        stream_, res_,
        beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  // The server's own replies to requests that never reach the handler.
  void ServerReply(http::status status) {
    Reply reply;
    reply.status = static_cast<unsigned>(status);
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Cache-Control", "no-store"}};
    reply.body = std::to_string(reply.status) + " " +
                 std::string(http::obsolete_reason(status));
    version_ = 11;
    Respond(std::move(reply), true);
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return CloseNow();
    parser_.reset();
    res_ = {};
    if (close_) return Linger();
    WaitNext();
  }

  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    stream_.async_read_some(
        buffer_.prepare(kFirstRead),
        [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->CloseNow();
          self->Drain();
        });
  }

  beast::tcp_stream stream_;
  ServerCore& server_;
  const Deadlines deadlines_;
  net::steady_timer body_timer_;
  bool reading_body_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  http::response<http::string_body> res_;
  std::string path_;
  unsigned version_ = 11;
  bool idle_ = false;
  bool close_ = false;
  Clock::time_point request_deadline_;
};

ServerCore::ServerCore(store::Store& store, std::string admin_token,
                       Deadlines deadlines)
    : store_(store),
      admin_token_(std::move(admin_token)),
      deadlines_(deadlines),
      accept_strand_(net::make_strand(ioc_)),
      acceptor_(accept_strand_),
      accept_timer_(accept_strand_) {}

Result<std::unique_ptr<ServerCore>> ServerCore::Listen(std::string_view address,
                                                       std::uint16_t port,
                                                       store::Store& store,
                                                       std::string admin_token,
                                                       Deadlines deadlines) {
  std::unique_ptr<ServerCore> server(
      new ServerCore(store, std::move(admin_token), deadlines));
  std::string where = std::string(address) + ":" + std::to_string(port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error("listen tcp " + where + ": " + std::string(op) + ": " +
                 Lower(ec.message()));
  };
  boost::system::error_code ec;
  net::ip::address_v4 ip = net::ip::make_address_v4(std::string(address), ec);
  if (ec) return fail("address", ec);
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = server->acceptor_;
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec);
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return fail("setsockopt", ec);
  }
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec);
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return fail("listen", ec);
  }
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  server->address_ = std::string(address);
  server->port_ = local.port();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return files::PosixError("pipe", "", errno);
  }
  server->failed_read_ = files::Fd(fds[0]);
  server->failed_write_ = files::Fd(fds[1]);
  return server;
}

ServerCore::~ServerCore() { Close(); }

void ServerCore::Start(int threads) {
  {
    MutexLock lock(mu_);
    accepting_ = true;
  }
  work_.emplace(ioc_.get_executor());
  net::post(accept_strand_, [this] { Accept(); });
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

void ServerCore::Accept() {
  acceptor_.async_accept(
      net::make_strand(ioc_),
      beast::bind_front_handler(&ServerCore::OnAccept, this));
}

void ServerCore::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  auto finish = [this] {
    MutexLock lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  };
  if (stopping() || !acceptor_.is_open() ||
      ec == net::error::operation_aborted) {
    return finish();
  }
  if (ec) {
    if (!TemporaryAcceptError(ec)) {
      Fail(Error("accept tcp " + address_ + ":" + std::to_string(port_) +
                 ": accept4: " + Lower(ec.message())));
      return finish();
    }
    // Out of descriptors or memory: back off and try again, as each
    // connection that ends frees some.
    accept_backoff_ =
        std::min(kMaxAcceptBackoff, accept_backoff_.count() == 0
                                        ? std::chrono::milliseconds(5)
                                        : accept_backoff_ * 2);
    accept_timer_.expires_after(accept_backoff_);
    accept_timer_.async_wait([this](boost::system::error_code wait_ec) {
      if (wait_ec || stopping()) {
        MutexLock lock(mu_);
        accepting_ = false;
        cv_.notify_all();
        return;
      }
      Accept();
    });
    return;
  }
  accept_backoff_ = std::chrono::milliseconds(0);
  auto session = std::make_shared<Session>(std::move(socket), *this);
  if (Register(session)) session->Start();
  Accept();
}

void ServerCore::Fail(Status error) {
  MutexLock lock(mu_);
  if (!failure_.ok()) return;
  failure_ = std::move(error);
  char byte = 1;
  (void)!write(failed_write_.get(), &byte, 1);
}

bool ServerCore::Register(const std::shared_ptr<Session>& session) {
  MutexLock lock(mu_);
  if (stopping()) return false;
  sessions_[session.get()] = session;
  return true;
}

void ServerCore::Deregister(Session* session) {
  MutexLock lock(mu_);
  sessions_.erase(session);
  cv_.notify_all();
}

Status ServerCore::Wait(int stop_fd) {
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {failed_read_.get(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return files::PosixError("poll", "", errno);
  }
  if (fds[1].revents != 0) {
    MutexLock lock(mu_);
    return failure_;
  }
  return Status();
}

Status ServerCore::Shutdown(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(mu_);
    stopping_.store(true, std::memory_order_release);
    for (auto& [key, weak] : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  net::post(accept_strand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    accept_timer_.cancel();
  });
  for (auto& session : live) {
    net::post(session->executor(), [session] { session->CloseIfIdle(); });
  }
  live.clear();  // outside the lock: the last reference may end a session
  // Every handler of the stop is queued: from here the threads may return
  // as soon as the last of them has run.
  work_.reset();
  bool done;
  {
    MutexLock lock(mu_);
    while (!(done = sessions_.empty() && !accepting_)) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        done = sessions_.empty() && !accepting_;
        break;
      }
    }
  }
  if (!done) {
    Close();
    return Error(std::string(kDeadlineExceeded));
  }
  Join();
  return Status();
}

void ServerCore::Close() {
  stopping_.store(true, std::memory_order_release);
  work_.reset();
  ioc_.stop();
  Join();
  // No thread runs handlers any more, so the sockets can be closed directly.
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::vector<std::shared_ptr<Session>> live;
  {
    MutexLock lock(mu_);
    for (auto& [key, weak] : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (auto& session : live) session->CloseNow();
}

void ServerCore::Join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

Server::Server(std::unique_ptr<ServerCore> core) : core_(std::move(core)) {}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address,
                                               std::uint16_t port,
                                               store::Store& store,
                                               std::string admin_token,
                                               Deadlines deadlines) {
  ASSIGN_OR_RETURN(std::unique_ptr<ServerCore> core,
                   ServerCore::Listen(address, port, store,
                                      std::move(admin_token), deadlines));
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() = default;

std::uint16_t Server::port() const { return core_->port(); }

void Server::Start(int threads) { core_->Start(threads); }

Status Server::Wait(int stop_fd) { return core_->Wait(stop_fd); }

Status Server::Shutdown(std::chrono::milliseconds timeout) {
  return core_->Shutdown(timeout);
}

void Server::Close() { core_->Close(); }

}  // namespace vantorel::hub::api
