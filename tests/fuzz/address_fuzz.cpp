// Addresses from the network and the environment (request URLs, redirect Locations, proxy
// variables): whatever is accepted is one clean request line's worth, and reading it again gives
// the same address; whatever is refused says so on one line.
#include <string>

#include "fuzz_check.hpp"
#include "net/address.hpp"

namespace {

using marzipan::net::Address;

bool clean(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F;
  });
}

bool valid_port(const std::string& port) {
  return !port.empty() && port.size() <= 5 && port.front() != '0' &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stol(port) <= 65535;
}

void check(const marzipan::Result<Address>& address) {
  if (!address) {
    FUZZ_CHECK(!address.error().empty());
    FUZZ_CHECK(address.error().find_first_of("\r\n") == std::string::npos);
    return;
  }
  const Address& a = address.value();
  FUZZ_CHECK(!a.host.empty() && clean(a.host) && clean(a.host_header));
  FUZZ_CHECK(valid_port(a.port));
  FUZZ_CHECK(a.target.front() == '/' && clean(a.target));
  FUZZ_CHECK(a.target.find('#') == std::string::npos);
  const auto again = marzipan::net::parse_address("https://" + a.host_header + a.target, "https");
  FUZZ_CHECK(again);
  FUZZ_CHECK(again.value().host == a.host && again.value().port == a.port &&
             again.value().target == a.target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = marzipan::fuzz::as_text(data, size);
  const auto address = marzipan::net::parse_address(text, "https");
  check(address);
  static const Address base =
      marzipan::net::parse_address("https://discord.com/api/v10/channels?x=1", "https").value();
  check(marzipan::net::resolve_location(base, text));
  const auto proxy = marzipan::net::parse_proxy_address(text);
  if (proxy) {
    FUZZ_CHECK(!proxy.value().host.empty() && clean(proxy.value().host));
    FUZZ_CHECK(valid_port(proxy.value().port));
  } else {
    FUZZ_CHECK(proxy.error().find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(marzipan::net::without_user_information(text).size() <= text.size() + 3);
  return 0;
}
