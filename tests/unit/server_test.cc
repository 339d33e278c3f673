#include "hub/api/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "common/files.h"

namespace vantorel::hub::api {
namespace {

using namespace std::chrono_literals;

constexpr char kHealth[] =
    "{\"data\":{\"capture\":\"explicit snapshots\",\"models\":\"disabled\","
    "\"status\":\"ready\"},\"revision\":\"0:0\"}\n";
constexpr char kTooLarge[] = "{\"error\":\"REQUEST_TOO_LARGE\"}\n";

// A blocking loopback client connection; every receive gives up after
// `timeout` so that a fault fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, std::chrono::seconds timeout = 20s)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr),
                           sizeof addr) == 0;
  }

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server closes the connection (or the timeout).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0) out.append(buf, n);
    return out;
  }

  // One reply with a Content-Length body.
  std::string ReadReply() {
    std::string out;
    char buf[4096];
    for (;;) {
      std::size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = out.find("Content-Length: ");
        std::size_t length = std::stoul(out.substr(at + 16));
        if (out.size() >= end + 4 + length) return out;
      }
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, n);
    }
  }

 private:
  files::Fd fd_;
  bool connected_ = false;
};

std::string Post(const std::string& token, const std::string& body,
                 std::size_t length) {
  return "POST /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
         "Bearer " +
         token + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
         body;
}

std::string BodyOf(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

class HubServerTest : public ApiTest {
 protected:
  std::unique_ptr<Server> Serve(Deadlines deadlines) {
    auto server = Server::Listen("127.0.0.1", 0, *store_, admin_, deadlines);
    EXPECT_TRUE(server.ok()) << server.message();
    if (!server.ok()) return nullptr;
    (*server)->Start();
    return std::move(*server);
  }
};

// A sender too slow for the whole-request deadline gets its 413 and the
// connection ends; meanwhile it holds nothing, so another request is
// answered.
TEST_F(HubServerTest, BodyDeadlineIsAnswered413) {
  Deadlines deadlines;
  deadlines.request = 300ms;
  std::unique_ptr<Server> server = Serve(deadlines);
  ASSERT_NE(server, nullptr);

  Client slow(server->port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.Send(Post(admin_, "{\"pad\":", 100)));
  std::thread trickle([&] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(40ms);
      slow.Send(" ");
    }
  });

  Client other(server->port());
  ASSERT_TRUE(other.Send(Post(admin_, "{}", 2)));
  EXPECT_EQ(BodyOf(other.ReadReply()), kHealth);

  std::string reply = slow.ReadToEnd();
  trickle.join();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")),
            "HTTP/1.1 413 Payload Too Large");
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(reply), kTooLarge);

  EXPECT_TRUE(server->Shutdown(5s).ok());
}

// A request whose body arrives in time is not cut off by the deadline's
// timer afterwards, and the connection stays usable.
TEST_F(HubServerTest, BodyInTimeKeepsTheConnection) {
  Deadlines deadlines;
  deadlines.request = 500ms;
  std::unique_ptr<Server> server = Serve(deadlines);
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  ASSERT_TRUE(client.Send(Post(admin_, "{", 2)));
  ASSERT_TRUE(client.Send("}"));
  EXPECT_EQ(BodyOf(client.ReadReply()), kHealth);
  std::this_thread::sleep_for(700ms);  // past the first request's deadline
  ASSERT_TRUE(client.Send(Post(admin_, "{}", 2)));
  EXPECT_EQ(BodyOf(client.ReadReply()), kHealth);
  EXPECT_TRUE(server->Shutdown(5s).ok());
}

// A graceful stop meets a connection in each state and ends well within
// its deadline: idle ones are closed, a silent or half-sent header is cut
// by the header deadline, a request in progress is answered first.
TEST_F(HubServerTest, GracefulStopMeetsEveryConnectionState) {
  Deadlines deadlines;
  deadlines.header = 300ms;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Server> server = Serve(deadlines);
    ASSERT_NE(server, nullptr);
    Client idle(server->port()), silent(server->port()), header(server->port()),
        body(server->port());
    ASSERT_TRUE(idle.Send(Post(admin_, "{}", 2)));
    EXPECT_EQ(BodyOf(idle.ReadReply()), kHealth);
    ASSERT_TRUE(header.Send("POST /v1/health HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(body.Send(Post(admin_, "{", 2)));
    std::this_thread::sleep_for(50ms);
    std::thread finish([&] {
      std::this_thread::sleep_for(100ms);
      body.Send("}");
    });
    EXPECT_TRUE(server->Shutdown(5s).ok());
    finish.join();
    EXPECT_EQ(BodyOf(body.ReadReply()), kHealth);
  }
}

}  // namespace
}  // namespace vantorel::hub::api
