#pragma once
// A certificate authority made at test time, and one server certificate it signs for every host
// the bot talks to (and 127.0.0.1 / localhost), so fakes can stand in for the real services.
#include <filesystem>
#include <string>

namespace marzipan::testing {

struct TestCa {
  std::filesystem::path directory;  // temporary directory holding the files below
  std::filesystem::path ca_file;    // the CA certificate (PEM): what SSL_CERT_FILE names
  std::string server_certificate_pem;
  std::string server_key_pem;
};

// Made once per process on first use: the server certificate names discord.com,
// gateway.discord.gg, www.reddit.com, redditbooru.com, *.redditbooru.com, localhost and 127.0.0.1.
const TestCa& test_ca();

}  // namespace marzipan::testing
