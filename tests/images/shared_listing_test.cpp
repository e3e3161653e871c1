// One fetch per word: concurrent lookups of a word share the first one's fetch, and every lookup
// gets one answer however that fetch ends.
#include "images/shared_listing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "images_fixture.hpp"
#include "support/test_loop.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string picture = "https://i.redd.it/shared.jpg";

std::string one_image(const std::string& url) { return listing("1", {{"image", "", url}}); }

// The words `images` is looking up now, counted on the loop where they change.
util::loop::Task<std::size_t> count_in_flight(std::shared_ptr<images::Images::State> images) {
  co_return images->lookups.size();
}
std::size_t in_flight(const std::shared_ptr<images::Images::State>& images) {
  return testing::run(count_in_flight(images));
}

enum class Source { logged_out, reddit_app, redditbooru };

struct Burst {
  const char* name;
  Source source;
};

void PrintTo(const Burst& c, std::ostream* out) { *out << c.name; }

class OneFetchPerWord : public ImagesTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(OneFetchPerWord, FiftyLookupsOfAnUncachedWordMakeOneRequest) {
  // The body comes late, so the burst is all there while the first fetch runs.
  FakeReply slow = reply_with(one_image(picture));
  slow.stall_body = 300ms;
  std::string host(web_host);
  std::string target = listing_target("aww");
  std::size_t requests = 1;
  switch (GetParam().source) {
    case Source::logged_out: fake.serve_listing("aww", slow); break;
    case Source::reddit_app:
      config.reddit = images::RedditApp{"my-id", "my-secret", ""};
      fake.accept_app("my-id", "my-secret");
      fake.serve_oauth_listing("aww", slow);
      host = oauth_host;
      target = oauth_listing_target("aww");
      requests = 2;  // and the token
      break;
    case Source::redditbooru:
      config.redditbooru_sources = {"aww"};
      slow.body = R"([{"cdnUrl":")" + picture + R"("}])";
      fake.serve_images("aww", slow);
      host = "aww.redditbooru.com";
      target = images_target;
      break;
  }

  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 50; ++i) answers.push_back(start_request("aww"));
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), picture);
  }
  EXPECT_EQ(fake.requests_to(host, target), 1u);
  EXPECT_EQ(fake.request_count(), requests);
  EXPECT_EQ(cache_files(), std::vector<std::string>{"aww"});
  EXPECT_EQ(in_flight(state()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, OneFetchPerWord,
                         ::testing::Values(Burst{"LoggedOutListing", Source::logged_out},
                                           Burst{"ApiListing", Source::reddit_app},
                                           Burst{"RedditbooruImageList", Source::redditbooru}),
                         [](const auto& named) { return std::string(named.param.name); });

// A fetch that holds until the test lets it go.
struct Gate {
  Gate() : timer(testing::test_executor()) {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::steady_timer timer;
  bool released = false;
  std::promise<void> reached;
};

util::loop::Task<images::Fetched> held_fetch(std::shared_ptr<Gate> gate, bool fails) {
  gate->reached.set_value();
  if (!gate->released) {
    auto [error] =
        co_await gate->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!gate->released) throw boost::system::system_error(error);  // cancelled
  }
  if (fails) throw std::runtime_error("the fetch failed");
  co_return images::Fetched{images::parse_listing(one_image(picture)), std::nullopt};
}

enum class Ending { answers, throws, is_cancelled };

struct FirstLookup {
  const char* name;
  Ending ending;
};

void PrintTo(const FirstLookup& c, std::ostream* out) { *out << c.name; }

class FirstLookupEnds : public ImagesTest, public ::testing::WithParamInterface<FirstLookup> {};

TEST_P(FirstLookupEnds, EveryWaiterGetsOneAnswerAndNoneWaitsPastItsLimit) {
  const Ending ending = GetParam().ending;
  auto gate = std::make_shared<Gate>();
  boost::asio::cancellation_signal cancel;
  auto first = boost::asio::co_spawn(
      testing::test_loop(),
      images::shared_listing(state(), config.cache_location, "aww", 30s,
                             held_fetch(gate, ending == Ending::throws)),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_EQ(gate->reached.get_future().wait_for(30s), std::future_status::ready);

  const auto wait = [&](std::chrono::milliseconds limit) {
    return boost::asio::co_spawn(testing::test_loop(),
                                 images::shared_listing(state(), config.cache_location, "aww",
                                                        limit, held_fetch(gate, false)),
                                 boost::asio::use_future);
  };
  std::vector<std::future<images::Found>> patient;
  // Far past the test's own deadlines: a waiter left to its limit fails the test.
  for (int i = 0; i < 5; ++i) patient.push_back(wait(10min));
  auto impatient = wait(1ms);
  ASSERT_EQ(impatient.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(impatient.get().listing, nullptr);  // given up while the first lookup still runs
  EXPECT_EQ(in_flight(state()), 1u);

  boost::asio::post(testing::test_loop(), [&] {
    if (ending == Ending::is_cancelled) {
      cancel.emit(boost::asio::cancellation_type::terminal);
    } else {
      gate->released = true;
      gate->timer.cancel();
    }
  });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  images::Listing shared;
  if (ending == Ending::answers) {
    shared = first.get().listing;
    EXPECT_NE(shared, nullptr);
  } else {
    EXPECT_ANY_THROW(first.get());
  }
  for (auto& waiter : patient) {
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    const images::Found found = waiter.get();
    EXPECT_EQ(found.listing, shared);  // the very listing the first lookup made, or nothing
    EXPECT_FALSE(found.from_cache);
  }
  EXPECT_EQ(in_flight(state()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, FirstLookupEnds,
                         ::testing::Values(FirstLookup{"WithAListing", Ending::answers},
                                           FirstLookup{"WithAFault", Ending::throws},
                                           FirstLookup{"ByCancellation", Ending::is_cancelled}),
                         [](const auto& named) { return std::string(named.param.name); });

}  // namespace
}  // namespace marzipan::testing
