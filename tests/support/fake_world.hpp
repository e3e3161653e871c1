#pragma once
// The shipped binary in a world of fakes: Discord, Reddit and redditbooru behind one CONNECT proxy,
// a working directory of its own with auth.json, and the bot started there with only HTTPS_PROXY
// and SSL_CERT_FILE pointing it at the fakes. Used by the end-to-end suite, the demo and the burst
// benchmark.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/fake_discord.hpp"
#include "support/fake_reddit.hpp"
#include "support/process.hpp"

namespace marzipan::testing {

inline constexpr std::string_view world_token = "e2e-token";
inline constexpr std::string_view bot_user_id = "1000";
inline constexpr std::string_view user_id = "4242";
// A subreddit served from the 100-post fixture, and a redditbooru source with a three-image list.
inline constexpr std::string_view world_subreddit = "aww";
inline constexpr std::string_view world_booru_source = "awwnime";

std::string auth_json(std::string_view token);

class FakeWorld {
 public:
  FakeWorld();
  ~FakeWorld();
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  FakeDiscord discord;
  FakeReddit reddit;

  const std::filesystem::path& directory() const { return directory_.path(); }
  void write_file(const std::string& name, const std::string& content) const;
  // Makes `domain` and its hosts unreachable: the proxy cannot open a tunnel to them.
  void cut_off(const std::string& domain);
  // Tunnels `domain` and its hosts to `port` of 127.0.0.1 (a Redis of the test's).
  void route(const std::string& domain, std::uint16_t port);
  // Sends this world's Reddit and redditbooru traffic to `other`'s fake: two bots, one Reddit.
  void share_reddit_of(const FakeWorld& other);
  // What the child's environment needs to reach the fakes (empty values unset a variable).
  std::map<std::string, std::string> environment() const;
  // Operator settings (MARZIPAN_* variables) the bots started later get on top of environment().
  void set_bot_settings(std::map<std::string, std::string> settings);
  // A program and its arguments that the bots started later are run through, such as prlimit
  // with the limits to start them under; it must exec the binary named last, keeping its PID.
  void set_bot_launcher(std::vector<std::string> launcher);

  // Starts the binary in the world's directory. Unless one was written, auth.json gets world_token
  // when `default_credentials` holds.
  ChildProcess& start_bot(bool default_credentials = true);
  ChildProcess& bot() { return *bot_; }
  // Starts the bot and waits for its running line.
  bool start_and_wait_running(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // A user's message in `channel`; the reply the bot posts there next, if one comes in time.
  std::optional<std::string> ask(const std::string& content, const std::string& channel = "500",
                                 std::chrono::milliseconds deadline = std::chrono::seconds(15));
  // A message injected without waiting; returns false when the gateway had no session.
  bool say(const std::string& content, const std::string& channel = "500",
           const std::string& author = std::string(user_id));
  // The contents of every reply posted so far, in arrival order, with their channel IDs.
  struct Reply {
    std::string channel;
    std::string content;
  };
  std::vector<Reply> replies() const;
  // Waits until at least `count` replies have arrived.
  bool wait_for_replies(std::size_t count,
                        std::chrono::milliseconds deadline = std::chrono::seconds(15)) const;

  // The qualifying links of the subreddit fixture and the links of the booru fixture.
  static const std::vector<std::string>& subreddit_links();
  static const std::vector<std::string>& booru_links();

 private:
  ConnectProxy proxy_;
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> bot_;
  std::map<std::string, std::string> bot_settings_;
  std::vector<std::string> bot_launcher_;
};

// Waits until process `pid` has a handler installed for `signal` (as /proc shows it): the bot
// subscribes to interrupt and terminate only after its running line.
bool wait_until_catching(pid_t pid, int signal,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The channel ID and content of a recorded message POST (empty when it is not one).
FakeWorld::Reply reply_of(const HttpRequest& post);

}  // namespace marzipan::testing
