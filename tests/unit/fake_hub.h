#ifndef VANTOREL_TESTS_UNIT_FAKE_HUB_H_
#define VANTOREL_TESTS_UNIT_FAKE_HUB_H_

// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: it answers every
// connection with one canned reply and records the requests it read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::testing {

class FakeHub {
 public:
  // `reply` is written as it is (status line, headers and body). When `hold`
  // is set, the server reads the request, signals `received()` and then keeps
  // the connection open without answering until it is destroyed.
  explicit FakeHub(std::string reply, bool hold = false)
      : reply_(std::move(reply)), hold_(hold) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHub() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    for (int fd : held_) close(fd);
  }

  std::string endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Resolves once a held request has been read.
  std::future<void> received() { return received_.get_future(); }

  // A reply with `status` line text, extra header lines and `body`.
  static std::string Reply(const std::string& status, const std::string& body,
                           const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      if (stopping_) {
        close(fd);
        return;
      }
      ++connections_;
      std::string request = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (hold_) {
        held_.push_back(fd);
        received_.set_value();
        continue;
      }
      std::string_view rest = reply_;
      while (!rest.empty()) {
        ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  static std::string ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < end) {
          length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        }
        want = end + 4 + length;
      }
    }
    return data;
  }

  std::string reply_;
  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::promise<void> received_;
  std::thread thread_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTS_UNIT_FAKE_HUB_H_
