#include "client/mcp.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/catalogue.h"
#include "common/files.h"
#include "common/json.h"
#include "common/unicode.h"
#include "protocol/methods.h"

namespace vantorel::client {
namespace {

// The members of a JSON-RPC message, each kept as its raw text (empty when
// absent) so that a mistyped member never hides the others.
struct Message {
  json::Raw jsonrpc;
  json::Raw id;
  json::Raw method;
  json::Raw params;
  json::Raw result;
  json::Raw error;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("jsonrpc", self.jsonrpc);
    v("id", self.id);
    v("method", self.method);
    v("params", self.params);
    v("result", self.result);
    v("error", self.error);
  }
};

struct InitializeParams {
  json::Raw protocol_version;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("protocolVersion", self.protocol_version);
  }
};

struct CallParams {
  json::Raw name;
  json::Raw arguments;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("arguments", self.arguments);
  }
};

struct CancelledParams {
  json::Raw request_id;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("requestId", self.request_id);
  }
};

struct LevelParams {
  json::Raw level;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("level", self.level);
  }
};

// Replies. An empty id is written as null (a request whose id could not be
// read).
struct ResultReply {
  std::string jsonrpc = kJsonRpcVersion;
  json::Raw id;
  json::Raw result;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("jsonrpc", self.jsonrpc);
    v("id", self.id);
    v("result", self.result);
  }
};

struct RpcError {
  int code = 0;
  std::string message;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("code", self.code);
    v("message", self.message);
  }
};

struct ErrorReply {
  std::string jsonrpc = kJsonRpcVersion;
  json::Raw id;
  RpcError error;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("jsonrpc", self.jsonrpc);
    v("id", self.id);
    v("error", self.error);
  }
};

// The result of ping and logging/setLevel, and the logging capability.
struct EmptyObject {
  template <class Self, class V>
  static void Fields(Self&, V&) {}
};

struct ToolsCapability {
  bool list_changed = true;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("listChanged", self.list_changed);
  }
};

struct Capabilities {
  EmptyObject logging;
  ToolsCapability tools;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("logging", self.logging);
    v("tools", self.tools);
  }
};

struct Implementation {
  std::string name;
  std::string version;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("name", self.name);
    v("version", self.version);
  }
};

struct InitializeResult {
  std::string protocol_version;
  Capabilities capabilities;
  Implementation server_info;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("protocolVersion", self.protocol_version);
    v("capabilities", self.capabilities);
    v("serverInfo", self.server_info);
  }
};

// One entry of tools/list: a Tool without its handler.
struct AnnotationsEntry {
  const ToolAnnotations* annotations;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    const ToolAnnotations& a = *self.annotations;
    v("title", a.title, json::kOmitEmpty);
    v("readOnlyHint", a.read_only_hint);
    v("destructiveHint", a.destructive_hint);
    v("idempotentHint", a.idempotent_hint);
    v("openWorldHint", a.open_world_hint);
  }
};

struct ToolEntry {
  const Tool* tool;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    const Tool& t = *self.tool;
    v("name", t.name);
    v("title", t.title, json::kOmitEmpty);
    v("description", t.description);
    v("inputSchema", json::Raw{t.input_schema});
    if (t.annotations) v("annotations", AnnotationsEntry{&*t.annotations});
  }
};

struct ToolsListResult {
  std::vector<ToolEntry> tools;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("tools", self.tools);
  }
};

struct TextContent {
  std::string type = kTextContent;
  std::string text;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("type", self.type);
    v("text", self.text);
  }
};

struct CallToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("content", self.content);
    v("isError", self.is_error, json::kOmitEmpty);
  }
};

// The text of a JSON string value; false for absent or any other value.
bool Text(const json::Raw& raw, std::string& out) {
  if (raw.text.empty() || raw.text.front() != '"') return false;
  return json::Unmarshal(raw.text, out).ok();
}

// Decodes an object-valued params member; false when absent, null or not an
// object.
template <class T>
bool Params(const json::Raw& raw, T& out) {
  if (raw.text.empty() || raw.text.front() != '{') return false;
  return json::Unmarshal(raw.text, out, json::Mode::kLenient).ok();
}

// A request id is a string or a number; its raw text is echoed back.
bool ValidId(const json::Raw& id) {
  if (id.text.empty()) return false;
  char c = id.text.front();
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

std::string Reply(std::string_view id, json::Raw result) {
  return json::Encode(ResultReply{.id = json::Raw{std::string(id)},
                                  .result = std::move(result)});
}

template <class T>
std::string Reply(std::string_view id, const T& result) {
  return Reply(id, json::Raw{json::Encode(result)});
}

// A method's result as the JSON text of `record`.
template <class T>
json::Raw ResultText(const T& record) {
  return json::Raw{json::Encode(record)};
}

std::string Failure(std::string_view id, int code, std::string message) {
  return json::Encode(ErrorReply{
      .id = json::Raw{std::string(id)},
      .error = RpcError{.code = code, .message = std::move(message)}});
}

CallToolResult EncodeToolResult(ToolResult result) {
  return CallToolResult{
      .content = {TextContent{.text = std::move(result.text)}},
      .is_error = result.is_error};
}

// One stdio session: dispatches message lines, runs tool calls on a pool of
// at most kMaxConcurrentCalls worker threads, and writes every reply whole
// under one lock. The reader never waits for a call: a call that finds every
// worker busy waits in a queue of at most kMaxQueuedCalls, and one that finds
// the queue full is refused at once.
class Session {
 public:
  Session(const McpServer& server, Cancel& cancel, int out_fd)
      : server_(server), cancel_(cancel), out_fd_(out_fd) {}
  ~Session() { Finish(false); }

  // Answers one message line; never throws.
  void Handle(std::string_view line);
  // Answers a line that cannot be read as JSON.
  void Refuse() { Send(Failure("", kParseError, kParseErrorText)); }
  // Waits for the calls in progress and those queued, first cancelling them
  // when `cancel`; then ends the workers.
  void Finish(bool cancel);
  // The first write failure, if any.
  Status Written() {
    std::lock_guard<std::mutex> lock(out_mu_);
    return write_status_;
  }

 private:
  struct Call {
    std::string id;  // the request id's raw text
    const Tool* tool;
    std::string arguments;
    Cancel cancel;
    bool dropped = false;  // the peer cancelled it: no reply; calls_mu_
  };

  // A request as its method sees it: the id's raw text (a string or a
  // number) and the params member (empty when absent).
  struct Request {
    const std::string& id;
    const json::Raw& params;
  };
  // A method's answer: the result's JSON text or an error, or nothing yet
  // when the reply is sent later (an accepted tool call).
  using Answer = std::variant<std::monostate, json::Raw, RpcError>;
  // A row of the method table.
  struct Method {
    std::string_view name;
    Answer (Session::*run)(const Request& request);
  };
  // The only place where MCP request methods are bound to their functions.
  static const Method kMethods[];

  Answer Initialize(const Request& request);
  Answer Ping(const Request& request);
  Answer ListTools(const Request& request);
  Answer CallTool(const Request& request);
  Answer SetLevel(const Request& request);

  // Handle's work. `reply_to` is the raw id text that an internal error
  // reply would carry, "" for null, or nothing when none may be sent.
  void HandleLine(std::string_view line, std::optional<std::string>& reply_to);
  void Send(std::string message);
  void Dispatch(std::string_view method, const json::Raw& id,
                const json::Raw& params);
  // Acts on notifications/cancelled; every other notification is ignored.
  void Cancelled(const json::Raw& params);
  // Queues a call of `tool`; an error when the queue is full.
  Answer StartCall(const Tool& tool, const std::string& id,
                   json::Raw arguments);
  // Runs queued calls until the session finishes and the queue is empty.
  void Work();
  // Cancels every call: running ones are told to stop, queued ones are
  // never started. calls_mu_ held.
  void CancelAll();

  const McpServer& server_;
  Cancel& cancel_;
  int out_fd_;

  std::mutex out_mu_;
  Status write_status_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;  // the queue or `running_` changed
  std::deque<std::shared_ptr<Call>> queue_;
  std::vector<std::shared_ptr<Call>> running_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;         // workers waiting for a call
  bool finishing_ = false;  // no more calls will be queued
};

const Session::Method Session::kMethods[] = {
    {"initialize", &Session::Initialize},
    {"ping", &Session::Ping},
    {"tools/list", &Session::ListTools},
    {"tools/call", &Session::CallTool},
    {"logging/setLevel", &Session::SetLevel},
};

void Session::Send(std::string message) {
  message.push_back('\n');
  std::lock_guard<std::mutex> lock(out_mu_);
  if (!write_status_.ok()) return;
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t n = write(out_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_status_ = files::PosixError("write", "mcp output", errno);
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Session::Handle(std::string_view line) {
  // No exception ends the session: one that escapes the handling of a line
  // becomes the internal error reply of its request (with a null id while
  // the id is not yet known; none for a notification or a response), and
  // the next line is read as usual.
  std::optional<std::string> reply_to = "";
  try {
    HandleLine(line, reply_to);
  } catch (...) {
    if (!reply_to) return;
    try {
      Send(Failure(*reply_to, kInternalError, kInternalErrorText));
    } catch (...) {
      // Nothing more can be said about this line.
    }
  }
}

void Session::HandleLine(std::string_view line,
                         std::optional<std::string>& reply_to) {
  if (unicode::TrimSpace(line).empty()) return;
  if (!json::Valid(line)) {
    Refuse();
    return;
  }
  Message msg;
  if (!json::Unmarshal(line, msg, json::Mode::kLenient).ok()) {
    Send(Failure("", kInvalidRequest, kInvalidRequestText));
    return;
  }
  std::string_view id = ValidId(msg.id) ? std::string_view(msg.id.text) : "";
  if (msg.id.empty()) {
    reply_to.reset();  // a notification, or a response to be ignored
  } else {
    reply_to = std::string(id);
  }
  std::string version;
  if (!Text(msg.jsonrpc, version) || version != kJsonRpcVersion) {
    Send(Failure(id, kInvalidRequest, kInvalidRequestText));
    return;
  }
  if (msg.method.empty()) {
    // A response to a request of ours; this server sends none, so any such
    // message is ignored. Anything else is malformed.
    if (!msg.result.empty() || !msg.error.empty()) return;
    Send(Failure(id, kInvalidRequest, kInvalidRequestText));
    return;
  }
  std::string method;
  if (!Text(msg.method, method) || (!msg.id.empty() && id.empty())) {
    Send(Failure(id, kInvalidRequest, kInvalidRequestText));
    return;
  }
  if (!msg.id.empty()) {
    Dispatch(method, msg.id, msg.params);
  } else if (method == kCancelledNotification) {
    Cancelled(msg.params);
  }
}

void Session::Dispatch(std::string_view method, const json::Raw& id,
                       const json::Raw& params) {
  auto row = std::find_if(std::begin(kMethods), std::end(kMethods),
                          [&](const Method& m) { return m.name == method; });
  Answer answer = RpcError{kMethodNotFound, kMethodNotFoundText};
  if (row != std::end(kMethods)) {
    answer = (this->*row->run)(Request{id.text, params});
  }
  if (auto* result = std::get_if<json::Raw>(&answer)) {
    Send(Reply(id.text, std::move(*result)));
  } else if (auto* error = std::get_if<RpcError>(&answer)) {
    Send(Failure(id.text, error->code, std::move(error->message)));
  }
}

void Session::Cancelled(const json::Raw& raw_params) {
  CancelledParams p;
  if (!Params(raw_params, p) || !ValidId(p.request_id)) return;
  // A cancelled call gets no reply: a queued one is never started, a running
  // one is told to stop (its hub request is abandoned) and its result is
  // dropped. An unknown or finished request is ignored.
  std::lock_guard<std::mutex> lock(calls_mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if ((*it)->id == p.request_id.text) {
      queue_.erase(it);
      calls_cv_.notify_all();
      return;
    }
  }
  for (auto& call : running_) {
    if (call->id == p.request_id.text) {
      call->dropped = true;
      call->cancel.Fire();
    }
  }
}

Session::Answer Session::Initialize(const Request& request) {
  InitializeParams p;
  if (!Params(request.params, p)) {
    return RpcError{kInvalidParams, kInvalidParamsText};
  }
  std::string asked;
  std::string version = std::end(kProtocolVersions)[-1];
  if (Text(p.protocol_version, asked) &&
      std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                asked) != std::end(kProtocolVersions)) {
    version = asked;
  }
  return ResultText(InitializeResult{
      .protocol_version = std::move(version),
      .capabilities = {},
      .server_info = {.name = server_.name(), .version = server_.version()}});
}

Session::Answer Session::Ping(const Request&) {
  return ResultText(EmptyObject{});
}

Session::Answer Session::ListTools(const Request&) {
  ToolsListResult list;
  for (const Tool& tool : server_.tools()) list.tools.push_back({&tool});
  return ResultText(list);
}

Session::Answer Session::CallTool(const Request& request) {
  CallParams p;
  std::string name;
  if (!Params(request.params, p) || !Text(p.name, name)) {
    return RpcError{kInvalidParams, kInvalidParamsText};
  }
  const auto& tools = server_.tools();
  auto tool = std::find_if(tools.begin(), tools.end(),
                           [&](const Tool& t) { return t.name == name; });
  if (tool == tools.end()) {
    return RpcError{kInvalidParams, kUnknownTool + json::QuoteForMessage(name)};
  }
  return StartCall(*tool, request.id, std::move(p.arguments));
}

Session::Answer Session::SetLevel(const Request& request) {
  LevelParams p;
  std::string level;
  if (!Params(request.params, p) || !Text(p.level, level) ||
      std::find(std::begin(kLogLevels), std::end(kLogLevels), level) ==
          std::end(kLogLevels)) {
    return RpcError{kInvalidParams, kInvalidParamsText};
  }
  // The server writes no log messages, so every level is already honoured.
  return ResultText(EmptyObject{});
}

Session::Answer Session::StartCall(const Tool& tool, const std::string& id,
                                   json::Raw arguments) {
  std::lock_guard<std::mutex> lock(calls_mu_);
  if (cancel_.fired()) return {};  // stopping: nothing new starts
  // Every idle worker is already spoken for by a queued call: start another
  // while there may be more, else the call waits, within the bound.
  if (idle_ <= queue_.size()) {
    if (workers_.size() < kMaxConcurrentCalls) {
      workers_.emplace_back([this] { Work(); });
      ++idle_;
    } else if (queue_.size() - idle_ >= kMaxQueuedCalls) {
      return RpcError{kCallsBusy, kCallsBusyText};
    }
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  call->tool = &tool;
  call->arguments = arguments.empty() ? "{}" : std::move(arguments.text);
  queue_.push_back(std::move(call));
  calls_cv_.notify_all();
  return {};
}

void Session::Work() {
  std::unique_lock<std::mutex> lock(calls_mu_);
  for (;;) {
    calls_cv_.wait(lock, [this] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) return;
    std::shared_ptr<Call> call = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    running_.push_back(call);
    lock.unlock();

    std::string reply;
    try {
      reply = Reply(call->id, EncodeToolResult(call->tool->handler(
                                  call->cancel, call->arguments)));
    } catch (...) {
      reply = Failure(call->id, kInternalError, kInternalErrorText);
    }

    lock.lock();
    running_.erase(std::find(running_.begin(), running_.end(), call));
    ++idle_;
    calls_cv_.notify_all();
    if (!call->dropped) {
      // Once out of `running_` the call can no longer be cancelled, so the
      // reply is sent whatever arrives meanwhile.
      lock.unlock();
      Send(std::move(reply));
      lock.lock();
    }
  }
}

void Session::CancelAll() {
  queue_.clear();
  for (auto& call : running_) call->cancel.Fire();
  calls_cv_.notify_all();
}

void Session::Finish(bool cancel) {
  std::unique_lock<std::mutex> lock(calls_mu_);
  if (cancel) CancelAll();
  // After the input has ended the calls, queued ones included, still run to
  // completion, unless the stop signal arrives meanwhile.
  finishing_ = true;
  calls_cv_.notify_all();
  while (!queue_.empty() || !running_.empty()) {
    if (cancel_.fired()) CancelAll();
    calls_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  std::vector<std::thread> workers = std::move(workers_);
  workers_.clear();
  lock.unlock();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

void McpServer::AddTool(Tool tool) {
  auto at = std::lower_bound(
      tools_.begin(), tools_.end(), tool.name,
      [](const Tool& t, const std::string& name) { return t.name < name; });
  tools_.insert(at, std::move(tool));
}

Status McpServer::Run(Cancel& cancel, int in_fd, int out_fd) const {
  Session session(*this, cancel, out_fd);
  std::string pending;
  bool discarding = false;  // inside an over-long line
  char buf[65536];
  Status status;
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = files::PosixError("poll", "mcp input", errno);
      break;
    }
    if (cancel.fired()) break;
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      status = files::PosixError("read", "mcp input", errno);
      break;
    }
    if (n == 0) {
      if (!discarding) session.Handle(pending);  // a last unterminated line
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!discarding && pending.size() + piece.size() > kMaxMessageBytes) {
        // The message could never be accepted; say so once and skip the
        // rest of its line.
        pending.clear();
        discarding = true;
        session.Refuse();
      }
      if (!discarding) pending.append(piece);
      if (nl == std::string_view::npos) break;
      if (!discarding) session.Handle(pending);
      pending.clear();
      discarding = false;
      chunk.remove_prefix(nl + 1);
    }
    if (!session.Written().ok()) break;
  }
  session.Finish(cancel.fired());
  RETURN_IF_ERROR(status);
  return session.Written();
}

McpServer Server(const Client& client) {
  McpServer server(kServerName, kServerVersion);
  for (const protocol::Method& row : protocol::kMethods) {
    if (row.tool == nullptr) continue;
    const protocol::Tool& tool = *row.tool;
    std::string method(row.name);
    ToolAnnotations hints{.title = std::string(tool.title),
                          .read_only_hint = tool.read_only,
                          .destructive_hint = tool.destructive,
                          .idempotent_hint = tool.idempotent,
                          .open_world_hint = tool.open_world};
    server.AddTool(Tool{
        .name = method,
        .description = std::string(tool.description),
        .input_schema = tool.input_schema(),
        .handler =
            [&client, method](Cancel& cancel, std::string_view arguments) {
              Result<std::string> r = client.Call(cancel, method, arguments);
              if (!r.ok()) return ToolResult{r.message(), true};
              return ToolResult{std::move(r).value(), false};
            },
        .title = std::string(tool.title),
        .annotations = std::move(hints)});
  }
  return server;
}

}  // namespace vantorel::client
