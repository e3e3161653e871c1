// The one set of address rules: request URLs, redirects, the gateway's wss address, proxies.
#include "net/address.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace marzipan::net {
namespace {

struct AddressCase {
  const char* name;
  std::string url;
  const char* scheme;
  bool ok;
  const char* host = "";
  const char* port = "";
  const char* host_header = "";
  const char* target = "";
};

void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class Addresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Addresses, ReadAsTheRulesSay) {
  const AddressCase& c = GetParam();
  const auto parsed = parse_address(c.url, c.scheme);
  ASSERT_EQ(parsed.ok(), c.ok) << parsed.error();
  if (!c.ok) {
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
    return;
  }
  EXPECT_EQ(parsed.value().host, c.host);
  EXPECT_EQ(parsed.value().port, c.port);
  EXPECT_EQ(parsed.value().host_header, c.host_header);
  EXPECT_EQ(parsed.value().target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Addresses,
    ::testing::Values(
        AddressCase{"Plain", "https://discord.com/api/v6/gateway", "https", true, "discord.com",
                    "443", "discord.com", "/api/v6/gateway"},
        AddressCase{"SchemeAndHostAnyCase", "HTTPS://WWW.Reddit.com/r/Aww?x=1#top", "https", true,
                    "www.reddit.com", "443", "www.reddit.com", "/r/Aww?x=1"},
        AddressCase{"NamedPort", "https://discord.com:8443?q", "https", true, "discord.com", "8443",
                    "discord.com:8443", "/?q"},
        AddressCase{"DefaultPortNamed", "https://discord.com:0443", "https", true, "discord.com",
                    "443", "discord.com", "/"},
        AddressCase{"Ipv4", "https://127.0.0.1:9/", "https", true, "127.0.0.1", "9", "127.0.0.1:9",
                    "/"},
        AddressCase{"Ipv6", "https://[::1]:8443/x", "https", true, "::1", "8443", "[::1]:8443",
                    "/x"},
        AddressCase{"SpacesAndUtf8Encoded", "https://h.example/a b/caf\xC3\xA9?q=x y", "https",
                    true, "h.example", "443", "h.example", "/a%20b/caf%C3%A9?q=x%20y"},
        AddressCase{"EscapesKept", "https://h.example/r/a%20b", "https", true, "h.example", "443",
                    "h.example", "/r/a%20b"},
        AddressCase{"Gateway", "wss://gateway.discord.gg/?v=10&encoding=json", "wss", true,
                    "gateway.discord.gg", "443", "gateway.discord.gg", "/?v=10&encoding=json"},
        AddressCase{"GatewayWithPort", "wss://[::1]:9000", "wss", true, "::1", "9000", "[::1]:9000",
                    "/"},
        AddressCase{"OtherScheme", "http://discord.com/", "https", false},
        AddressCase{"WssForHttps", "wss://discord.com/", "https", false},
        AddressCase{"NoScheme", "discord.com/api", "https", false},
        AddressCase{"Empty", "", "https", false},
        AddressCase{"NoHost", "https:///path", "https", false},
        AddressCase{"NothingAfterScheme", "https://", "https", false},
        AddressCase{"UserInformation", "https://bot:secret@discord.com/", "https", false},
        AddressCase{"PortZero", "https://discord.com:0/", "https", false},
        AddressCase{"PortTooLarge", "https://discord.com:65536/", "https", false},
        AddressCase{"PortEmpty", "https://discord.com:/", "https", false},
        AddressCase{"PortNotDecimal", "https://discord.com:44x/", "https", false},
        AddressCase{"UnclosedIpv6", "https://[::1/", "https", false},
        AddressCase{"NotIpv6", "https://[not-v6]/", "https", false},
        AddressCase{"FutureIp", "https://[v1.x]/", "https", false},
        AddressCase{"SpaceInHost", "https://ho st/", "https", false},
        AddressCase{"EncodedHost", "https://h%41st/", "https", false},
        AddressCase{"LineBreak", "https://discord.com/a\r\nX-Injected: 1", "https", false},
        AddressCase{"NulByte", std::string("https://discord.com/a\0b", 23), "https", false},
        AddressCase{"Delete", "https://discord.com/a\x7f", "https", false}),
    [](const auto& named) { return std::string(named.param.name); });

struct LocationCase {
  const char* name;
  const char* location;
  bool ok;
  const char* host_header = "";
  const char* target = "";
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

class Locations : public ::testing::TestWithParam<LocationCase> {};

// From https://discord.com/api/v6/channels?x=1.
TEST_P(Locations, ResolveFromTheBase) {
  const LocationCase& c = GetParam();
  const auto base = parse_address("https://discord.com/api/v6/channels?x=1", "https");
  ASSERT_TRUE(base) << base.error();
  const auto next = resolve_location(base.value(), c.location);
  ASSERT_EQ(next.ok(), c.ok) << next.error();
  if (!c.ok) return;
  EXPECT_EQ(next.value().host_header, c.host_header);
  EXPECT_EQ(next.value().target, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, Locations,
    ::testing::Values(
        LocationCase{"Absolute", "https://cdn.discordapp.com:8443/a", true,
                     "cdn.discordapp.com:8443", "/a"},
        LocationCase{"WithoutScheme", "//cdn.discordapp.com/a", true, "cdn.discordapp.com", "/a"},
        LocationCase{"AbsolutePath", "/other?y=2", true, "discord.com", "/other?y=2"},
        LocationCase{"Query", "?y=2", true, "discord.com", "/api/v6/channels?y=2"},
        LocationCase{"Relative", "guilds", true, "discord.com", "/api/v6/guilds"},
        LocationCase{"Up", "../v10/users", true, "discord.com", "/api/v10/users"},
        LocationCase{"FragmentOnly", "#part", true, "discord.com", "/api/v6/channels?x=1"},
        LocationCase{"PaddedAndSpaced", "  /a b  ", true, "discord.com", "/a%20b"},
        LocationCase{"AwayFromHttps", "http://discord.com/", false},
        LocationCase{"OtherScheme", "ftp://discord.com/", false},
        LocationCase{"UserInformation", "//bot:secret@discord.com/", false},
        LocationCase{"ControlCharacters", "/a\r\nSet-Cookie: x", false}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(WithoutUserInformation, BlanksEveryFormOfIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://bot:secret@proxy.example:3128", "http://***@proxy.example:3128"},
      {"bot:secret@proxy.example:3128", "***@proxy.example:3128"},
      {"http://bot:se/cr#et@proxy.example", "http://***@proxy.example"},
      {"http://bot:s@cret@proxy.example", "http://***@proxy.example"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"https://discord.com/api/", "https://discord.com/api/"},
      {"", ""},
  };
  for (const auto& [text, blanked] : cases)
    EXPECT_EQ(without_user_information(text), blanked) << text;
}

}  // namespace
}  // namespace marzipan::net
