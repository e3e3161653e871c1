#pragma once
// The environment that sends every HTTPS connection of the code under test through a test proxy
// and makes it trust the test CA: the same two variables an operator would set.
#include <map>
#include <string>

#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace marzipan::testing {

// HTTPS_PROXY names `proxy_url`, SSL_CERT_FILE the test CA; every other proxy and trust-store
// variable is unset (an empty value), so the machine's own settings cannot interfere.
inline std::map<std::string, std::string> proxied_environment(const std::string& proxy_url) {
  return {
      {"HTTPS_PROXY", proxy_url}, {"https_proxy", proxy_url},
      {"HTTP_PROXY", ""},         {"http_proxy", ""},
      {"ALL_PROXY", ""},          {"all_proxy", ""},
      {"NO_PROXY", ""},           {"no_proxy", ""},
      {"SSL_CERT_DIR", ""},       {"SSL_CERT_FILE", test_ca().ca_file.string()},
  };
}

// Applies `variables` for the life of `env`; an empty value unsets the variable.
inline void apply_environment(ScopedEnv& env, const std::map<std::string, std::string>& variables) {
  for (const auto& [name, value] : variables) {
    if (value.empty())
      env.unset(name);
    else
      env.set(name, value);
  }
}

}  // namespace marzipan::testing
