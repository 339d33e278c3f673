#ifndef VANTOREL_CLIENT_MCP_H_
#define VANTOREL_CLIENT_MCP_H_

// A Model Context Protocol server over the stdio transport: newline-delimited
// JSON-RPC 2.0 messages, one per line, on a pair of descriptors. It answers
// initialize (with protocol-version negotiation), ping, tools/list,
// tools/call and logging/setLevel, and accepts the initialized and cancelled
// notifications. Only tools are offered (with the logging capability).
//
// `Server` builds the tool bridge of a Client on it: a tool for each method
// of the protocol's table that has one, each a thin proxy for the hub method
// of the same name.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/catalogue.h"
#include "client/client.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::client {

// The outcome of one tool call: one text content item, flagged as an error
// when `is_error`.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// A tool's handler: the call's cancellation signal and the raw JSON text of
// the call's arguments ("{}" when absent). Runs on its own thread; several
// calls may run at once.
using ToolHandler =
    std::function<ToolResult(Cancel& cancel, std::string_view arguments)>;

// What a tool tells clients about its effects, so that they can decide, for
// example, whether to ask their user before calling it. The defaults are
// those a client assumes for a tool that says nothing.
struct ToolAnnotations {
  std::string title;  // left out when empty
  bool read_only_hint = false;
  bool destructive_hint = true;
  bool idempotent_hint = false;
  bool open_world_hint = true;
};

struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON object, as text
  ToolHandler handler;
  std::string title = {};  // for people; left out of the listing when empty
  std::optional<ToolAnnotations> annotations = {};  // left out when absent
};

class McpServer {
 public:
  McpServer(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  // Adds a tool; names must be unique. tools/list lists them by name.
  void AddTool(Tool tool);

  // Serves the session: reads messages from `in_fd` and writes replies to
  // `out_fd`, nothing else. Never stops reading for a tool call: calls beyond
  // kMaxConcurrentCalls wait in a queue of kMaxQueuedCalls, further ones are
  // refused. Ends when the input ends (after the calls in progress and those
  // queued finish) or when `cancel` fires (in-progress calls are cancelled
  // and awaited, queued ones dropped). Errors: a failed read of `in_fd` or
  // write of `out_fd`.
  Status Run(Cancel& cancel, int in_fd, int out_fd) const;

  const std::vector<Tool>& tools() const { return tools_; }
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

 private:
  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;  // ascending by name
};

// The MCP server of `client`: name kServerName, version kServerVersion, and
// the tools of protocol::kMethods (today "recall", "context_get",
// "evidence_read" and "sessions_list"), each with the title, description,
// input schema and hints of its row (the annotations repeat the title).
// Each call forwards its raw arguments unchanged to Client::Call with the
// tool's name as the method; the reply is the text of the result, an error's
// text is the text of an error result. `client` must outlive the server.
McpServer Server(const Client& client);

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_MCP_H_
