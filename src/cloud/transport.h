#ifndef VANTOREL_CLOUD_TRANSPORT_H_
#define VANTOREL_CLOUD_TRANSPORT_H_

// How this machine reaches the web application's origin, for the pairing
// exchange and for the device socket: TCP to the origin's host (no proxy is
// ever consulted), TLS verified against the system's default trust store
// (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR replace it, as for any OpenSSL
// program) with the host name or address checked, SNI for host names, an
// overall time limit, and no redirect ever followed.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "cloud/catalogue.h"
#include "cloud/origin.h"
#include "common/cancel.h"
#include "common/status.h"

namespace vantorel::cloud {

// The settings of every exchange with the origin.
struct Transport {
  // The whole pairing exchange; the device socket's opening handshake.
  std::chrono::milliseconds timeout = kTransportTimeout;
};

// What the origin answered to one request.
struct HttpsReply {
  unsigned status = 0;
  std::string body;  // at most the limit the caller gave
};

// POSTs `body` (Content-Type application/json, no credential header) to
// `path` at the origin and reads the reply's status and at most `max_body`
// bytes of its body, all within `transport.timeout`. Errors (any reply not
// obtained): connection or TLS failures, the time limit, `cancel` firing,
// and kRedirectRefused for a redirect, which is never followed. A body that
// cannot be read to its end gives the bytes read so far.
Result<HttpsReply> Post(Cancel& cancel, const Transport& transport,
                        const OriginAddress& address, std::string_view path,
                        std::string_view body, size_t max_body);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_TRANSPORT_H_
