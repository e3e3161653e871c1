#include "net/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "util/text.hpp"

namespace marzipan::net {

namespace urls = boost::urls;

namespace {

constexpr std::string_view default_port = "443";

// A bounded, quoted copy of an address for an error: user information blanked, one line.
std::string shown(std::string_view text) {
  constexpr std::size_t most = 200;
  const std::string safe = without_user_information(text);
  return "\"" + util::text::scrubbed(std::string_view(safe).substr(0, most)) +
         (safe.size() > most ? "...\"" : "\"");
}

template <class T>
Result<T> failed(std::string_view what, std::string_view text) {
  return Result<T>::failure(std::string(what) + " " + shown(text));
}

bool is_host_name_char(char c) {
  return util::text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

// The bytes of a path or query that a URI cannot hold as they are, percent-encoded.
bool needs_encoding(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x7E || std::string_view(" \"<>\\^`{|}[]").find(c) != std::string_view::npos;
}

// Where the authority of `text` ends: after "scheme://" or a leading "//", at the first '/', '?'
// or '#'; 0 for a reference without one.
std::size_t authority_end(std::string_view text) {
  const std::size_t slashes = text.find("//");
  const std::size_t first_delimiter = text.find_first_of("/?#");
  if (slashes == std::string_view::npos || slashes != first_delimiter) return 0;
  return std::min(text.find_first_of("/?#", slashes + 2), text.size());
}

// `text` ready for Boost.URL: the fragment dropped, the path and query percent-encoded where a
// URI needs it. Control characters are refused before this.
std::string prepared(std::string_view text) {
  text = text.substr(0, text.find('#'));
  const std::size_t path_start = authority_end(text);
  std::string out(text.substr(0, path_start));
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : text.substr(path_start)) {
    if (!needs_encoding(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

struct HostAndPort {
  std::string host;
  std::optional<std::string> port;
};

// The rules of a host and a port, the same for every address.
std::optional<HostAndPort> checked_authority(const urls::url_view& url) {
  // Boost.URL 1.81 reads "host:44x/" as port 44 and the path "x/"; after an authority a path is
  // empty or starts with '/'.
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  HostAndPort result;
  switch (url.host_type()) {
    case urls::host_type::name: {
      const std::string_view name = url.encoded_host();
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_name_char))
        return std::nullopt;
      result.host = util::text::ascii_lower(name);
      break;
    }
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      result.host = util::text::ascii_lower(url.encoded_host_address());
      break;
    default: return std::nullopt;
  }
  if (url.has_port()) {
    const std::string_view port = url.port();
    const bool digits = !port.empty() && port.size() <= 5 && util::text::all_digits(port);
    const long number = digits ? std::stol(std::string(port)) : 0;
    if (number < 1 || number > 65535) return std::nullopt;
    result.port = std::to_string(number);
  }
  return result;
}

std::string host_header(const std::string& host, const std::string& port) {
  std::string value = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port) value += ":" + port;
  return value;
}

// A scheme ends at the first ':' before any '/', '?' or '#', and starts with a letter.
bool has_scheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  return colon != std::string_view::npos && colon > 0 && colon < reference.find_first_of("/?#") &&
         util::text::is_ascii_alnum(reference.front()) &&
         !util::text::is_ascii_digit(reference.front()) &&
         std::all_of(reference.begin(), reference.begin() + static_cast<long>(colon), [](char c) {
           return util::text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
         });
}

}  // namespace

Result<Address> parse_address(std::string_view url, std::string_view scheme) {
  if (util::text::has_control(url)) return failed<Address>("control characters in", url);
  const std::string ready = prepared(url);
  const auto parsed = urls::parse_uri(ready);
  if (!parsed || !util::text::same_ascii_name(parsed->scheme(), scheme))
    return failed<Address>("not an " + std::string(scheme) + " address:", url);
  if (parsed->has_userinfo()) return failed<Address>("user information in", url);
  const auto authority = checked_authority(*parsed);
  if (!authority) return failed<Address>("bad host or port in", url);
  Address address;
  address.host = authority->host;
  address.port = authority->port.value_or(std::string(default_port));
  address.host_header = host_header(address.host, address.port);
  address.target = parsed->encoded_target();
  if (address.target.empty() || address.target.front() != '/') address.target.insert(0, "/");
  return address;
}

Result<Address> resolve_location(const Address& base, std::string_view location) {
  location = util::text::trim(location);
  if (util::text::has_control(location))
    return failed<Address>("control characters in the redirect", location);
  if (has_scheme(location)) {
    if (!util::text::same_ascii_name(location.substr(0, 6), "https:"))
      return failed<Address>("a redirect leads away from https:", location);
    return parse_address(location, "https");
  }
  const std::string ready = prepared(location);
  const auto reference = urls::parse_uri_reference(ready);
  if (!reference) return failed<Address>("unusable redirect", location);
  const std::string base_text = "https://" + base.host_header + base.target;
  auto resolved = urls::parse_uri(base_text);
  if (!resolved) return failed<Address>("unusable redirect", location);
  urls::url joined = *resolved;
  if (!joined.resolve(*reference)) return failed<Address>("unusable redirect", location);
  return parse_address(joined.buffer(), "https");
}

Result<ProxyAddress> parse_proxy_address(std::string_view text) {
  text = util::text::trim(text);
  if (util::text::has_control(text))
    return failed<ProxyAddress>("control characters in the proxy address", text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end != std::string_view::npos &&
      !util::text::same_ascii_name(text.substr(0, scheme_end), "http"))
    return Result<ProxyAddress>::failure("the proxy address " + shown(text) + " uses " +
                                         util::text::scrubbed(util::text::ascii_lower(text.substr(
                                             0, std::min<std::size_t>(scheme_end, 20)))) +
                                         "://, but only http:// proxies are supported");
  const std::string full =
      scheme_end == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  const std::string ready = prepared(full);
  const auto parsed = urls::parse_uri(ready);
  if (!parsed) return failed<ProxyAddress>("unusable proxy address", text);
  const auto authority = checked_authority(*parsed);
  if (!authority) return failed<ProxyAddress>("bad host or port in the proxy address", text);
  ProxyAddress proxy;
  proxy.host = authority->host;
  proxy.port = authority->port.value_or("1080");
  if (parsed->has_userinfo())
    proxy.authorization = "Basic " + util::text::base64(parsed->user() + ":" + parsed->password());
  return proxy;
}

std::string without_user_information(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The last '@' counts: a password may hold '/', '#' or '@' unencoded, and showing less of an
  // address beats showing a secret.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(text);
  return std::string(text.substr(0, authority)) + "***" + std::string(text.substr(at));
}

}  // namespace marzipan::net
