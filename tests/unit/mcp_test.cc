/*
 * Drives McpServer through real pipes. Session runs Run asynchronously, reading one pipe and
 * writing another; the test writes newline-terminated JSON-RPC lines and reads reply lines back,
 * and Finish closes the input, collects Run's status and checks that nothing more was written.
 * McpTest registers echo, fail and wait tools to pin exact replies, and SlowHubTest adds a hang
 * tool that blocks until released or cancelled, to test the bounds on running and queued calls,
 * cancellation notifications and the stop signal. The ServerTest cases build the real tool set
 * from a Client aimed at a FakeHub.
 */
#include "client/mcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "fake_hub.h"
#include "temp_dir.h"

namespace vantorel::client {
namespace {

// One end of a pipe each; closed when destroyed.
struct Pipe {
  Pipe() {
    // O_CLOEXEC keeps the descriptors from passing into programs started with exec; if no pipe can
    // be made the test process aborts.
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    // Each end is closed at most once, since a closed end is set to -1.
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  // pipe2 fills fds[0] with the read end and fds[1] with the write end.
  int fds[2];
};

// A running session over pipes: the test writes lines and reads replies.
class Session {
 public:
  explicit Session(const McpServer& server) {
    // Run gets the session's Cancel, the read end of in_ and the write end of out_, and runs on
    // its own thread so the test can write and read at the same time. server is captured by
    // reference and must outlive the Session.
    run_ = std::async(std::launch::async, [this, &server] {
      return server.Run(cancel_, in_.fds[0], out_.fds[1]);
    });
  }
  ~Session() {
    // Ending input and firing cancel let Run return. run_ is declared last, so it is destroyed
    // first, and the destructor of a std::async future waits for the task, so Run is finished
    // before the pipes it uses close.
    Close();
    cancel_.Fire();
  }

  void Send(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      // write may take only part of the text, so the loop resends the rest; ASSERT_GT leaves Send
      // on failure.
      ssize_t n = write(in_.fds[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next reply line, without its line feed.
  std::string Next() {
    for (;;) {
      // Lines left over from an earlier read are served from buffer_ before reading again.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = read(out_.fds[0], buf, sizeof buf);
      // At end of output (0) or on a read error a marker text is returned, so tests compare it
      // like any reply.
      if (n <= 0) return "<end of output>";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Ends the input and waits for the server; returns its status and checks
  // that nothing more was written.
  Status Finish() {
    Close();
    // get blocks until Run returns, which the closed input allows.
    Status s = run_.get();
    // The test also holds out_'s write end; closing it after Run returns lets read see end of file
    // instead of blocking.
    out_.CloseWrite();
    EXPECT_EQ(Next(), "<end of output>");
    return s;
  }
  // Closing in_'s write end is what ends Run's input.
  void Close() { in_.CloseWrite(); }
  Cancel& cancel() { return cancel_; }
  std::future<Status>& run() { return run_; }

 private:
  Cancel cancel_;
  Pipe in_;
  Pipe out_;
  std::string buffer_;
  std::future<Status> run_;
};

std::string Req(const std::string& id, const std::string& method,
                const std::string& params = "") {
  // id is spliced in as raw JSON, so numeric ids are passed bare and string ids with their quotes;
  // params is left out when empty, and the line ends with the line feed that Run splits input on.
  std::string line =
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}\n";
}

std::string Ok(const std::string& id, const std::string& result) {
  // Expected success reply, without a line feed because Next strips it; result is raw JSON.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}";
}

std::string Err(const std::string& id, int code, const std::string& message) {
  // message must already be a JSON string, which is why callers wrap it in json::Quote.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + message + "}}";
}

// Tools of the protocol tests: "echo" answers its raw arguments, "fail" an
// error result, "wait" blocks until its call is cancelled.
class McpTest : public ::testing::Test {
 protected:
  // started_ is set once when wait begins; a promise can only be set once, so a test may start
  // wait at most once.
  McpTest() : server_("test-server", "9.9") {
    server_.AddTool(Tool{"echo", "Echo.", R"({"type":"object"})",
                         [](Cancel&, std::string_view args) {
                           return ToolResult{std::string(args), false};
                         }});
    server_.AddTool(Tool{"fail", "Fail.", R"({"type":"object"})",
                         [](Cancel&, std::string_view) {
                           return ToolResult{"boom \"x\"\n", true};
                         }});
    server_.AddTool(Tool{"wait", "Wait.", R"({"type":"object"})",
                         [this](Cancel& cancel, std::string_view) {
                           started_.set_value();
                           // wait returns only after its call's Cancel fires, by a cancellation
                           // notification or the stop signal.
                           cancel.Wait();
                           return ToolResult{"cancelled", true};
                         }});
  }

  McpServer server_;
  std::promise<void> started_;
};

// A slow hub: each "hang" call records its arguments and then blocks until
// the test releases every call or the call is cancelled.
class SlowHubTest : public McpTest {
 protected:
  SlowHubTest() {
    // The handler records its arguments under mu_ and then notifies, so AwaitStarted sees the
    // count grow. It then polls every 5 ms until Release sets released_ or its Cancel fires, and
    // answers its own arguments.
    server_.AddTool(Tool{
        "hang", "Hang.", R"({"type":"object"})",
        [this](Cancel& cancel, std::string_view args) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            started_calls_.emplace_back(args);
          }
          cv_.notify_all();
          while (!released_ && !cancel.WaitFor(std::chrono::milliseconds(5))) {
          }
          return ToolResult{std::string(args), false};
        }});
  }

  // Sends the "hang" call of id `n` with the arguments {"n":n}.
  static std::string Hang(int n) {
    return Req(
        std::to_string(n), "tools/call",
        R"({"name":"hang","arguments":{"n":)" + std::to_string(n) + "}}");
  }
  static std::string Hung(int n) {
    // Expected reply to Hang(n): the arguments {"n":n} as one text content item, its quotes
    // escaped inside the JSON string.
    return Ok(std::to_string(n),
              R"({"content":[{"type":"text","text":"{\"n\":)" +
                  std::to_string(n) + R"(}"}]})");
  }
  // Waits until `n` calls have started.
  void AwaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate guards against spurious wakeups and returns at once if n calls have already
    // started.
    cv_.wait(lock, [&] { return started_calls_.size() >= n; });
  }
  std::vector<std::string> started_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_calls_;
  }
  // released_ is atomic because handler threads read it while the test thread sets it.
  void Release() { released_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_calls_;
  std::atomic<bool> released_{false};
};

TEST_F(McpTest, InitializeNegotiatesTheVersion) {
  static const struct {
    const char* params;
    const char* version;
  } kCases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25","capabilities":{}})", "2025-11-25"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},  // unknown: latest
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":7})", "2025-11-25"},
      {R"({})", "2025-11-25"},
  };
  // Known versions are echoed back; an unknown, non-text or missing protocolVersion gets
  // 2025-11-25. Every reply here lists logging and tools with listChanged, plus the server's name
  // and version.
  for (const auto& c : kCases) {
    // A fresh session for each row, each closed with Finish.
    Session s(server_);
    s.Send(Req("1", "initialize", c.params));
    EXPECT_EQ(
        s.Next(),
        Ok("1",
           std::string(R"({"protocolVersion":")") + c.version +
               R"(","capabilities":{"logging":{},"tools":{"listChanged":true}},)"
               R"("serverInfo":{"name":"test-server","version":"9.9"}})"))
        << c.params;
    EXPECT_TRUE(s.Finish().ok());
  }
}

TEST_F(McpTest, ProtocolMessages) {
  // Each request line and the exact reply it gets, in order; "" marks a
  // message that must not be answered.
  static const struct {
    std::string line;
    std::string reply;
  } kCases[] = {
      {Req("1", "initialize", "[]"),
       Err("1", kInvalidParams, json::Quote(kInvalidParamsText))},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       ""},
      {Req("\"a\"", "ping"), Ok("\"a\"", "{}")},
      {Req("2", "ping", "{}"), Ok("2", "{}")},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/li\n",
       Err("null", kParseError, json::Quote(kParseErrorText))},
      {"\n", ""},  // blank lines are skipped
      {"not json at all\n",
       Err("null", kParseError, json::Quote(kParseErrorText))},
      {Req("4", "resources/list"),
       Err("4", kMethodNotFound, json::Quote(kMethodNotFoundText))},
      {Req("5", "tools/call", R"({"name":"nope"})"),
       Err("5", kInvalidParams,
           json::Quote(std::string(kUnknownTool) + R"("nope")"))},
      {Req("6", "tools/call", R"({"name":"a\"b\n"})"),
       Err("6", kInvalidParams,
           json::Quote(std::string(kUnknownTool) + R"("a\"b\n")"))},
      {Req("7", "tools/call", R"({"arguments":{}})"),
       Err("7", kInvalidParams, json::Quote(kInvalidParamsText))},
      {Req("8", "tools/call"),
       Err("8", kInvalidParams, json::Quote(kInvalidParamsText))},
      {Req("9", "logging/setLevel", R"({"level":"warning"})"), Ok("9", "{}")},
      {Req("10", "logging/setLevel", R"({"level":"loud"})"),
       Err("10", kInvalidParams, json::Quote(kInvalidParamsText))},
      {"[]\n", Err("null", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {"42\n", Err("null", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {R"({"jsonrpc":"1.0","id":11,"method":"ping"})"
       "\n",
       Err("11", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {R"({"id":12,"method":"ping"})"
       "\n",
       Err("12", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})"
       "\n",
       Err("null", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {R"({"jsonrpc":"2.0","id":13,"method":5})"
       "\n",
       Err("13", kInvalidRequest, json::Quote(kInvalidRequestText))},
      {R"({"jsonrpc":"2.0","id":14})"
       "\n",
       Err("14", kInvalidRequest, json::Quote(kInvalidRequestText))},
      // A response from the peer and unknown notifications need no answer.
      {R"({"jsonrpc":"2.0","id":15,"result":{}})"
       "\n",
       ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})"
       "\n",
       ""},
      {Req("16", "tools/list"),
       Ok("16",
          R"({"tools":[)"
          R"({"name":"echo","description":"Echo.","inputSchema":{"type":"object"}},)"
          R"({"name":"fail","description":"Fail.","inputSchema":{"type":"object"}},)"
          R"({"name":"wait","description":"Wait.","inputSchema":{"type":"object"}}]})")},
      // Tool calls: the arguments travel as their raw text.
      {Req("17", "tools/call",
           R"({"name":"echo","arguments":{"b": 1,  "a":["\u00e9"]}})"),
       Ok("17",
          R"({"content":[{"type":"text","text":"{\"b\": 1,  \"a\":[\"\\u00e9\"]}"}]})")},
      {Req("18", "tools/call", R"({"name":"echo"})"),
       Ok("18", R"({"content":[{"type":"text","text":"{}"}]})")},
      {Req("-19.5", "tools/call", R"({"name":"fail","arguments":{}})"),
       Ok("-19.5",
          R"({"content":[{"type":"text","text":"boom \"x\"\n"}],"isError":true})")},
      {R"({"jsonrpc":"2.0","id":20,"method":"ping"})"
       "\r\n",
       Ok("20", "{}")},
  };
  // One session serves every row. A notification or skipped line must produce no output, or the
  // next Next would read its reply in place of the expected one.
  Session s(server_);
  // Text and number ids (even -19.5) are echoed as given; an id of another type or an unparsable
  // line is answered with id null. A wrong or missing jsonrpc is an invalid request that keeps its
  // id, and a carriage return before the line feed is accepted.
  for (const auto& c : kCases) {
    s.Send(c.line);
    if (c.reply.empty()) continue;
    // Each tool call here finishes before the next line is sent.
    EXPECT_EQ(s.Next(), c.reply) << c.line;
  }
  // A final line without a line feed still counts.
  s.Send(R"({"jsonrpc":"2.0","id":21,"method":"ping"})");
  // Closing the input lets Run take the unterminated final line as a message.
  s.Close();
  EXPECT_EQ(s.Next(), Ok("21", "{}"));
  EXPECT_TRUE(s.Finish().ok());
}

TEST(McpToolsTest, ListingShowsTitleAndAnnotations) {
  McpServer server("s", "1");
  // Handler returning a default ToolResult; these tools are only listed, never called.
  auto none = [](Cancel&, std::string_view) { return ToolResult{}; };
  // Registered before a, yet listed after it: the listing goes by name. title appears only when
  // set, its < and > are escaped, and every hint is written. A default ToolAnnotations lists
  // readOnly false, destructive true, idempotent false and openWorld true.
  server.AddTool(
      Tool{.name = "b",
           .description = "B.",
           .input_schema = "{}",
           .handler = none,
           .title = "Bee <1>",
           .annotations = ToolAnnotations{.title = "Bee <1>",
                                          .read_only_hint = true,
                                          .destructive_hint = false,
                                          .idempotent_hint = true,
                                          .open_world_hint = false}});
  // Annotations without a title; the hints a client assumes by default.
  server.AddTool(Tool{.name = "a",
                      .description = "A.",
                      .input_schema = "{}",
                      .handler = none,
                      .annotations = ToolAnnotations{}});
  Session s(server);
  s.Send(Req("1", "tools/list"));
  EXPECT_EQ(
      s.Next(),
      Ok("1",
         R"({"tools":[)"
         R"({"name":"a","description":"A.","inputSchema":{},"annotations":)"
         R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}},)"
         R"({"name":"b","title":"Bee \u003c1\u003e","description":"B.","inputSchema":{},)"
         R"("annotations":{"title":"Bee \u003c1\u003e","readOnlyHint":true,)"
         R"("destructiveHint":false,"idempotentHint":true,"openWorldHint":false}}]})"));
  EXPECT_TRUE(s.Finish().ok());
}

TEST(McpToolsTest, AThrowingToolIsAnInternalErrorAndTheSessionGoesOn) {
  McpServer server("s", "1");
  // Whether the tool throws a std::exception or an int, the call is answered with an internal
  // error for its id, and the next line is still served.
  server.AddTool(Tool{"throw", "Throws.", "{}",
                      [](Cancel&, std::string_view args) -> ToolResult {
                        // A call without arguments hands the tool {}, as the echo case in
                        // ProtocolMessages also shows, so this branch throws a non-exception
                        // value.
                        if (args == "{}") throw 7;
                        throw std::runtime_error(std::string(args));
                      }});
  Session s(server);
  s.Send(Req("1", "tools/call", R"({"name":"throw","arguments":{"x":1}})"));
  EXPECT_EQ(s.Next(),
            Err("1", kInternalError, json::Quote(kInternalErrorText)));
  s.Send(Req("\"b\"", "tools/call", R"({"name":"throw"})"));
  EXPECT_EQ(s.Next(),
            Err("\"b\"", kInternalError, json::Quote(kInternalErrorText)));
  s.Send(Req("3", "ping"));
  EXPECT_EQ(s.Next(), Ok("3", "{}"));
  EXPECT_TRUE(s.Finish().ok());
}

TEST_F(McpTest, OverlongLineIsAParseErrorAndTheSessionGoesOn) {
  Session s(server_);
  // The long line is written from another thread so the test thread can read replies while its
  // kMaxMessageBytes + 10 bytes of text are still being written.
  std::thread writer([&] {
    s.Send("{\"x\":\"" + std::string(kMaxMessageBytes + 10, 'x') + "\"}\n");
    s.Send(Req("1", "ping"));
  });
  // The overlong line gets a parse error with id null, and the ping reply after it shows that
  // reading resumed at the next line.
  EXPECT_EQ(s.Next(), Err("null", kParseError, json::Quote(kParseErrorText)));
  EXPECT_EQ(s.Next(), Ok("1", "{}"));
  writer.join();
  EXPECT_TRUE(s.Finish().ok());
}

TEST_F(McpTest, PeerCancelsACall) {
  Session s(server_);
  auto started = started_.get_future();
  s.Send(Req("\"w\"", "tools/call", R"({"name":"wait"})"));
  // Waiting for started_ ensures the wait tool is running before anything else is sent.
  started.wait();
  // Other requests are answered while the call is running.
  s.Send(Req("1", "ping"));
  EXPECT_EQ(s.Next(), Ok("1", "{}"));
  // requestId is the text w, the same id as the "w" call.
  s.Send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"
      "\n");
  // This ping's reply comes next, so the cancelled call wrote nothing in between; Finish checks
  // nothing followed.
  s.Send(Req("2", "ping"));
  EXPECT_EQ(s.Next(), Ok("2", "{}"));
  // The cancelled call ends without a reply.
  EXPECT_TRUE(s.Finish().ok());
}

TEST_F(McpTest, StopSignalCancelsCallsAndEndsTheSession) {
  Session s(server_);
  auto started = started_.get_future();
  s.Send(Req("1", "tools/call", R"({"name":"wait"})"));
  started.wait();
  // Run must return ok on the Cancel alone, ending the running wait call without the input
  // closing.
  s.cancel().Fire();  // the input stays open
  EXPECT_TRUE(s.run().get().ok());
}

TEST_F(McpTest, InputEndWaitsForCallsInProgress) {
  std::promise<void> release;
  // A shared_future can be copied into the handler lambda; a plain future is move-only.
  std::shared_future<void> released = release.get_future().share();
  server_.AddTool(
      Tool{"slow", "Slow.", "{}", [released](Cancel&, std::string_view) {
             released.wait();
             return ToolResult{"done", false};
           }});
  Session s(server_);
  s.Send(Req("1", "tools/call", R"({"name":"slow"})"));
  s.Close();
  // With the input closed but the call running, Run is still busy after 50 ms; once released, the
  // call's reply is written and Run returns ok.
  EXPECT_EQ(s.run().wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(s.Next(),
            Ok("1", R"({"content":[{"type":"text","text":"done"}]})"));
  EXPECT_TRUE(s.run().get().ok());
}

TEST_F(SlowHubTest, ReaderKeepsAnsweringWhileEveryWorkerHangs) {
  Session s(server_);
  // With C = kMaxConcurrentCalls, ids 1..C fill every worker; the ping shows the reader still
  // answers while they all block.
  for (int n = 1; n <= int{kMaxConcurrentCalls}; ++n) s.Send(Hang(n));
  AwaitStarted(kMaxConcurrentCalls);
  s.Send(Req("\"p1\"", "ping"));
  EXPECT_EQ(s.Next(), Ok("\"p1\"", "{}"));

  // Further calls wait; the one past the bound is refused at once.
  const int last_queued = kMaxConcurrentCalls + kMaxQueuedCalls;
  // With Q = kMaxQueuedCalls, ids C+1..C+Q queue and C+Q+1 is one too many.
  for (int n = kMaxConcurrentCalls + 1; n <= last_queued + 1; ++n) {
    s.Send(Hang(n));
  }
  // The busy refusal is the first reply out, since every other call is still blocked.
  EXPECT_EQ(s.Next(), Err(std::to_string(last_queued + 1), kCallsBusy,
                          json::Quote(kCallsBusyText)));
  s.Send(Req("\"p2\"", "ping"));
  EXPECT_EQ(s.Next(), Ok("\"p2\"", "{}"));
  // Queued calls have not started while the workers stay blocked.
  EXPECT_EQ(started_calls().size(), kMaxConcurrentCalls);

  // Every accepted call is answered once the hub answers.
  Release();
  // Released calls finish in any order, so the replies are compared as sets: all C+Q accepted ids.
  std::set<std::string> replies;
  for (int i = 0; i < last_queued; ++i) replies.insert(s.Next());
  std::set<std::string> want;
  for (int n = 1; n <= last_queued; ++n) want.insert(Hung(n));
  EXPECT_EQ(replies, want);
  EXPECT_TRUE(s.Finish().ok());
}

TEST_F(SlowHubTest, CancelledCallsGetNoReply) {
  Session s(server_);
  for (int n = 1; n <= int{kMaxConcurrentCalls} + 2; ++n) s.Send(Hang(n));
  AwaitStarted(kMaxConcurrentCalls);
  auto cancel = [&](int n) {
    s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
           R"("params":{"requestId":)" +
           std::to_string(n) +
           R"(,"reason":"user"}})"
           "\n");
  };
  // A queued call is never started; a running one is stopped and its
  // worker takes the next queued call.
  cancel(kMaxConcurrentCalls + 1);
  cancel(1);
  // Cancelling running call 1 frees its worker, which skips the cancelled C+1 and starts C+2, so
  // started_calls ends with C+2's arguments.
  AwaitStarted(kMaxConcurrentCalls + 1);
  EXPECT_EQ(started_calls().back(),
            "{\"n\":" + std::to_string(kMaxConcurrentCalls + 2) + "}");
  // Unknown and malformed cancellations are ignored.
  cancel(999);
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})"
         "\n");
  s.Send(Req("\"p\"", "ping"));
  EXPECT_EQ(s.Next(), Ok("\"p\"", "{}"));

  Release();
  std::set<std::string> replies;
  // C replies are due: ids 2..C+2 except C+1, that is the C-1 calls still running plus C+2; call 1
  // and C+1 get none.
  for (int i = 0; i < int{kMaxConcurrentCalls}; ++i) replies.insert(s.Next());
  std::set<std::string> want;
  for (int n = 2; n <= int{kMaxConcurrentCalls} + 2; ++n) {
    if (n != int{kMaxConcurrentCalls} + 1) want.insert(Hung(n));
  }
  EXPECT_EQ(replies, want);
  EXPECT_TRUE(s.Finish().ok());
  // C+1 calls ever started: the first C, then C+2.
  EXPECT_EQ(started_calls().size(), kMaxConcurrentCalls + 1);
}

TEST_F(SlowHubTest, StopSignalDropsQueuedCalls) {
  Session s(server_);
  for (int n = 1; n <= int{kMaxConcurrentCalls} + 5; ++n) s.Send(Hang(n));
  AwaitStarted(kMaxConcurrentCalls);
  s.Send(Req("1", "ping"));
  EXPECT_EQ(s.Next(), Ok("1", "{}"));
  // The stop signal fires with the input open while C calls run and five wait in the queue.
  s.cancel().Fire();
  EXPECT_TRUE(s.run().get().ok());
  // The running calls were cancelled and answered; the queued ones never ran.
  EXPECT_EQ(started_calls().size(), kMaxConcurrentCalls);
}

// The bridge of a Client: each tool forwards to the hub method of its name.
TEST(ServerTest, ToolsForwardToTheHub) {
  ::vantorel::testing::TempDir dir;
  // A 48-character token with mode 0600, set after writing; New must succeed on it, as asserted
  // below.
  std::string token_file = dir / "token";
  std::ofstream(token_file) << std::string(48, 'c') << "\n";
  chmod(token_file.c_str(), 0600);

  // The fake hub answers every request with this body, which tool results carry as is, trailing
  // line feed included.
  const std::string envelope = "{\"data\":[],\"revision\":\"2:5\"}\n";
  testing::FakeHub hub(testing::FakeHub::Reply("200 OK", envelope));
  Result<Client> client = New(hub.endpoint(), token_file);
  ASSERT_TRUE(client.ok()) << client.message();
  McpServer server = Server(*client);
  EXPECT_EQ(server.name(), "vantorel");
  EXPECT_EQ(server.version(), "0.1.0-preview");
  std::vector<std::string> names;
  // Each tool is marked read-only, non-destructive, idempotent and not open-world, and its
  // annotation title equals its title.
  for (const Tool& t : server.tools()) {
    names.push_back(t.name);
    ASSERT_TRUE(t.annotations.has_value()) << t.name;
    EXPECT_FALSE(t.title.empty()) << t.name;
    EXPECT_EQ(t.annotations->title, t.title) << t.name;
    EXPECT_EQ(
        std::vector<bool>(
            {t.annotations->read_only_hint, t.annotations->destructive_hint,
             t.annotations->idempotent_hint, t.annotations->open_world_hint}),
        std::vector<bool>({true, false, true, false}))
        << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"context_get", "evidence_read",
                                             "recall", "sessions_list"}));

  Session s(server);
  // Arguments go to the hub as their raw text, spacing and unexpected keys kept; the recall call
  // without arguments sends {}.
  s.Send(Req("1", "tools/call",
             R"({"name":"sessions_list","arguments":{"unexpected" : true}})"));
  EXPECT_EQ(
      s.Next(),
      Ok("1",
         R"({"content":[{"type":"text","text":"{\"data\":[],\"revision\":\"2:5\"}\n"}]})"));
  s.Send(Req("2", "tools/call", R"({"name":"recall"})"));
  EXPECT_EQ(
      s.Next(),
      Ok("2",
         R"({"content":[{"type":"text","text":"{\"data\":[],\"revision\":\"2:5\"}\n"}]})"));
  EXPECT_TRUE(s.Finish().ok());

  std::vector<std::string> requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind at position 0 tests a prefix: the request line starts with POST and /v1/ plus the tool
  // name.
  EXPECT_EQ(requests[0].rfind("POST /v1/sessions_list ", 0), 0u);
  const std::string sent = R"({"unexpected" : true})";
  // The body follows the blank line that ends the headers, four bytes back from its start.
  EXPECT_EQ(requests[0].substr(requests[0].size() - sent.size() - 4),
            "\r\n\r\n" + sent);
  EXPECT_EQ(requests[1].rfind("POST /v1/recall ", 0), 0u);
  EXPECT_EQ(requests[1].substr(requests[1].size() - 6), "\r\n\r\n{}");
}

TEST(ServerTest, HubFailuresBecomeErrorResults) {
  ::vantorel::testing::TempDir dir;
  std::string token_file = dir / "token";
  std::ofstream(token_file) << std::string(48, 'c');
  chmod(token_file.c_str(), 0600);

  // A 401 answer becomes a tool result with isError whose text is the error value, not a JSON-RPC
  // error.
  testing::FakeHub hub(testing::FakeHub::Reply(
      "401 Unauthorized", "{\"error\":\"UNAUTHORIZED\"}\n"));
  Result<Client> client = New(hub.endpoint(), token_file);
  ASSERT_TRUE(client.ok()) << client.message();
  McpServer server = Server(*client);
  Session s(server);
  s.Send(Req("1", "tools/call",
             R"({"name":"context_get","arguments":{"query":"x"}})"));
  EXPECT_EQ(
      s.Next(),
      Ok("1",
         R"({"content":[{"type":"text","text":"UNAUTHORIZED"}],"isError":true})"));
  EXPECT_TRUE(s.Finish().ok());
}

}  // namespace
}  // namespace vantorel::client
