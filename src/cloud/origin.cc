/*
 * Turns an operator-given origin into the address a connection uses. One parse serves both
 * validation and address extraction, so ValidateOrigin accepts exactly the strings AddressOf can
 * turn into an address.
 */
#include "cloud/origin.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "cloud/catalogue.h"

namespace vantorel::cloud {

Status ValidateOrigin(std::string_view origin) {
  return AddressOf(origin).status();
}

Result<OriginAddress> AddressOf(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return Error(kOriginRefused);
  const boost::urls::url_view& url = *parsed;
  // Without an authority ("https:host") the rest is an opaque part; with one,
  // any path at all (even "/", or the leftover of a non-numeric port) is
  // refused.
  if (!boost::urls::grammar::ci_is_equal(url.scheme(), "https") ||
      !url.has_authority() || url.has_userinfo() ||
      !url.encoded_path().empty() || url.has_query() || url.has_fragment() ||
      url.encoded_host().empty()) {
    return Error(kOriginRefused);
  }

  OriginAddress address;
  // IP literals are written out again from the parsed address, so an IPv6 host loses its brackets.
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      address.host = url.host_ipv4_address().to_string();
      address.ip_literal = true;
      break;
    case boost::urls::host_type::ipv6:
      address.host = url.host_ipv6_address().to_string();
      address.ip_literal = true;
      break;
    default:
      address.host = url.host();
      break;
  }
  // The authority keeps the host and port exactly as written, brackets and letter case included,
  // for the Host header.
  auto authority = url.encoded_host_and_port();
  address.authority.assign(authority.data(), authority.size());

  std::string_view port = url.port();
  // No written port means the https default.
  if (port.empty()) {
    address.port = 443;
  } else {
    unsigned value = 0;
    auto [end, err] =
        std::from_chars(port.data(), port.data() + port.size(), value);
    // A port such as "0" or "70000" leaves port empty, yet the origin is still accepted.
    if (err == std::errc() && end == port.data() + port.size() && value > 0 &&
        value <= 65535) {
      address.port = static_cast<uint16_t>(value);
    }
  }
  return address;
}

}  // namespace vantorel::cloud
