#include "app/auth.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/signing_key.hpp"

namespace marzipan::app {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TemporaryDirectory;

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// An auth.json of the three tokens and `members` after them, loaded.
Result<Auth, AuthFailure> load_with_tokens(const std::string& members,
                                           bool public_key_required = false) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "auth.json";
  write_file(path, R"([{"discord":"d","imgur":"i","wolfram":"w")" + members + "}]");
  return load_auth(path.string(), public_key_required);
}

TEST(LoadAuth, TakesTheThreeTextsOfTheFirstObjectDecoded) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "auth.json";
  write_file(
      path,
      R"([{"wolfram":"w\u00e9","extra":1,"imgur":"i\/j","discord":"d\"1"},{"discord":"other"}])");
  const auto loaded = load_auth(path.string());
  const AuthFailure& failure = loaded.error();
  ASSERT_TRUE(loaded.ok()) << failure.context << failure.error;
  EXPECT_EQ(loaded.value().discord, "d\"1");
  EXPECT_EQ(loaded.value().imgur, "i/j");
  EXPECT_EQ(loaded.value().wolfram, "w\xC3\xA9");
}

TEST(LoadAuth, RedditCredentialsAreAPairWithAnOptionalUsername) {
  struct Case {
    const char* name;
    std::string members;
    std::optional<images::RedditApp> app;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"none", "", std::nullopt, ""},
      {"a username alone", R"(,"reddit_username":"u")", std::nullopt, ""},
      {"the pair", R"(,"reddit_client_id":"i\u00e9","reddit_client_secret":"s")",
       images::RedditApp{"i\xC3\xA9", "s", ""}, ""},
      {"the pair and a username",
       R"(,"reddit_client_id":"i","reddit_client_secret":"s","reddit_username":"some_Body-1")",
       images::RedditApp{"i", "s", "some_Body-1"}, ""},
      {"the id alone", R"(,"reddit_client_id":"i")", std::nullopt,
       "reddit_client_id is given without reddit_client_secret"},
      {"the secret alone", R"(,"reddit_client_secret":"hidden")", std::nullopt,
       "reddit_client_secret is given without reddit_client_id"},
      {"a number", R"(,"reddit_client_id":1,"reddit_client_secret":"hidden")", std::nullopt,
       "reddit_client_id: expected a string, found a number"},
      {"a username that breaks a header",
       R"(,"reddit_client_id":"i","reddit_client_secret":"hidden","reddit_username":"a\r\nb")",
       std::nullopt, "reddit_username holds characters no Reddit user name has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_with_tokens(c.members);
    const AuthFailure& failure = loaded.error();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(failure.context, "Error parsing reddit credentials, ");
      EXPECT_EQ(failure.error, c.error);
      EXPECT_EQ(failure.error.find("hidden"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << failure.error;
    ASSERT_EQ(loaded.value().reddit.has_value(), c.app.has_value());
    if (!c.app) continue;
    EXPECT_EQ(loaded.value().reddit->client_id, c.app->client_id);
    EXPECT_EQ(loaded.value().reddit->client_secret, c.app->client_secret);
    EXPECT_EQ(loaded.value().reddit->username, c.app->username);
  }
}

TEST(LoadAuth, TheDiscordPublicKeyIsCheckedWhenGivenAndRequiredForInteractions) {
  const testing::SigningKey signer;
  const std::string hex = signer.public_hex();
  struct Case {
    const char* name;
    std::string members;
    bool required;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"none, not required", "", false, ""},
      {"given, not required", R"(,"discord_public_key":")" + hex + "\"", false, ""},
      {"given and required", R"(,"discord_public_key":")" + hex + "\"", true, ""},
      {"none but required", "", true,
       "discord_public_key is needed to receive interactions over HTTP"},
      {"a number", R"(,"discord_public_key":12)", true,
       "discord_public_key: expected a string, found a number"},
      {"a digit short", R"(,"discord_public_key":")" + hex.substr(1) + "\"", true,
       "discord_public_key: not 64 hex digits"},
      {"not hex", R"(,"discord_public_key":")" + hex.substr(1) + "x\"", false,
       "discord_public_key: not 64 hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_with_tokens(c.members, c.required);
    const AuthFailure& failure = loaded.error();
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(failure.context, "Error parsing discord public key, ");
      EXPECT_EQ(failure.error, c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << failure.error;
    const auto& key = loaded.value().discord_public_key;
    ASSERT_EQ(key != nullptr, c.members.size() > 0);
    if (key) {
      EXPECT_TRUE(key->verify("1", "{}", signer.sign_hex("1{}")));
    }
  }
}

TEST(LoadAuth, AnEmptyDiscordTextIsAccepted) {
  TemporaryDirectory directory;
  const auto path = directory.path() / "auth.json";
  write_file(path, R"([{"discord":"","imgur":"","wolfram":""}])");
  const auto loaded = load_auth(path.string());
  const AuthFailure& failure = loaded.error();
  ASSERT_TRUE(loaded.ok()) << failure.error;
  EXPECT_EQ(loaded.value().discord, "");
}

TEST(LoadAuth, OnlyARegularFileIsReadAndOnlyUpToAMegabyte) {
  const std::string valid = R"([{"discord":"d","imgur":"i","wolfram":"w"}])";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& auth, const std::filesystem::path& beside)>
        make;
    std::string error_part;  // empty: loads
  };
  const auto padded = [&](std::size_t size) {
    return valid + std::string(size - valid.size(), ' ');
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a regular file",
       [&](const auto& auth, const auto& beside) {
         write_file(beside / "real.json", valid);
         std::filesystem::create_symlink(beside / "real.json", auth);
       },
       ""},
      {"exactly a megabyte",
       [&](const auto& auth, const auto&) { write_file(auth, padded(1u << 20)); }, ""},
      {"a byte over a megabyte",
       [&](const auto& auth, const auto&) { write_file(auth, padded((1u << 20) + 1)); },
       "larger than"},
      // Neither may hang or exhaust memory: each fails at once.
      {"a FIFO without a writer",
       [](const auto& auth, const auto&) { ASSERT_EQ(::mkfifo(auth.c_str(), 0600), 0); },
       "a FIFO, not a regular file"},
      {"a symbolic link to /dev/zero",
       [](const auto& auth, const auto&) { std::filesystem::create_symlink("/dev/zero", auth); },
       "a character device, not a regular file"},
      {"a directory",
       [](const auto& auth, const auto&) { std::filesystem::create_directory(auth); },
       "a directory, not a regular file"},
      {"a dangling symbolic link",
       [](const auto& auth, const auto& beside) {
         std::filesystem::create_symlink(beside / "missing", auth);
       },
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const auto path = directory.path() / "auth.json";
    c.make(path, directory.path());
    const auto loaded = load_auth(path.string());
    const AuthFailure& failure = loaded.error();
    if (c.error_part.empty()) {
      ASSERT_TRUE(loaded.ok()) << failure.context << failure.error;
      EXPECT_EQ(loaded.value().discord, "d");
    } else {
      EXPECT_FALSE(loaded.ok());
      EXPECT_EQ(failure.context, "Error reading auth.json file, ");
      EXPECT_NE(failure.error.find(c.error_part), std::string::npos) << failure.error;
    }
  }
}

// A listening socket on loopback that counts as the proxy of every HTTPS request the child might
// try; a pending connection after the child ended means it reached for the network.
class ProxyTrap {
 public:
  ProxyTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~ProxyTrap() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool was_contacted() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BuildAuth, AFailedLoadStopsTheBinaryBeforeAnyNetworkAccess) {
  struct Case {
    const char* name;
    std::optional<std::string> auth_json;  // nullopt: no file at all
    std::string expected_output;
  };
  const std::string reading = "Error reading auth.json file, ";
  const std::string discord = "Error parsing discord token, ";
  const std::string imgur = "Error parsing imgur token, ";
  const std::string wolfram = "Error parsing wolfram token, ";
  const std::string reddit = "Error parsing reddit credentials, ";
  const std::vector<Case> cases = {
      {"no auth.json", std::nullopt, reading},
      {"object instead of array", R"({"discord":"secret-token","imgur":"i","wolfram":"w"})",
       discord},
      {"imgur missing", R"([{"discord":"secret-token","wolfram":"w"}])", imgur},
      {"wolfram missing", R"([{"discord":"secret-token","imgur":"i"}])", wolfram},
      {"discord and imgur missing: the first failure decides", R"([{"wolfram":"w"}])", discord},
      {"token as number", R"([{"discord":12345,"imgur":"i","wolfram":"w"}])", discord},
      {"imgur null", R"([{"discord":"secret-token","imgur":null,"wolfram":"w"}])", imgur},
      {"empty file", "", discord},
      {"not JSON at all", "discord=secret-token\n", discord},
      {"empty array", "[]", discord},
      {"array of texts", R"(["secret-token"])", discord},
      {"text after the array", R"([{"discord":"secret-token","imgur":"i","wolfram":"w"}] x)",
       discord},
      {"reddit client id without its secret",
       R"([{"discord":"d","imgur":"i","wolfram":"w","reddit_client_id":"id"}])", reddit},
      {"reddit secret without its client id",
       R"([{"discord":"d","imgur":"i","wolfram":"w","reddit_client_secret":"secret-token"}])",
       reddit},
      {"reddit secret as a number",
       R"([{"discord":"d","imgur":"i","wolfram":"w","reddit_client_id":"id",)"
       R"("reddit_client_secret":12345}])",
       reddit},
      {"reddit client id null",
       R"([{"discord":"d","imgur":"i","wolfram":"w","reddit_client_id":null,)"
       R"("reddit_client_secret":"secret-token"}])",
       reddit},
      {"reddit username not a text",
       R"([{"discord":"d","imgur":"i","wolfram":"w","reddit_client_id":"id",)"
       R"("reddit_client_secret":"secret-token","reddit_username":["u"]}])",
       reddit},
      {"the three tokens are checked first",
       R"([{"discord":"d","wolfram":"w","reddit_client_id":"id"}])", imgur},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    if (c.auth_json) write_file(directory.path() / "auth.json", *c.auth_json);
    ProxyTrap trap;
    ChildProcess child(testing::marzipan_binary(), directory.path(),
                       {{"HTTPS_PROXY", trap.address()},
                        {"https_proxy", trap.address()},
                        {"HTTP_PROXY", trap.address()},
                        {"http_proxy", trap.address()},
                        {"NO_PROXY", ""},
                        {"no_proxy", ""}});
    const auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the binary did not stop";
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(child.standard_output(), c.expected_output);
    EXPECT_FALSE(child.standard_error().empty());
    EXPECT_EQ(child.standard_error().find("secret-token"), std::string::npos)
        << "the token is a secret";
    EXPECT_FALSE(trap.was_contacted());
  }
}

TEST(BuildAuth, InteractionsOverHttpStopTheStartWithoutAUsablePublicKey) {
  const std::string tokens = R"({"discord":"d","imgur":"i","wolfram":"w")";
  const std::string secret_looking(63, 'c');
  for (const std::string& member : {std::string(), std::string(R"(,"discord_public_key":null)"),
                                    R"(,"discord_public_key":")" + secret_looking + "\"",
                                    R"(,"discord_public_key":")" + secret_looking + "z\""}) {
    SCOPED_TRACE(member);
    TemporaryDirectory directory;
    write_file(directory.path() / "auth.json", "[" + tokens + member + "}]");
    ChildProcess child(testing::marzipan_binary(), directory.path(),
                       {{"MARZIPAN_DISCORD_API", "10"},
                        {"MARZIPAN_COMMANDS", "slash"},
                        {"MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:0"}});
    const auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the binary did not stop";
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(child.standard_output(), "Error parsing discord public key, ");
    EXPECT_NE(child.standard_error().find("discord_public_key"), std::string::npos);
    EXPECT_EQ(child.standard_error().find(secret_looking), std::string::npos);
  }
}

TEST(BuildAuth, AnUnreadableAuthJsonIsAReadError) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO without a writer" : "a directory");
    TemporaryDirectory directory;
    const auto path = directory.path() / "auth.json";
    if (fifo)
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
      std::filesystem::create_directory(path);  // opens, but cannot be read
    ChildProcess child(testing::marzipan_binary(), directory.path());
    const auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "start-up hung";
    EXPECT_EQ(status->code, 2);
    EXPECT_EQ(child.standard_output(), "Error reading auth.json file, ");
    EXPECT_NE(child.standard_error().find(fifo ? "FIFO" : "directory"), std::string::npos)
        << child.standard_error();
  }
}

}  // namespace
}  // namespace marzipan::app
