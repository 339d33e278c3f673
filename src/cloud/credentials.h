#ifndef VANTOREL_CLOUD_CREDENTIALS_H_
#define VANTOREL_CLOUD_CREDENTIALS_H_

// The two fixed forms that the cloud relay checks in what it is given and
// what it receives. Both patterns are compiled once, on first use.

#include <string_view>

namespace vantorel::cloud {

// Whether `text` is a pairing code or device credential: 64 lowercase hex
// digits, a dot, 64 lowercase hex digits ("^[a-f0-9]{64}\.[a-f0-9]{64}$").
bool IsCredential(std::string_view text);

// Whether `text` is a request identifier: 64 lowercase hex digits
// ("^[a-f0-9]{64}$").
bool IsRequestId(std::string_view text);

}  // namespace vantorel::cloud

#endif  // VANTOREL_CLOUD_CREDENTIALS_H_
