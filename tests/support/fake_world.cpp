#include "support/fake_world.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/paths.hpp"
#include "support/proxied_environment.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {

namespace {

const std::string booru_list =
    R"([{"cdnUrl":"https:\/\/cdn.redditbooru.com\/images\/1.jpg","id":1},)"
    R"({"cdnUrl":"https://cdn.redditbooru.com/images/2.png","id":2},)"
    R"({"cdnUrl":"https://cdn.redditbooru.com/images/3.gif","id":3}])";

FakeReply json_reply(std::string body) {
  FakeReply reply;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::string auth_json(std::string_view token) {
  boost::json::object credentials;
  credentials["discord"] = token;
  credentials["imgur"] = "imgur-unused";
  credentials["wolfram"] = "wolfram-unused";
  return boost::json::serialize(boost::json::array{credentials});
}

FakeWorld::FakeWorld() : proxy_(discord.port()) {
  proxy_.route("reddit.com", reddit.port());
  proxy_.route("redditbooru.com", reddit.port());
  discord.expect_authorization("Bot " + std::string(world_token));
  forbid_in_output(std::string(world_token));
  discord.set_user_id(std::string(bot_user_id));
  discord.set_heartbeat_interval(std::chrono::milliseconds(1000));
  reddit.serve_sources(json_reply(R"([{"title":"AwwNime","id":1},{"title":"Moescape","id":2}])"));
  reddit.serve_images(world_booru_source, json_reply(booru_list));
  FakeReply listing = json_reply(read_fixture("reddit-listing-100.json"));
  listing.gzip = true;  // as Reddit sends it
  reddit.serve_listing(world_subreddit, listing);
}

FakeWorld::~FakeWorld() {
  if (bot_) bot_.reset();  // killed before the fakes go
}

void FakeWorld::write_file(const std::string& name, const std::string& content) const {
  std::ofstream(directory() / name, std::ios::binary) << content;
}

void FakeWorld::cut_off(const std::string& domain) {
  // Port 0 cannot be connected to, so the proxy answers the CONNECT with 502.
  proxy_.route(domain, 0);
}

void FakeWorld::route(const std::string& domain, std::uint16_t port) { proxy_.route(domain, port); }

void FakeWorld::share_reddit_of(const FakeWorld& other) {
  proxy_.route("reddit.com", other.reddit.port());
  proxy_.route("redditbooru.com", other.reddit.port());
}

std::map<std::string, std::string> FakeWorld::environment() const {
  return proxied_environment(proxy_.url());
}

void FakeWorld::set_bot_settings(std::map<std::string, std::string> settings) {
  bot_settings_ = std::move(settings);
}

void FakeWorld::set_bot_launcher(std::vector<std::string> launcher) {
  bot_launcher_ = std::move(launcher);
}

ChildProcess& FakeWorld::start_bot(bool default_credentials) {
  if (default_credentials && !std::filesystem::exists(directory() / "auth.json"))
    write_file("auth.json", auth_json(world_token));
  bot_.reset();
  auto child_environment = environment();
  for (const auto& [name, value] : bot_settings_) child_environment[name] = value;
  if (bot_launcher_.empty()) {
    bot_ = std::make_unique<ChildProcess>(marzipan_binary(), directory(), child_environment);
  } else {
    std::vector<std::string> arguments(bot_launcher_.begin() + 1, bot_launcher_.end());
    arguments.push_back(marzipan_binary().string());
    bot_ = std::make_unique<ChildProcess>(bot_launcher_.front(), directory(), child_environment,
                                          arguments);
  }
  return *bot_;
}

bool FakeWorld::start_and_wait_running(std::chrono::milliseconds deadline) {
  return start_bot().wait_for_output("Bot is now running. Press Ctrl+C to exit.\n", deadline);
}

bool FakeWorld::say(const std::string& content, const std::string& channel,
                    const std::string& author) {
  return discord.inject_message(author, content, channel);
}

std::optional<std::string> FakeWorld::ask(const std::string& content, const std::string& channel,
                                          std::chrono::milliseconds deadline) {
  const std::size_t before = discord.record().posts.size();
  if (!say(content, channel)) return std::nullopt;
  std::optional<std::string> answer;
  discord.wait_until(
      [&](const DiscordRecord& record) {
        for (std::size_t i = before; i < record.posts.size(); ++i) {
          auto reply = reply_of(record.posts[i]);
          if (reply.channel == channel) {
            answer = reply.content;
            return true;
          }
        }
        return false;
      },
      deadline);
  return answer;
}

std::vector<FakeWorld::Reply> FakeWorld::replies() const {
  std::vector<Reply> all;
  for (const auto& post : discord.record().posts) all.push_back(reply_of(post));
  return all;
}

bool FakeWorld::wait_for_replies(std::size_t count, std::chrono::milliseconds deadline) const {
  return discord.wait_until(
      [count](const DiscordRecord& record) { return record.posts.size() >= count; }, deadline);
}

bool wait_until_catching(pid_t pid, int signal, std::chrono::milliseconds deadline) {
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  const std::string status_file = "/proc/" + std::to_string(pid) + "/status";
  do {
    std::ifstream status(status_file);
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      const auto caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ull << (signal - 1))) return true;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(5));  // polling /proc, not waiting on time
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

FakeWorld::Reply reply_of(const HttpRequest& post) {
  auto channel = channel_of_post(post);  // under any API version
  if (channel.empty()) return {};
  const auto body = util::json::parse(post.body);
  return {std::move(channel), util::json::get_text(body, {"content"}).value_or("")};
}

const std::vector<std::string>& FakeWorld::subreddit_links() {
  static const std::vector<std::string> links = [] {
    const std::set<std::string> hints = {"image", "link", "rich:video"};
    const std::set<std::string> hosts = {"i.redd.it", "i.imgur.com"};
    const auto listing = util::json::parse(read_fixture("reddit-listing-100.json"));
    std::vector<std::string> found;
    const auto count = util::json::get_integer(listing, {"data", "dist"}).value_or(0);
    for (std::int64_t r = 0; r < count; ++r) {
      const auto hint =
          util::json::get_text(listing, {"data", "children", r, "data", "post_hint"}).value_or("");
      const auto domain =
          util::json::get_text(listing, {"data", "children", r, "data", "domain"}).value_or("");
      if (hints.contains(hint) || hosts.contains(domain))
        found.push_back(
            util::json::get_text(listing, {"data", "children", r, "data", "url"}).value_or(""));
    }
    return found;
  }();
  return links;
}

const std::vector<std::string>& FakeWorld::booru_links() {
  static const std::vector<std::string> links = {
      "https://cdn.redditbooru.com/images/1.jpg",
      "https://cdn.redditbooru.com/images/2.png",
      "https://cdn.redditbooru.com/images/3.gif",
  };
  return links;
}

}  // namespace marzipan::testing
