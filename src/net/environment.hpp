#pragma once
// The proxy and trust-store settings of the environment, read anew for every connection that the
// HTTPS client and the gateway's WebSocket make.
#include <optional>
#include <string>
#include <string_view>

namespace marzipan::net {

struct ProxyAddress {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." for a proxy address with user:password, else empty
};

// The HTTP proxy to tunnel through (CONNECT) for an HTTPS connection to `host`: HTTPS_PROXY /
// https_proxy unless NO_PROXY / no_proxy exempts the host. A proxy address that cannot be used
// is a failure, reported in `error`.
std::optional<ProxyAddress> https_proxy_for(std::string_view host, std::string& error);

struct TrustStore {
  std::string ca_file;  // SSL_CERT_FILE, empty when unset
  std::string ca_dir;   // SSL_CERT_DIR, empty when unset
};
// Where to find trusted certificates; both empty means the system's default store.
TrustStore trust_store();

}  // namespace marzipan::net
