#pragma once
// Every address the network layer reads: request URLs and their redirects, the gateway's wss
// address and the proxy variables. One set of rules, on Boost.URL: the scheme (case-blind), a host
// that is a name of letters, digits, '-', '.' and '_' or an IP address (IPv6 in brackets), a port
// of 1 to 65535 in decimal, no control characters anywhere.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace marzipan::net {

struct Address {
  std::string host;  // lower-cased; an IPv6 literal without its brackets
  std::string port;  // decimal, "443" unless the address names another
  std::string
      host_header;     // what the Host header says: host (IPv6 in brackets), ":port" unless 443
  std::string target;  // path and query as sent, "/" at least; the fragment stays local
};

// `url` as scheme://host[:port][/path][?query][#fragment] with exactly that scheme and no user
// information. Spaces and the other bytes a URI cannot hold as they are (bytes beyond ASCII
// included) are percent-encoded in the path and query, as browsers do.
Result<Address> parse_address(std::string_view url, std::string_view scheme);

// Where a redirect's Location leads from `base`, an https address: another https address (with or
// without its scheme), an absolute path, a query, or a path relative to the base's, resolved as
// RFC 3986 says. A Location with another scheme is a failure.
Result<Address> resolve_location(const Address& base, std::string_view location);

struct ProxyAddress {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." for a proxy address with user:password, else empty
};

// A proxy variable's value: [http://][user[:password]@]host[:port][/], port 1080 unless named
// (libcurl's default). The user information may be percent-encoded; the error never shows it.
Result<ProxyAddress> parse_proxy_address(std::string_view text);

// `text` with any user information (user:password@) blanked out, so that an error or a log line
// quoting an address never shows a password.
std::string without_user_information(std::string_view text);

}  // namespace marzipan::net
