#ifndef VANTOREL_HUB_API_HANDLER_H_
#define VANTOREL_HUB_API_HANDLER_H_

// The hub's HTTP handler as a plain function from a request to a reply, so
// that admission, the body limit, token extraction and the reply envelope can
// be exercised without sockets. The server (server.h) only moves bytes and
// enforces deadlines.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "hub/api/catalogue.h"
#include "hub/store/store.h"
#include "protocol/records.h"

namespace vantorel::hub::api {

// The reply envelope, written compact and followed by one line feed; `data`
// is absent when empty.
using Response = protocol::Envelope<json::Raw>;

// The parts of a request the handler looks at.
struct Request {
  std::string_view method;         // the HTTP method, e.g. "POST"
  std::string_view path;           // percent-decoded, without the query
  std::string_view origin;         // OriginOf the "Origin" values
  std::string_view authorization;  // first "Authorization" value, or empty
  // The whole body, or nullopt when it could not be read (too long, the
  // client gone, the read deadline passed).
  std::optional<std::string_view> body;
};

struct Reply {
  unsigned status = 200;
  // Header fields of the reply; the same two on every reply.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::string body;  // ends with a line feed
};

// The HTTP status for an error text: 401 when it contains "UNAUTHORIZED",
// 404 when it is exactly "UNAVAILABLE", 409 when exactly
// "REVISION_CONFLICT", else 400.
unsigned StatusFor(std::string_view error);

// Whether a request is admitted at all: method exactly "POST", path under
// "/v1/" and an absent or empty Origin, tested in that order. A request that
// is not admitted is answered 403 without reading anything more.
bool Admitted(std::string_view method, std::string_view path,
              std::string_view origin);

// The Origin a request is judged by: the first non-empty value among all of
// its "Origin" header fields, so that an empty field cannot hide another;
// empty when there is none.
std::string_view OriginOf(const std::vector<std::string_view>& values);

// The bearer token: the Authorization value with a leading "Bearer " (exact
// case, one space) removed; any other value is the token as it stands.
std::string_view BearerToken(std::string_view authorization);

// The path of a request target, percent-decoded and without the query.
// Accepts the origin form ("/v1/x?y") and the absolute form
// ("http://host/v1/x"); nullopt for a target that is neither or holds a bad
// escape (the server answers those 400 itself).
std::optional<std::string> DecodePath(std::string_view target);

// The fixed refusals, each with the two reply headers.
Reply Forbidden();  // 403 {"error":"FORBIDDEN"}
Reply TooLarge();   // 413 {"error":"REQUEST_TOO_LARGE"}

// Handles one request: admission, body, token, then with `store.mu()` held
// the dispatch, the revision read and the encoding of the envelope. Writes
// exactly one reply; the lock is released before returning. `admin_token`
// is the trimmed administrator credential, fixed for the server's life.
Reply Handle(store::Store& store, std::string_view admin_token,
             const Request& request);

}  // namespace vantorel::hub::api

#endif  // VANTOREL_HUB_API_HANDLER_H_
