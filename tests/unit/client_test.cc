/*
 * Tests for the hub client. `New` checks the endpoint first, then the token file. `Call` sends one
 * POST per call to a `FakeHub` and turns each reply into a body or an error message. Before the
 * credential leaves, the client matches the listener's owner against the kernel's socket tables;
 * `LoopbackListeners` parses those tables and `KernelListeners` asks the kernel directly. The
 * `ClientTest` fixture writes a valid token file on construction, and `Make` builds clients from
 * it.
 */
#include "client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "fake_hub.h"
#include "temp_dir.h"

namespace vantorel::client {
namespace {

using testing::FakeHub;

// 48 bytes is the token length that is accepted; the 47- and 49-byte cases in `TokenFiles` are
// refused as invalid.
const std::string kToken(48, 'a');

// Writes `content` to the file `name` of `dir` with `mode`; its path.
std::string Write(const ::vantorel::testing::TempDir& dir,
                  const std::string& name, const std::string& content,
                  mode_t mode = 0600) {
  // Joining onto the temporary directory gives a path inside it that is unique to this fixture.
  std::string path = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, so the content is on
  // disk before the mode changes.
  std::ofstream(path) << content;
  // Sets the exact mode each case needs, whatever the umask allowed when the file was created.
  chmod(path.c_str(), mode);
  return path;
}

class ClientTest : public ::testing::Test {
 protected:
  // A refusal is recorded as a test failure along with the client's own message.
  Client Make(const std::string& endpoint, HttpClient http = HttpClient()) {
    Result<Client> c = New(endpoint, token_file_, http);
    EXPECT_TRUE(c.ok()) << c.message();
    return std::move(c).value();
  }

  ::vantorel::testing::TempDir dir_;
  // Members are initialised in declaration order, so `dir_` already exists when this file is
  // written into it.
  std::string token_file_ = Write(dir_, "token", kToken + "\n");
  // Starts unfired. Each test gets a fresh fixture, so firing it in one test does not carry into
  // another.
  Cancel cancel_;
};

TEST_F(ClientTest, Endpoints) {
  static const struct {
    const char* endpoint;
    const char* error;  // empty: accepted
  } kCases[] = {
      {"http://127.0.0.1:7341", ""},
      {"HTTP://127.0.0.1:7341", ""},  // scheme compared without case
      {"http://127.0.0.1", ""},       // default port
      {"http://localhost:7341", kEndpointRefused},
      {"https://127.0.0.1:7341", kEndpointRefused},
      {"http://127.0.0.1:7341/", kEndpointRefused},  // a path
      {"http://user@127.0.0.1:7341", kEndpointRefused},
      {"http://@127.0.0.1:7341", kEndpointRefused},  // empty user information
      {"http://127.0.0.1:7341?x=1", kEndpointRefused},
      {"http://127.0.0.1:7341?", kEndpointRefused},  // would swallow the path
      {"http://127.0.0.1:7341#top", kEndpointRefused},
      {"http://127.0.0.2:7341", kEndpointRefused},
      {"http://[::1]:7341", kEndpointRefused},
  };
  for (const auto& c : kCases) {
    Result<Client> r = New(c.endpoint, token_file_);
    EXPECT_EQ(r.message(), c.error) << c.endpoint;
    if (r.ok()) {
      // The accepted endpoint is kept as given: the upper-case scheme case reads back upper-case.
      EXPECT_EQ(r->endpoint(), c.endpoint);
    }
  }
}

TEST_F(ClientTest, EndpointParseErrors) {
  static const struct {
    const char* endpoint;
    const char* error;  // the URL parser's own words
  } kCases[] = {
      {"http://127.0.0.1:abc", "leftover"},  // port not numeric
      {"http://127.0.0.1:-1", "leftover"},  {"http://127.0.0.1 x", "leftover"},
      {"127.0.0.1:7341", "mismatch"},  // no scheme
      {"http://127.0.0.1%zz", "invalid"},
  };
  // These messages are passed through from the URL parser unchanged, so they depend on its
  // wording.
  for (const auto& c : kCases) {
    EXPECT_EQ(New(c.endpoint, token_file_).message(), c.error) << c.endpoint;
  }
}

TEST_F(ClientTest, TokenFiles) {
  std::string target = Write(dir_, "target", kToken);
  std::string link = dir_.path() + "/link";
  // The link points at a private regular file, yet it is still refused below. The missing-file
  // message names `lstat`, which shows the link itself is examined, not its target.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string subdir = dir_.path() + "/subdir";
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

  static const struct {
    const char* name;
    std::string content;
    mode_t mode;
    const char* error;
  } kCases[] = {
      {"newline", kToken + "\n", 0600, ""},
      {"spaces", " \t" + kToken + "\r\n\u2003", 0600, ""},  // Unicode space
      {"owner-read-only", kToken, 0400, ""},
      {"owner-all", kToken, 0700, ""},
      {"group-read", kToken, 0640, kTokenFileNotPrivate},
      {"other-exec", kToken, 0601, kTokenFileNotPrivate},
      {"short", std::string(47, 'a') + "\n", 0600, kInvalidTokenFile},
      {"long", std::string(49, 'a'), 0600, kInvalidTokenFile},
      {"empty", "", 0600, kInvalidTokenFile},
  };
  for (const auto& c : kCases) {
    std::string path = Write(dir_, c.name, c.content, c.mode);
    // A valid endpoint is used so that only the token file decides each case.
    Result<Client> r = New("http://127.0.0.1:7341", path);
    EXPECT_EQ(r.message(), c.error) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->token(), kToken) << c.name;
    }
  }
  EXPECT_EQ(New("http://127.0.0.1:7341", link).message(), kTokenFileNotPrivate);
  EXPECT_EQ(New("http://127.0.0.1:7341", subdir).message(),
            kTokenFileNotPrivate);
  // The system error text is appended after the path, so a missing file is not reported as a
  // privacy failure.
  std::string missing = dir_.path() + "/missing";
  EXPECT_EQ(New("http://127.0.0.1:7341", missing).message(),
            "lstat " + missing + ": no such file or directory");
  // The endpoint is checked first.
  EXPECT_EQ(New("http://localhost:7341", missing).message(), kEndpointRefused);
}

TEST_F(ClientTest, InvalidMethodSendsNothing) {
  FakeHub hub(FakeHub::Reply("200 OK", "{}"));
  Client client = Make(hub.endpoint());
  // Each name holds a separator, query or fragment character, or is only a dot, and is refused
  // before any connection is opened.
  for (const char* method : {"a.b", "recall/x", "recall?x", "recall#x", "."}) {
    EXPECT_EQ(client.Call(cancel_, method, "{}").message(), kInvalidMethod)
        << method;
  }
  EXPECT_EQ(hub.connections(), 0);
}

TEST_F(ClientTest, NoHubIsUnavailable) {
  int port;
  {
    FakeHub closed("");
    port = std::stoi(closed.endpoint().substr(17));
  }
  Client client = Make("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(client.Call(cancel_, "health", "{}").message(), kHubUnavailable);
  EXPECT_EQ(client.Call(cancel_, "recall", "{}").message(), kHubUnavailable);
}

TEST_F(ClientTest, SendsOnePostWithBearerToken) {
  const std::string envelope = "{\"data\":{\"n\":1},\"revision\":\"3:4\"}\n";
  FakeHub hub(FakeHub::Reply("200 OK", envelope));
  Client client = Make(hub.endpoint());
  Result<std::string> r = client.Call(cancel_, "recall", "{\"query\": \"x\"}");
  ASSERT_TRUE(r.ok()) << r.message();
  // The hub's body comes back untouched, not re-encoded.
  EXPECT_EQ(*r, envelope);  // byte for byte, trailing newline included
  ASSERT_EQ(hub.requests().size(), 1u);
  const std::string request = hub.requests()[0];
  EXPECT_EQ(request.rfind("POST /v1/recall HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer " + kToken + "\r\n"),
            std::string::npos);
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"),
            std::string::npos);
  // The client sets no `Origin` header, so the request cannot be taken for one from a browser
  // page.
  EXPECT_EQ(request.find("Origin"), std::string::npos);
  // `{"query": "x"}` is 14 bytes, so the request ends with exactly the body given to `Call`.
  EXPECT_EQ(request.substr(request.size() - 14), "{\"query\": \"x\"}");
}

TEST_F(ClientTest, Replies) {
  static const struct {
    const char* name;
    std::string reply;
    const char* error;
  } kCases[] = {
      {"401 with error",
       FakeHub::Reply("401 Unauthorized", "{\"error\":\"UNAUTHORIZED\"}\n"),
       "UNAUTHORIZED"},
      {"409 extra keys",
       FakeHub::Reply("409 Conflict",
                      "{\"x\":1,\"error\":\"REVISION_CONFLICT\"}"),
       "REVISION_CONFLICT"},
      {"404 without error key", FakeHub::Reply("404 Not Found", "{}"), ""},
      {"502 html",
       FakeHub::Reply("502 Bad Gateway", "<html>bad gateway</html>"),
       "hub returned HTTP 502"},
      {"400 array", FakeHub::Reply("400 Bad Request", "[\"error\"]"),
       "hub returned HTTP 400"},
      {"500 error not text",
       FakeHub::Reply("500 Internal Server Error", "{\"error\":5}"),
       "hub returned HTTP 500"},
      {"200 not json", FakeHub::Reply("200 OK", "ready\n"),
       kInvalidHubResponse},
      {"200 two values", FakeHub::Reply("200 OK", "{} {}"),
       kInvalidHubResponse},
      {"200 empty", FakeHub::Reply("200 OK", ""), kInvalidHubResponse},
      {"302 with location",
       FakeHub::Reply("302 Found", "{}", "Location: http://127.0.0.1:1/\r\n"),
       kHubUnavailable},
      {"307 with location",
       FakeHub::Reply("307 Temporary Redirect", "", "Location: /v1/health\r\n"),
       kHubUnavailable},
      {"302 without location", FakeHub::Reply("302 Found", ""),
       "hub returned HTTP 302"},
      {"300 with location",  // not a redirect that would be followed
       FakeHub::Reply("300 Multiple Choices", "", "Location: /x\r\n"),
       "hub returned HTTP 300"},
      {"garbage", "nonsense\r\n\r\n", kHubUnavailable},
  };
  for (const auto& c : kCases) {
    FakeHub hub(c.reply);
    Client client = Make(hub.endpoint());
    Result<std::string> r = client.Call(cancel_, "sessions_list", "{}");
    // Every reply here is a failure, even the 404 whose message is empty because it has no error
    // key.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
  }
}

TEST_F(ClientTest, ReplyBodyReadUpToTwoMebibytes) {
  // A JSON string of exactly kMaxReplyBytes bytes is returned whole.
  std::string exact = "\"" + std::string(kMaxReplyBytes - 2, 'a') + "\"";
  {
    // `exact` is 1 + (kMaxReplyBytes − 2) + 1 = kMaxReplyBytes bytes.
    FakeHub hub(FakeHub::Reply("200 OK", exact));
    Result<std::string> r = Make(hub.endpoint()).Call(cancel_, "recall", "{}");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->size(), kMaxReplyBytes);
    EXPECT_EQ(*r, exact);
  }
  // One byte more is cut off, and the cut text is no longer JSON.
  std::string over = "\"" + std::string(kMaxReplyBytes - 1, 'a') + "\"";
  {
    // `over` is kMaxReplyBytes + 1 bytes. Cutting it to kMaxReplyBytes drops the closing quote, so
    // the kept text is an unterminated string.
    FakeHub hub(FakeHub::Reply("200 OK", over));
    EXPECT_EQ(Make(hub.endpoint()).Call(cancel_, "recall", "{}").message(),
              kInvalidHubResponse);
  }
  // An error reply is judged on its first 2 MiB as well.
  std::string error =
      "{\"error\":\"" + std::string(kMaxReplyBytes, 'e') + "\"}";
  {
    // After the cut the body is no longer a JSON object with a text `error`, so the status-only
    // message is used.
    FakeHub hub(FakeHub::Reply("400 Bad Request", error));
    EXPECT_EQ(Make(hub.endpoint()).Call(cancel_, "recall", "{}").message(),
              "hub returned HTTP 400");
  }
}

TEST_F(ClientTest, CancelAndTimeLimitEndTheWait) {
  {
    // A cancel already fired ends the call before it connects, as the zero connection count shows.
    Cancel fired;
    fired.Fire();
    FakeHub hub(FakeHub::Reply("200 OK", "{}"));
    EXPECT_EQ(Make(hub.endpoint()).Call(fired, "recall", "{}").message(),
              kHubUnavailable);
    EXPECT_EQ(hub.connections(), 0);
  }
  {
    // A holding hub accepts the request and never answers, so only the cancel can end this call.
    FakeHub hub("", /*hold=*/true);
    Client client = Make(hub.endpoint());
    // The thread fires only after the hub has the request, so this case cancels a call that is
    // already waiting, not one that has not started.
    auto received = hub.received();
    std::thread firer([&] {
      received.wait();
      cancel_.Fire();
    });
    EXPECT_EQ(client.Call(cancel_, "recall", "{}").message(), kHubUnavailable);
    firer.join();
  }
  {
    FakeHub hub("", /*hold=*/true);
    Cancel never;
    // The 200 ms limit is what ends the wait here, because `never` is not fired.
    Client client =
        Make(hub.endpoint(), HttpClient{std::chrono::milliseconds(200)});
    EXPECT_EQ(client.Call(never, "recall", "{}").message(), kHubUnavailable);
  }
}

// A row of the kernel's socket table for a socket bound to `address`
// (as the table prints it) and `port`, in `state`, owned by `uid`.
std::string SocketRow(const std::string& address, unsigned port, uid_t uid,
                      const char* state = "0A") {
  char local[64];
  // The port is printed as four upper-case hex digits, as in the kernel table: 7341 becomes 1CAD.
  std::snprintf(local, sizeof local, "%s:%04X", address.c_str(), port);
  return std::string("   0: ") + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 4242 1 0000000000000000 100 0 0 10 0\n";
}

// Every crafted table starts with this header line before its rows.
constexpr char kTableHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";

TEST(LoopbackListeners, OnlyListeningSocketsThatLoopbackReaches) {
  // The rows for uids 1–4 are, in order: loopback, the IPv4 any address, loopback mapped into
  // IPv6, and the IPv6 any address. Each of these is reached by a connection to 127.0.0.1.
  const std::string table =
      std::string(kTableHeader) + SocketRow("0100007F", 7341, 1) +
      SocketRow("00000000", 7341, 2) +
      SocketRow("0000000000000000FFFF00000100007F", 7341, 3) +
      SocketRow("00000000000000000000000000000000", 7341, 4) +
      SocketRow("0200007F", 7341, 5) +        // 127.0.0.2
      SocketRow("0100007F", 7342, 6) +        // another port
      SocketRow("0100007F", 7341, 7, "01") +  // established, not listening
      "   1: 0100007F:1CAD 00000000:0000 0A 0 0 0 notanumber 0 1\n" +
      "garbage\n" + "   2: 0100007F 0A\n";
  // The `notanumber` row has port 1CAD = 7341 and state 0A, so only its malformed fields keep it
  // out. The garbage and short rows are skipped, not treated as errors.
  EXPECT_EQ(LoopbackListeners(table, 7341), (std::vector<uid_t>{1, 2, 3, 4}));
  EXPECT_EQ(LoopbackListeners("", 7341), std::vector<uid_t>{});
}

// The kernel's socket diagnostics and its tables tell of the same sockets:
// those listening where a connection to 127.0.0.1 arrives, not one that is
// only bound, nor one on another loopback address.
TEST(KernelListeners, TheSocketsTheTablesShow) {
  struct Socket {
    int family;
    const char* address;
    bool listen;
    bool reaches;  // a connection to 127.0.0.1 may arrive there
  };
  const Socket kSockets[] = {
      {AF_INET, "127.0.0.1", true, true}, {AF_INET, "0.0.0.0", true, true},
      {AF_INET6, "::", true, true},       {AF_INET, "127.0.0.2", true, false},
      {AF_INET6, "::1", true, false},     {AF_INET, "127.0.0.1", false, false},
  };
  const uid_t me = ::geteuid();
  for (const Socket& s : kSockets) {
    SCOPED_TRACE(std::string(s.address) + (s.listen ? " listening" : " bound"));
    files::Fd fd(::socket(s.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    // The zeroed address leaves port 0, so the kernel picks a free port and `getsockname` below
    // reads it back.
    sockaddr_storage at{};
    socklen_t size;
    if (s.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
      v4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, s.address, &v4->sin_addr), 1);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, s.address, &v6->sin6_addr), 1);
      size = sizeof *v6;
    }
    // Skipping rather than failing keeps the test running on machines without IPv6 or without a
    // second loopback address.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), size) != 0) {
      continue;  // a machine without that address
    }
    if (s.listen) {
      ASSERT_EQ(::listen(fd.get(), 1), 0);
    }
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size),
              0);
    const uint16_t port = ntohs(
        s.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port
                            : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    const std::vector<uid_t> want =
        s.reaches ? std::vector<uid_t>{me} : std::vector<uid_t>{};
    Result<std::vector<uid_t>> asked = KernelListeners(port);
    ASSERT_TRUE(asked.ok()) << asked.message();
    EXPECT_EQ(*asked, want);
    std::vector<uid_t> tables;
    // Rows from every table file are gathered together, so one listener has to appear exactly once
    // across IPv4 and IPv6.
    for (const std::string& path : SocketTables()) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      for (uid_t owner : LoopbackListeners(text, port)) tables.push_back(owner);
    }
    EXPECT_EQ(tables, want);
    // The empty list means the real kernel tables are read. The check passes only when a listener
    // owned by this user reaches the port.
    EXPECT_EQ(CheckListenerOwner(port, me, {}).ok(), s.reaches);
  }
}

// The credential goes only to a listener of this process's own user; the
// tables are crafted files standing for the kernel's.
TEST_F(ClientTest, CredentialOnlyToAListenerOfTheSameUser) {
  FakeHub hub(FakeHub::Reply("200 OK", "{}\n"));
  const std::string endpoint = hub.endpoint();
  // The port is read after the last colon of the hub's endpoint.
  const unsigned port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  const uid_t me = ::geteuid();
  // Any uid other than `me` will do. It only has to differ from `me` for the ownership check.
  const uid_t other = me + 1;
  // The refusal names the port and then the other owner's uid, between the two fixed text pieces.
  const std::string not_owned = std::string(kListenerNotOwned) + "" +
                                std::to_string(port) + kListenerNotOwnedEnd +
                                std::to_string(other);
  const struct Case {
    const char* name;
    std::string table;
    std::string error;  // empty: sent
  } kCases[] = {
      {"own user", SocketRow("0100007F", port, me), ""},
      {"another user", SocketRow("0100007F", port, other), not_owned},
      {"another user on every address", SocketRow("00000000", port, other),
       not_owned},
      {"ours and another user's on ::",
       SocketRow("0100007F", port, me) +
           SocketRow("00000000000000000000000000000000", port, other),
       not_owned},
      {"another user on another port",
       SocketRow("0100007F", port, me) + SocketRow("0100007F", port + 1, other),
       ""},
      {"no listener in the table", "",
       std::string(kListenerUnknown) + kNoListener},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient http;
    // The "tcp" file is rewritten for each case. The second path never exists, and the "own user"
    // case shows a missing table is not an error.
    http.socket_tables = {Write(dir_, "tcp", kTableHeader + c.table),
                          dir_ / "no-tcp6"};
    Client client = Make(endpoint, http);
    Result<std::string> r = client.Call(cancel_, "recall", "{}");
    EXPECT_EQ(r.ok() ? "" : r.message(), c.error);
  }
  // Only the two calls that were allowed carried the credential.
  int sent = 0;
  // Only requests that reached the hub are counted, so a refused call must not have sent its
  // token.
  for (const std::string& request : hub.requests()) {
    if (request.find(kToken) != std::string::npos) ++sent;
  }
  // Two calls carried the token: "own user", and "another user on another port", whose other row
  // names port + 1.
  EXPECT_EQ(sent, 2);

  // A table that is not a regular file is not read.
  HttpClient http;
  // `/dev/zero` is a character device, so it is refused without being read. Reading it would never
  // reach an end.
  http.socket_tables = {"/dev/zero"};
  EXPECT_EQ(Make(endpoint, http).Call(cancel_, "recall", "{}").message(),
            std::string(kListenerUnknown) + kListenerTableNotRegular);
}

TEST_F(ClientTest, ConcurrentCalls) {
  const std::string envelope = "{\"revision\":\"1:1\"}\n";
  FakeHub hub(FakeHub::Reply("200 OK", envelope));
  Client client = Make(hub.endpoint());
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // Each thread writes only its own slot, so the threads never share an element while they run.
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<std::string> r = client.Call(cancel_, "dashboard", "{}");
      got[i] = r.ok() ? *r : r.message();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, envelope);
  // Eight connections for eight calls: each call opens its own connection, and none is reused.
  EXPECT_EQ(hub.connections(), 8);
}

}  // namespace
}  // namespace vantorel::client
