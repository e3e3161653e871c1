#pragma once
// The proxy and trust-store settings of the environment, read anew for every connection that the
// HTTPS client and the gateway's WebSocket make.
#include <optional>
#include <string>
#include <string_view>

#include "net/address.hpp"
#include "util/result.hpp"

namespace marzipan::net {

// The HTTP proxy to tunnel through (CONNECT) for an HTTPS connection to `host`: HTTPS_PROXY /
// https_proxy unless NO_PROXY / no_proxy exempts the host; none when the host goes direct. A proxy
// address that cannot be used is a failure, whose text never shows the address's user information.
Result<std::optional<ProxyAddress>> https_proxy_for(std::string_view host);

struct TrustStore {
  std::string ca_file;  // SSL_CERT_FILE, empty when unset
  std::string ca_dir;   // SSL_CERT_DIR, empty when unset
};
// Where to find trusted certificates; both empty means the system's default store.
TrustStore trust_store();

// Whether the trust store the environment names can be used: SSL_CERT_FILE must hold
// certificates OpenSSL can load, SSL_CERT_DIR must name readable directories. Unset variables
// pass. The error names the variable. (A store that cannot be loaded would fail every request
// with "certificate verify failed" instead.)
Outcome check_trust_store();

}  // namespace marzipan::net
