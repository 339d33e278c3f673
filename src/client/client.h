#ifndef VANTOREL_CLIENT_CLIENT_H_
#define VANTOREL_CLIENT_CLIENT_H_

// The hub client: the only way `request`, `mcp` and `relay` reach the hub.
// One loopback endpoint, one bearer credential read from a private file, one
// HTTP client of its own; each call is one POST to <endpoint>/v1/<method>.
// It never starts a hub, never tries another address and never retries.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/catalogue.h"
#include "client/listener.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::client {

// The HTTP client of a Client: no proxy, no redirects, one connection per
// call, and an overall limit covering connect, send, wait and the whole body.
struct HttpClient {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Where the owner of the hub's listening socket is looked up before the
  // credential is sent: empty asks the kernel (see CheckListenerOwner).
  std::vector<std::string> socket_tables = {};
};

class Client {
 public:
  // The endpoint exactly as given to New; the prefix of every request URL.
  const std::string& endpoint() const { return endpoint_; }
  // The trimmed credential, always kTokenBytes long.
  const std::string& token() const { return token_; }
  const HttpClient& http() const { return http_; }

  // One call of hub method `method` with `body` as the request body. Returns
  // the reply body byte for byte when the hub answers 200 with valid JSON.
  // Errors: kInvalidMethod (a "/", "?", "#" or "." in the name; nothing is
  // sent); the URL parser's error for an unusable URL; kHubUnavailable when
  // no reply arrives (no listener, time limit, a redirect, `cancel` fired);
  // kListenerNotOwned or kListenerUnknown when the socket that accepted the
  // connection is not known to belong to this process's user (nothing is
  // sent); the read error when the body cannot be read; kInvalidHubResponse for
  // a 200 that is not JSON; for any other status the "error" text of a JSON
  // object body (empty when absent), else "hub returned HTTP <status>".
  // Thread-safe: calls may run concurrently.
  Result<std::string> Call(Cancel& cancel, std::string_view method,
                           std::string_view body) const;

 private:
  friend Result<Client> New(std::string_view endpoint,
                            const std::string& token_file, HttpClient http);
  Client(std::string endpoint, std::string token, std::string port,
         HttpClient http)
      : endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        port_(std::move(port)),
        http_(http) {}

  std::string endpoint_;
  std::string token_;
  std::string port_;  // as written in the endpoint; empty means 80
  HttpClient http_;
};

// Makes a Client. Checks, stopping at the first failure: the endpoint parses
// as a URL (else the parser's error, unchanged); it is http (any case) on
// host 127.0.0.1 with no user information, path, query or fragment (else
// kEndpointRefused); the token file's own status (not following a link) is
// readable (else the OS error); it is a regular file with no group or other
// permission bits (else kTokenFileNotPrivate); it reads (else the OS error);
// its content trimmed of white space is kTokenBytes long (else
// kInvalidTokenFile).
Result<Client> New(std::string_view endpoint, const std::string& token_file,
                   HttpClient http = HttpClient());

}  // namespace vantorel::client

#endif  // VANTOREL_CLIENT_CLIENT_H_
