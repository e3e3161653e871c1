#pragma once
// What every image test stands on: a fake Reddit/redditbooru reached under the real host names,
// and a cache directory of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "images/cache.hpp"
#include "images/images.hpp"
#include "images/reddit_oauth.hpp"
#include "images/state.hpp"
#include "support/fake_reddit.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_loop.hpp"
#include "util/loop.hpp"
#include "util/random.hpp"

namespace marzipan::testing {

class ImagesTest : public ::testing::Test {
 protected:
  ImagesTest() {
    fake.aim(env);
    // The real hosts (reached through the fake), logged out unless a test gives it a Reddit app.
    config.cache_location = cache.path().string() + "/";
    testing::run(seed_draws());
  }

  // The same draws whichever tests ran before, so a test's random picks do not hang on the order.
  static util::loop::Task<void> seed_draws() {
    util::random::seed(util::random::of(co_await boost::asio::this_coro::executor), 20240101);
  }

  // The test's own lookup state, made from `config` and `faults` as they are at its first use;
  // every request of the test shares it.
  const std::shared_ptr<images::Images::State>& state() const {
    if (!state_) state_ = std::make_shared<images::Images::State>(config, faults);
    return state_;
  }
  images::Images lookup() const { return images::Images(state()); }
  // The next request goes to a new lookup made from `config` and `faults` as they are then, as in
  // a restarted process: only the cache is kept.
  void restart() { state_.reset(); }

  // A request started on the loop with the test's lookup; its future receives the one answer.
  std::future<std::string> start_request(const std::string& word) const {
    return boost::asio::co_spawn(testing::test_loop(), lookup().get_image(word),
                                 boost::asio::use_future);
  }

  // The one answer of a request; a hung request fails the test instead of hanging it.
  std::string ask(const std::string& word) const {
    auto answer = start_request(word);
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << word;
      return "<no answer>";
    }
    return answer.get();
  }

  std::filesystem::path entry(const std::string& word) const { return cache.path() / word; }

  // An entry holding `body`, last modified `age` ago (negative: in the future).
  void write_entry(const std::string& word, const std::string& body,
                   std::chrono::seconds age = std::chrono::seconds(0)) const {
    std::ofstream(entry(word), std::ios::binary) << body;
    std::filesystem::last_write_time(entry(word),
                                     std::filesystem::file_time_type::clock::now() - age);
  }

  std::string read_entry(const std::string& word) const {
    std::ifstream in(entry(word), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    for (const auto& file : std::filesystem::directory_iterator(cache.path()))
      names.push_back(file.path().filename().string());
    return names;
  }

  TemporaryDirectory cache;
  FakeReddit fake;
  ScopedEnv env;
  images::Config config;
  images::Faults faults;

 private:
  mutable std::shared_ptr<images::Images::State> state_;
};

// A reply whose body is `body`.
inline FakeReply reply_with(std::string body) {
  FakeReply reply;
  reply.body = std::move(body);
  return reply;
}

// A listing of posts given as (post_hint, domain, url); an empty hint or domain is left out.
struct Post {
  std::string post_hint;
  std::string domain;
  std::string url;
};
inline std::string listing(const std::string& dist, const std::vector<Post>& posts) {
  std::string children;
  for (const Post& post : posts) {
    if (!children.empty()) children += ",";
    children += R"({"kind":"t3","data":{)";
    if (!post.post_hint.empty()) children += R"("post_hint":")" + post.post_hint + R"(",)";
    if (!post.domain.empty()) children += R"("domain":")" + post.domain + R"(",)";
    children += R"("url":")" + post.url + R"("}})";
  }
  const std::string dist_member = dist.empty() ? "" : R"("dist":)" + dist + ",";
  return R"({"kind":"Listing","data":{)" + dist_member + R"("children":[)" + children + "]}}";
}

}  // namespace marzipan::testing
