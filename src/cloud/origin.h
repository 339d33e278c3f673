#ifndef VANTOREL_CLOUD_ORIGIN_H_
#define VANTOREL_CLOUD_ORIGIN_H_

// The web application origin that the operator names: checked once at
// pairing and again whenever the relay starts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace vantorel::cloud {

// Success when `origin` is a URL with the scheme https (any letter case), a
// non-empty host, optionally a port, and nothing else: no user information,
// no path (not even "/"), no "?", no "#" and no opaque part. Otherwise, and
// when it does not parse at all, kOriginRefused.
Status ValidateOrigin(std::string_view origin);

// Where an accepted origin is reached.
struct OriginAddress {
  // The host name, or an IP address without brackets, that is resolved and
  // that the server's certificate must carry.
  std::string host;
  bool ip_literal = false;
  // The port to connect to; empty when the origin names one that no
  // connection can use (0, or over 65535).
  std::optional<uint16_t> port;
  // Host and port as written in the origin, for the "Host" header.
  std::string authority;
};

// The address of `origin`; kOriginRefused unless ValidateOrigin accepts it.
Result<OriginAddress> AddressOf(std::string_view origin);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_ORIGIN_H_
