#ifndef VANTOREL_CLIENT_CATALOGUE_H_
#define VANTOREL_CLIENT_CATALOGUE_H_

// Every fixed text and limit of client: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::client {

// client
inline constexpr char kEndpointRefused[] =
    "endpoint must be http://127.0.0.1:PORT";
inline constexpr char kTokenFileNotPrivate[] =
    "token file must be private (0600), regular, not symlink";
inline constexpr char kInvalidTokenFile[] = "invalid token file";
inline constexpr char kInvalidMethod[] = "invalid method";
inline constexpr char kHubUnavailable[] =
    "hub unavailable (no automatic start or remote fallback)";
inline constexpr char kInvalidHubResponse[] = "invalid hub response";
// The error of an exchange that ended in an exception, before its cause.
inline constexpr char kExchangeFailed[] = "hub exchange failed: ";
inline constexpr char kUnknownException[] = "unknown exception";
inline constexpr size_t kTokenBytes = 48;
// Bytes of a reply body that are read; the rest is ignored.
inline constexpr size_t kMaxReplyBytes = 2 * 1024 * 1024;
inline constexpr char kReplyTimedOut[] =
    "reading hub reply: time limit exceeded";
inline constexpr char kReplyCancelled[] = "reading hub reply: canceled";
// Followed by the status code in decimal.
inline constexpr char kHubReturned[] = "hub returned HTTP ";

// listener
// The kernel's socket diagnostics (netlink), asked first who listens on the
// hub's port, and how long an answer may take.
inline constexpr char kDiagnostics[] = "socket diagnostics";
inline constexpr long kDiagnosticsSeconds = 2;
// The kernel's tables of TCP sockets, read to find who listens on the hub's
// port before a credential is sent when the diagnostics cannot be asked.
inline constexpr const char* kSocketTables[] = {"/proc/net/tcp",
                                                "/proc/net/tcp6"};
// The tables are about 150 bytes per socket; this bounds the read.
inline constexpr size_t kMaxTableBytes = 64 << 20;
// Another user's process listens on the hub's port: the port, then
// kListenerNotOwnedEnd and that user's uid follow.
inline constexpr char kListenerNotOwned[] =
    "refusing to send the credential: the listener on 127.0.0.1:";
inline constexpr char kListenerNotOwnedEnd[] = " belongs to another user, uid ";
// The listener's owner cannot be found; the reason follows.
inline constexpr char kListenerUnknown[] =
    "refusing to send the credential: cannot tell who listens on the hub's "
    "port: ";
inline constexpr char kNoListener[] = "no listening socket found";
inline constexpr char kListenerTableNotRegular[] =
    "the kernel's socket table is not a regular file";

// mcp
// Protocol versions the MCP server speaks, oldest first; the last is offered
// when the client asks for one it does not know.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26",
                                                    "2025-06-18", "2025-11-25"};
inline constexpr char kServerName[] = "vantorel";
inline constexpr char kServerVersion[] = "0.1.0-preview";
inline constexpr char kJsonRpcVersion[] = "2.0";
// Tool calls that may run at once.
inline constexpr size_t kMaxConcurrentCalls = 16;
// Tool calls that may wait for one of those to finish; a call beyond them is
// refused with kCallsBusy.
inline constexpr size_t kMaxQueuedCalls = 64;
// The longest message line accepted; a longer one is a parse error.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// JSON-RPC error codes and their fixed messages.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr char kParseErrorText[] = "Parse error";
inline constexpr char kInvalidRequestText[] = "Invalid Request";
inline constexpr char kMethodNotFoundText[] = "Method not found";
inline constexpr char kInvalidParamsText[] = "Invalid params";
inline constexpr char kInternalErrorText[] = "Internal error";
// The error of a refused call (a server error of the implementation-defined
// range) and its message.
inline constexpr int kCallsBusy = -32000;
inline constexpr char kCallsBusyText[] =
    "too many tool calls in progress; retry when one has finished";
// Followed by the tool's name, quoted.
inline constexpr char kUnknownTool[] = "unknown tool ";
// The type of a tool result's one content item.
inline constexpr char kTextContent[] = "text";
// The one notification acted on; every other one is ignored.
inline constexpr char kCancelledNotification[] = "notifications/cancelled";
// The levels logging/setLevel accepts.
inline constexpr const char* kLogLevels[] = {"debug",   "info",     "notice",
                                             "warning", "error",    "critical",
                                             "alert",   "emergency"};

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_CATALOGUE_H_
