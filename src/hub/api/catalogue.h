#ifndef VANTOREL_HUB_API_CATALOGUE_H_
#define VANTOREL_HUB_API_CATALOGUE_H_

// Every fixed text and limit of hub/api: error texts as callers and
// tests see them byte for byte, wire values, and the bounds the code
// enforces. Named once here and used by name everywhere else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/catalogue.h"

namespace vantorel::hub::api {

// dispatch
inline constexpr std::string_view kUnknownMethod = "UNKNOWN_METHOD";
// handler
using protocol::kBearer;
inline constexpr std::string_view kAuthorityUnavailable =
    "authority unavailable";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
// The hub's log line for an exception that reached the handler, before its
// quoted what() or kUnknownException.
inline constexpr std::string_view kStrayException =
    "request handler: internal error: ";
inline constexpr std::string_view kUnknownException = "unknown exception";
inline constexpr std::string_view kForbidden = "FORBIDDEN";
inline constexpr std::string_view kRequestTooLarge = "REQUEST_TOO_LARGE";
// handler
// Largest request body read, in bytes; every handled request path begins
// with kPrefix, and the rest names the method.
using protocol::kMaxBody;
using protocol::kPrefix;
// server
inline constexpr std::size_t kFirstRead = 1024;
// server
inline constexpr std::uint32_t kMaxHeaderBytes = 8192;
inline constexpr int kServerThreads = 2;
// The error of a graceful stop that did not finish in time.
inline constexpr std::string_view kDeadlineExceeded =
    "context deadline exceeded";

}  // namespace vantorel::hub::api

#endif  // VANTOREL_HUB_API_CATALOGUE_H_
