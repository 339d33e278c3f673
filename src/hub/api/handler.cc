#include "hub/api/handler.h"

#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>
#include <exception>

#include "hub/api/catalogue.h"
#include "hub/api/dispatch.h"

namespace vantorel::hub::api {
namespace {

namespace urls = boost::urls;

Reply Fixed(unsigned status, std::string_view error) {
  Response envelope;
  envelope.error = std::string(error);
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"},
                   {"Cache-Control", "no-store"}};
  reply.body = json::Encode(envelope);
  reply.body.push_back('\n');
  return reply;
}

// Characters of a URI scheme after its first, which is a letter.
constexpr urls::grammar::lut_chars kSchemeChars =
    urls::grammar::lut_chars(urls::grammar::alnum_chars) + "+-.";

}  // namespace

unsigned StatusFor(std::string_view error) {
  if (error == store::kUnavailable) return 404;
  if (error == store::kRevisionConflict) return 409;
  if (error.find(store::kUnauthorized) != std::string_view::npos) return 401;
  return 400;
}

bool Admitted(std::string_view method, std::string_view path,
              std::string_view origin) {
  return method == "POST" && path.substr(0, kPrefix.size()) == kPrefix &&
         origin.empty();
}

std::string_view OriginOf(const std::vector<std::string_view>& values) {
  for (std::string_view value : values) {
    if (!value.empty()) return value;
  }
  return {};
}

std::string_view BearerToken(std::string_view authorization) {
  if (authorization.substr(0, kBearer.size()) == kBearer) {
    authorization.remove_prefix(kBearer.size());
  }
  return authorization;
}

std::optional<std::string> DecodePath(std::string_view target) {
  if (target == "*") return std::string(target);
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.empty()) return std::nullopt;
  if (raw.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    std::size_t colon = raw.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!urls::grammar::alpha_chars(raw.front()) ||
        urls::grammar::find_if_not(raw.data() + 1, raw.data() + colon,
                                   kSchemeChars) != raw.data() + colon) {
      return std::nullopt;
    }
    std::string_view rest = raw.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::string();  // opaque: no path
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    raw = slash == std::string_view::npos ? std::string_view()
                                          : rest.substr(slash);
  }
  // Every '%' must begin an escape of two hexadecimal digits; any other byte
  // stands for itself.
  auto escaped = urls::make_pct_string_view(raw);
  if (!escaped) return std::nullopt;
  return escaped->decode();
}

Reply Forbidden() { return Fixed(403, kForbidden); }

Reply TooLarge() { return Fixed(413, kRequestTooLarge); }

namespace {

// Writes one line about an exception that reached the handler to the hub's
// log (standard error), in one write so that lines of concurrent requests do
// not mix.
void LogStrayException(std::string_view cause) {
  std::string line(kStrayException);
  line += cause;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Reply HandleAdmitted(store::Store& store, std::string_view admin_token,
                     const Request& request) {
  if (!Admitted(request.method, request.path, request.origin)) {
    return Forbidden();
  }
  if (!request.body.has_value()) return TooLarge();
  std::string_view token = BearerToken(request.authorization);
  std::string_view method = request.path.substr(kPrefix.size());

  Reply reply = Fixed(200, "");
  Response envelope;
  // The reply is encoded under the lock so that its revision counts this
  // call's change and no other's; the socket write happens after release, so
  // a slow reader never holds up other callers.
  MutexLock lock(store.mu());
  Result<std::optional<json::Raw>> result =
      Execute(store, method, token, admin_token, *request.body);
  if (!result.ok()) {
    envelope.error = result.message();
    reply.status = StatusFor(envelope.error);
  } else if (Result<std::string> revision = store.Revision(); !revision.ok()) {
    envelope.error = std::string(kAuthorityUnavailable);
    reply.status = 503;
  } else {
    if (result->has_value()) envelope.data = std::move(**result);
    envelope.revision = std::move(*revision);
  }
  reply.body = json::Encode(envelope);
  reply.body.push_back('\n');
  return reply;
}

}  // namespace

Reply Handle(store::Store& store, std::string_view admin_token,
             const Request& request) {
  // No exception leaves the handler: whatever escapes an operation (memory
  // exhausted, a bug) becomes one internal-error reply, and the hub lives on.
  // Its cause goes to the hub's log, one line, and nothing of the request
  // with it: neither the credential nor the body.
  try {
    return HandleAdmitted(store, admin_token, request);
  } catch (const std::exception& e) {
    LogStrayException(json::QuoteForMessage(e.what()));
  } catch (...) {
    LogStrayException(kUnknownException);
  }
  return Fixed(500, kInternalError);
}

}  // namespace vantorel::hub::api
