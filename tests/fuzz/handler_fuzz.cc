// The request handler as a function of a request's headers and body, on a
// real store.
//
// Input: four lines and the body,
//   METHOD \n TARGET \n ORIGIN \n AUTHORIZATION \n BODY...
// The target goes through the path decoding the server applies; an input with
// fewer than four line feeds stands for a request whose body could not be
// read. Placeholders ($ADMIN, $CONSUMER, $REVISION, $MESSAGE, $HASH, $DIR; see
// fuzz_world.h) are replaced in every part.
//
// Checked for every request: one reply with the two fixed headers, a status
// the handler may give, and a body that is one JSON object and a line feed
// whose error text agrees with the status.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_world.h"
#include "hub/api/handler.h"

namespace vantorel::fuzz {
namespace {

// Requests served by one world before it is replaced, so that the state the
// fuzzer builds up stays small.
constexpr int kRequestsPerWorld = 20000;

void Check(bool ok, const char* what, const hub::api::Reply& reply) {
  if (ok) return;
  std::fprintf(stderr, "handler: %s (status %u, body %s)\n", what, reply.status,
               reply.body.c_str());
  std::abort();
}

struct ReplyEnvelope {
  json::Raw data;
  std::string revision;
  std::string error;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("data", self.data);
    v("revision", self.revision);
    v("error", self.error);
  }
};

void CheckReply(const hub::api::Reply& reply) {
  Check(reply.headers.size() == 2 && reply.headers[0].first == "Content-Type" &&
            reply.headers[0].second == "application/json" &&
            reply.headers[1].first == "Cache-Control" &&
            reply.headers[1].second == "no-store",
        "reply headers", reply);
  Check(!reply.body.empty() && reply.body.back() == '\n' &&
            reply.body.front() == '{',
        "reply body is not an object and a line feed", reply);
  ReplyEnvelope envelope;
  Check(json::Unmarshal(reply.body, envelope).ok(), "reply envelope", reply);
  switch (reply.status) {
    case 200:
      Check(envelope.error.empty() && !envelope.revision.empty(),
            "200 without revision", reply);
      break;
    case 403:
      Check(envelope.error == "FORBIDDEN", "403 text", reply);
      break;
    case 413:
      Check(envelope.error == "REQUEST_TOO_LARGE", "413 text", reply);
      break;
    case 503:
      Check(envelope.error == "authority unavailable", "503 text", reply);
      break;
    case 400:
    case 401:
    case 404:
    case 409:
      Check(!envelope.error.empty() && envelope.data.empty() &&
                envelope.revision.empty() &&
                hub::api::StatusFor(envelope.error) == reply.status,
            "error status", reply);
      break;
    default:
      Check(false, "unexpected status", reply);
  }
}

// Splits off the text up to the next line feed; false when there is none.
bool NextLine(std::string_view& rest, std::string_view& line) {
  size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    line = rest;
    rest = {};
    return false;
  }
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

}  // namespace
}  // namespace vantorel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  static std::unique_ptr<fuzz::World> world;
  static int served = 0;
  if (!world || ++served % fuzz::kRequestsPerWorld == 0) {
    world.reset();
    world = std::make_unique<fuzz::World>();
  }

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  bool complete = true;
  for (std::string_view& part : parts) {
    if (complete) complete = fuzz::NextLine(rest, part);
  }
  const std::string method = world->Expand(parts[0]);
  const std::string target = world->Expand(parts[1]);
  const std::string origin = world->Expand(parts[2]);
  const std::string authorization = world->Expand(parts[3]);
  const std::string body = world->Expand(rest);

  std::optional<std::string> path = hub::api::DecodePath(target);
  if (!path) return 0;  // the server answers a bad target itself
  hub::api::Request request;
  request.method = method;
  request.path = *path;
  request.origin = origin;
  request.authorization = authorization;
  if (complete) request.body = body;
  fuzz::CheckReply(hub::api::Handle(world->store(), world->admin(), request));
  return 0;
}
