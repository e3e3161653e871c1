// Proxy and trust-store settings read from the environment for every HTTPS and WebSocket link.
#include "net/environment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace marzipan::net {
namespace {

using testing::ScopedEnv;

void clear_proxy_variables(ScopedEnv& env) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env.unset(name);
}

TEST(HttpsProxyFor, ReadsTheAddressForms) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* authorization;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "127.0.0.1", "3128", ""},
      {"http://proxy.example:8080/", "proxy.example", "8080", ""},
      {"proxy.example:8080", "proxy.example", "8080", ""},
      {"HTTP://proxy.example", "proxy.example", "1080", ""},
      {"proxy.example", "proxy.example", "1080", ""},
      {"http://[::1]:3128", "::1", "3128", ""},
      {"http://user:secret@proxy.example:3128", "proxy.example", "3128", "Basic dXNlcjpzZWNyZXQ="},
      {"http://us%40er:p%3Ass@proxy.example:3128", "proxy.example", "3128",
       "Basic dXNAZXI6cDpzcw=="},  // "us@er:p:ss"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ScopedEnv env;
    clear_proxy_variables(env);
    env.set("HTTPS_PROXY", c.address);
    const auto found = https_proxy_for("discord.com");
    ASSERT_TRUE(found) << found.error();
    const auto& proxy = found.value();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
}

TEST(HttpsProxyFor, RefusesAddressesItCannotUse) {
  for (const char* address :
       {"https://proxy.example:443", "socks5://proxy.example:1080", "http://:3128",
        "http://proxy.example:port", "http://[::1", "http://proxy.example:0",
        "http://proxy.example:70000", "http://pro%20xy:3128"}) {
    SCOPED_TRACE(address);
    ScopedEnv env;
    clear_proxy_variables(env);
    env.set("HTTPS_PROXY", address);
    const auto found = https_proxy_for("discord.com");
    EXPECT_FALSE(found);
    EXPECT_FALSE(found.error().empty());
  }
}

TEST(HttpsProxyFor, LowerCaseSpellingWinsAndUnsetMeansDirect) {
  ScopedEnv env;
  clear_proxy_variables(env);
  ASSERT_TRUE(https_proxy_for("discord.com"));
  EXPECT_FALSE(https_proxy_for("discord.com").value());
  env.set("HTTPS_PROXY", "upper.example:1");
  EXPECT_EQ(https_proxy_for("discord.com").value()->host, "upper.example");
  env.set("https_proxy", "lower.example:2");
  EXPECT_EQ(https_proxy_for("discord.com").value()->host, "lower.example");
}

TEST(HttpsProxyFor, NoProxyExemptsHostsAndTheirSubdomains) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "gateway.discord.gg", true},
      {"discord.gg", "gateway.discord.gg", true},
      {".discord.gg", "gateway.discord.gg", true},
      {"discord.gg", "discord.gg", true},
      {".discord.gg", "discord.gg", true},
      {"DISCORD.GG", "Gateway.Discord.gg", true},
      {"example.com, discord.gg ", "gateway.discord.gg", true},
      {"cord.gg", "gateway.discord.gg", false},
      {"gateway.discord.gg", "discord.gg", false},
      {"example.com", "gateway.discord.gg", false},
      {"", "gateway.discord.gg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host);
    ScopedEnv env;
    clear_proxy_variables(env);
    env.set("HTTPS_PROXY", "http://127.0.0.1:3128").set("NO_PROXY", c.no_proxy);
    const auto found = https_proxy_for(c.host);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(!found.value(), c.exempt);
  }
}

TEST(HttpsProxyFor, LowerCaseNoProxyWins) {
  ScopedEnv env;
  clear_proxy_variables(env);
  env.set("HTTPS_PROXY", "http://127.0.0.1:3128")
      .set("NO_PROXY", "discord.gg")
      .set("no_proxy", "example.com");
  EXPECT_TRUE(https_proxy_for("gateway.discord.gg").value());
  EXPECT_FALSE(https_proxy_for("www.example.com").value());
}

TEST(TrustStore, NamesTheFileAndDirectoryFromTheEnvironment) {
  ScopedEnv env;
  env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
  EXPECT_EQ(trust_store().ca_file, "");
  EXPECT_EQ(trust_store().ca_dir, "");
  env.set("SSL_CERT_FILE", "/etc/private/ca.pem").set("SSL_CERT_DIR", "/etc/private/certs");
  EXPECT_EQ(trust_store().ca_file, "/etc/private/ca.pem");
  EXPECT_EQ(trust_store().ca_dir, "/etc/private/certs");
}

TEST(CheckTrustStore, NamesTheVariableThatCannotBeLoaded) {
  testing::TemporaryDirectory directory;
  const auto not_certificates = directory.path() / "not-certificates.pem";
  std::ofstream(not_certificates) << "this is no certificate\n";
  const std::string ca_file = testing::test_ca().ca_file.string();
  const std::string missing = (directory.path() / "missing").string();
  struct Case {
    const char* what;
    std::string file;  // empty: unset
    std::string dir;
    const char* failing_variable;  // nullptr: usable
  };
  const Case cases[] = {
      {"neither set", "", "", nullptr},
      {"a certificate file", ca_file, "", nullptr},
      {"a directory", "", directory.path().string(), nullptr},
      {"a list of directories", "", directory.path().string() + ":" + directory.path().string(),
       nullptr},
      {"a missing file", missing, "", "SSL_CERT_FILE"},
      {"a file without certificates", not_certificates.string(), "", "SSL_CERT_FILE"},
      {"a directory given as the file", directory.path().string(), "", "SSL_CERT_FILE"},
      {"a missing directory", "", missing, "SSL_CERT_DIR"},
      {"a file given as the directory", "", ca_file, "SSL_CERT_DIR"},
      {"one missing directory in the list", "", directory.path().string() + ":" + missing,
       "SSL_CERT_DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.unset("SSL_CERT_FILE").unset("SSL_CERT_DIR");
    if (!c.file.empty()) env.set("SSL_CERT_FILE", c.file);
    if (!c.dir.empty()) env.set("SSL_CERT_DIR", c.dir);
    const Outcome checked = check_trust_store();
    EXPECT_EQ(checked.ok(), c.failing_variable == nullptr) << checked.error();
    if (c.failing_variable) {
      EXPECT_TRUE(checked.error().starts_with(c.failing_variable)) << checked.error();
      EXPECT_EQ(checked.error().find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace marzipan::net
