#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/catalogue.h"
#include "cmd/commands.h"
#include "common/files.h"
#include "common/unicode.h"
#include "hub/api/server.h"
#include "hub/index/recall_index.h"
#include "hub/store/store.h"

namespace vantorel::cmd {
namespace {

// Splits "host:port" the way the listen address is written: the last colon
// separates the port; a bracketed host may hold colons, a bare one may not.
bool SplitHostPort(std::string_view s, std::string_view& host,
                   std::string_view& port) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!s.empty() && s.front() == '[') {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return false;
  if (s.substr(k).find(']') != std::string_view::npos) return false;
  port = s.substr(colon + 1);
  return true;
}

// A port number, or a service name known to the system; empty means "any".
Result<std::uint16_t> ParsePort(std::string_view listen,
                                std::string_view port) {
  if (port.empty()) return std::uint16_t{0};
  bool numeric = port.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535) {
      return Error("listen tcp " + std::string(listen) + ": address " +
                   std::string(port) + ": invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  // Runs before any other thread of this command exists.
  const servent* entry = getservbyname(name.c_str(), "tcp");
  if (entry == nullptr) {
    return Error("listen tcp: lookup tcp/" + name + ": unknown port");
  }
  return static_cast<std::uint16_t>(
      ntohs(static_cast<uint16_t>(entry->s_port)));
}

// Everything after the store is open; the caller closes the store on every
// way out, after the server (and its threads) are gone.
Status ServeStore(hub::store::Store& store, const Flags& flags,
                  Cancel& cancel) {
  std::string_view host, port_text;
  if (!SplitHostPort(flags.listen, host, port_text) || host != kLoopback) {
    return Error(kListenNotLoopback);
  }
  ASSIGN_OR_RETURN(std::string credential, store.ReadAdminToken());
  std::string_view admin_token = unicode::TrimSpace(credential);
  if (admin_token.size() != kAdminTokenLength) {
    return Error(kInvalidAdminCredential);
  }
  ASSIGN_OR_RETURN(std::uint16_t port, ParsePort(flags.listen, port_text));
  ASSIGN_OR_RETURN(
      std::unique_ptr<hub::api::Server> server,
      hub::api::Server::Listen(host, port, store, std::string(admin_token)));
  server->Start();
  std::string ready = "vantorel ready at http://" + std::string(kLoopback) +
                      ":" + std::to_string(server->port()) + "\n";
  std::fwrite(ready.data(), 1, ready.size(), stderr);
  std::fflush(stderr);

  RETURN_IF_ERROR(server->Wait(cancel.fd()));
  return server->Shutdown(hub::api::kShutdownTimeout);
}

}  // namespace

Status Serve(const Flags& flags, Cancel& cancel) {
  if (flags.dir.empty()) return Error(kDirRequired);
  ASSIGN_OR_RETURN(std::unique_ptr<hub::store::Store> store,
                   hub::store::Store::Open(flags.dir, false));
  // The recall index reads its file or rebuilds on a thread of its own;
  // searches are exact meanwhile.
  if (auto attached = hub::index::RecallIndex::Attach(*store); !attached.ok()) {
    store->Close();
    return attached.status();
  }
  Status status = ServeStore(*store, flags, cancel);
  store->Close();
  return status;
}

}  // namespace vantorel::cmd
