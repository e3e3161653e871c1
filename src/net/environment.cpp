#include "net/environment.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "util/text.hpp"

namespace marzipan::net {
namespace {

// Both spellings are read; the lower-case one wins when both are set, as in libcurl.
std::string variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// NO_PROXY: comma-separated names; "*" exempts every host; a name exempts itself and every host
// under it, with or without a leading dot.
bool exempt(std::string_view host, std::string_view no_proxy) {
  const std::string name = util::text::ascii_lower(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = util::text::trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string suffix = util::text::ascii_lower(entry);
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ProxyAddress>> https_proxy_for(std::string_view host) {
  using Found = Result<std::optional<ProxyAddress>>;
  const std::string address = variable("https_proxy", "HTTPS_PROXY");
  if (address.empty() || exempt(host, variable("no_proxy", "NO_PROXY")))
    return std::optional<ProxyAddress>{};
  auto proxy = parse_proxy_address(address);
  if (!proxy) return Found::failure(proxy.error());
  return std::optional<ProxyAddress>(std::move(proxy).value());
}

TrustStore trust_store() {
  TrustStore store;
  if (const char* file = std::getenv("SSL_CERT_FILE")) store.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) store.ca_dir = dir;
  return store;
}

Outcome check_trust_store() {
  const TrustStore store = trust_store();
  if (!store.ca_file.empty()) {
    // The file must hold at least one certificate OpenSSL can load.
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                               &SSL_CTX_free);
    if (!context ||
        SSL_CTX_load_verify_locations(context.get(), store.ca_file.c_str(), nullptr) != 1)
      return Outcome::failure("SSL_CERT_FILE names no loadable certificate file: " +
                              util::text::scrubbed(store.ca_file));
  }
  if (!store.ca_dir.empty()) {
    // OpenSSL reads SSL_CERT_DIR as a list of directories, separated by ':'.
    std::string_view list = store.ca_dir;
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      const std::string directory(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
      std::error_code error;
      if (!directory.empty() && !std::filesystem::is_directory(directory, error))
        return Outcome::failure("SSL_CERT_DIR names a directory that cannot be read: " +
                                util::text::scrubbed(directory));
    }
  }
  return Done{};
}

}  // namespace marzipan::net
