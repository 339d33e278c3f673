// MCP message lines through the bridge's dispatcher. The server has the
// bridge's four tools (names, titles, descriptions, schemas and annotations
// as the real bridge builds them) with the hub call stubbed: a tool answers
// with the text of its arguments, as an error result when they are longer than
// 16 bytes. The input is the session's whole standard input.
//
// Checked: the session ends without error and every line it wrote is one
// JSON-RPC 2.0 object.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/mcp.h"
#include "common/cancel.h"
#include "common/json.h"

namespace vantorel::fuzz {
namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "mcp: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The bridge's tool table with stubbed handlers.
client::McpServer StubbedBridge() {
  char pattern[] = "/tmp/vantorel-fuzz-mcp-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp", pattern);
  const std::string dir = pattern;
  const std::string token_file = dir + "/token";
  int fd =
      open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string token(client::kTokenBytes, 'a');
  if (fd < 0 || write(fd, token.data(), token.size()) !=
                    static_cast<ssize_t>(token.size())) {
    Fail("token file", token_file);
  }
  close(fd);
  auto hub = client::New("http://127.0.0.1:1", token_file);
  std::filesystem::remove_all(dir);
  if (!hub.ok()) Fail("client", hub.message());

  client::McpServer bridge = client::Server(*hub);
  client::McpServer stubbed(bridge.name(), bridge.version());
  for (const client::Tool& tool : bridge.tools()) {
    client::Tool copy = tool;
    copy.handler = [](Cancel&, std::string_view arguments) {
      return client::ToolResult{std::string(arguments), arguments.size() > 16};
    };
    stubbed.AddTool(std::move(copy));
  }
  return stubbed;
}

int MemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create", name);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  if (lseek(fd, 0, SEEK_SET) != 0) Fail("lseek", "output");
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) Fail("read", "output");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace
}  // namespace vantorel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  static const client::McpServer server = fuzz::StubbedBridge();
  static Cancel never;  // the stop signal; the input's end ends each session

  int in = fuzz::MemoryFile("mcp-in");
  int out = fuzz::MemoryFile("mcp-out");
  if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) {
    fuzz::Fail("write", "input");
  }
  if (lseek(in, 0, SEEK_SET) != 0) fuzz::Fail("lseek", "input");
  Status status = server.Run(never, in, out);
  if (!status.ok()) fuzz::Fail("session", status.message());

  const std::string written = fuzz::ReadAll(out);
  close(in);
  close(out);
  std::string_view rest = written;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) fuzz::Fail("unterminated", rest);
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!json::Valid(line) || line.substr(0, 16) != R"({"jsonrpc":"2.0")") {
      fuzz::Fail("reply line", line);
    }
  }
  return 0;
}
