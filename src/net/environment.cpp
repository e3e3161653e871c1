#include "net/environment.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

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

std::string lower_case(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// NO_PROXY: comma-separated names; "*" exempts every host; a name exempts itself and every host
// under it, with or without a leading dot.
bool exempt(std::string_view host, std::string_view no_proxy) {
  const std::string name = lower_case(host);
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    const std::string suffix = lower_case(entry);
    if (name == suffix) return true;
    if (name.size() > suffix.size() && name.ends_with(suffix) &&
        name[name.size() - suffix.size() - 1] == '.')
      return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    result.push_back(text[i]);
  }
  return result;
}

std::string base64(std::string_view data) {
  std::string encoded(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()));
  encoded.resize(static_cast<std::size_t>(size));
  return encoded;
}

std::optional<ProxyAddress> parse_proxy(std::string_view address, std::string& error) {
  address = trim(address);
  const std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::string scheme = lower_case(address.substr(0, scheme_end));
    if (scheme != "http") {
      error = "the proxy address " + std::string(address) + " uses " + scheme +
              "://, but only http:// proxies are supported";
      return std::nullopt;
    }
    address.remove_prefix(scheme_end + 3);
  }
  address = address.substr(0, address.find('/'));
  ProxyAddress proxy;
  if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = address.substr(0, at);
    const std::size_t colon = user_info.find(':');
    const std::string user = percent_decoded(user_info.substr(0, colon));
    const std::string password =
        colon == std::string_view::npos ? std::string() : percent_decoded(user_info.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
    address.remove_prefix(at + 1);
  }
  std::string_view port;
  if (address.starts_with('[')) {  // [IPv6]:port
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      error = "the proxy address has an unclosed [";
      return std::nullopt;
    }
    proxy.host = std::string(address.substr(1, close - 1));
    const std::string_view rest = address.substr(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
  } else {
    const std::size_t colon = address.rfind(':');
    proxy.host = std::string(address.substr(0, colon));
    if (colon != std::string_view::npos) port = address.substr(colon + 1);
  }
  if (proxy.host.empty()) {
    error = "the proxy address names no host";
    return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      port.size() > 5) {
    error = "the proxy address has an invalid port: " + std::string(port);
    return std::nullopt;
  }
  proxy.port = port.empty() ? "1080" : std::string(port);  // libcurl's default proxy port
  return proxy;
}

}  // namespace

std::optional<ProxyAddress> https_proxy_for(std::string_view host, std::string& error) {
  const std::string address = variable("https_proxy", "HTTPS_PROXY");
  if (address.empty() || exempt(host, variable("no_proxy", "NO_PROXY"))) return std::nullopt;
  return parse_proxy(address, error);
}

TrustStore trust_store() {
  TrustStore store;
  if (const char* file = std::getenv("SSL_CERT_FILE")) store.ca_file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR")) store.ca_dir = dir;
  return store;
}

}  // namespace marzipan::net
