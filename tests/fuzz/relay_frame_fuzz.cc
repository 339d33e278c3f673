// What the web application origin sends: one text message of the device
// socket through DecodeQuery and, when it decodes, the relay's answer without
// a hub (the fixed answer, or the params compacted where the hub's reply
// would go) encoded as the reply frame; and the same bytes as the body of a
// pairing reply through DecodePairReply.
//
// Checked: a decoded query has a request id and params that are empty or one
// valid JSON value; the reply frame is valid JSON that begins with the id,
// decodes back to the same id and result, and carries a fixed answer exactly
// when no hub call would be made; a decoded pairing token is a credential.
// Refusals carry their one fixed text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/catalogue.h"
#include "cloud/credentials.h"
#include "cloud/pairing.h"
#include "cloud/relay.h"
#include "common/json.h"
#include "protocol/methods.h"

namespace vantorel::cloud {
namespace {

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "relay_frame: %s for %.*s\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void CheckQuery(std::string_view frame) {
  Result<Query> query = DecodeQuery(frame);
  if (!query.ok()) {
    Check(query.message() == kInvalidCloudRequest, "refusal text", frame);
    return;
  }
  Check(IsRequestId(query->id), "request id", frame);
  Check(query->params.empty() || json::Valid(query->params.text),
        "params not one JSON value", frame);

  const std::optional<std::string_view> fixed =
      FixedAnswer(query->method, query->params);
  Reply reply{query->id, {}};
  reply.result.text =
      fixed ? std::string(*fixed) : json::Compact(query->params.text);
  const std::string out = json::Encode(reply);
  Check(json::Valid(out), "reply frame not JSON", frame);
  Check(out.starts_with(R"({"id":")" + query->id + R"(","result":)"),
        "reply frame's first key", frame);
  Reply back;
  Check(json::Unmarshal(out, back).ok(), "reply frame does not decode", frame);
  Check(back.id == reply.id, "reply id", frame);
  Check(back.result == reply.result, "reply result", frame);
  const bool permitted = protocol::Relayed(query->method);
  Check(fixed.has_value() == (!permitted || query->params.empty()),
        "fixed answer", frame);
}

void CheckPairReply(std::string_view body) {
  Result<std::string> token = DecodePairReply(body);
  if (!token.ok()) {
    Check(token.message() == kInvalidPairingResponse, "refusal text", body);
    return;
  }
  Check(IsCredential(*token), "credential", body);
}

}  // namespace
}  // namespace vantorel::cloud

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vantorel::cloud::CheckQuery(input);
  vantorel::cloud::CheckPairReply(input);
  return 0;
}
