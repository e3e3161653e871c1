// A channel's age-restricted mark: what channel objects and channel events say, one lookup for any
// number of questions about one channel, the limits of the memory, and no mark on every failure.
#include "discord/channel_marks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_loop.hpp"
#include "util/loop.hpp"
#include "util/pending.hpp"

namespace marzipan::discord {
namespace {

using namespace std::chrono_literals;

// GET channels/{id} as a test's Discord answers it: the body of each channel, after a delay.
struct Answers {
  std::map<std::string, std::string> bodies;  // by path; others get 404
  std::map<std::string, net::Response> failures;  // by path, in place of a body
  std::chrono::milliseconds delay{20};
  std::vector<std::string> asked;
  int answered = 0;
};

loop::Task<net::Response> answer_later(std::shared_ptr<Answers> answers, std::string path) {
  boost::asio::steady_timer timer(testing::test_loop(), answers->delay);
  co_await timer.async_wait(loop::use_tuple);
  ++answers->answered;
  if (const auto failure = answers->failures.find(path); failure != answers->failures.end())
    co_return failure->second;
  net::Response response;
  const auto found = answers->bodies.find(path);
  response.status = found == answers->bodies.end() ? 404 : 200;
  response.body = found == answers->bodies.end() ? R"({"message":"Unknown Channel"})" : found->second;
  co_return response;
}

ChannelMarks::Fetch fetch_from(std::shared_ptr<Answers> answers) {
  return [answers](std::string path) {
    answers->asked.push_back(path);
    return answer_later(answers, std::move(path));
  };
}

// `count` questions about `where` at once; how many were answered yes.
loop::Task<int> ask_at_once(const ChannelMarks* marks, ChannelSeen where, int count) {
  std::vector<loop::Pending<bool>> answers;
  for (int i = 0; i < count; ++i)
    answers.push_back(loop::Pending<bool>::start(testing::test_executor(), marks->admits(where),
                                                 "test question"));
  int yes = 0;
  for (const auto& answer : answers) {
    EXPECT_TRUE(co_await answer.ready_by(std::chrono::steady_clock::now() + 20s));
    yes += answer.value() ? 1 : 0;
  }
  co_return yes;
}

loop::Task<void> apply_on_loop(ChannelMarks* marks, ChannelChange change) {
  marks->apply(change);
  co_return;
}

int ask(const ChannelMarks& marks, const std::string& id, int count = 1) {
  return testing::run(ask_at_once(&marks, ChannelSeen{id}, count));
}

class Marks : public ::testing::Test {
 protected:
  Marks() {
    answers->bodies["channels/10"] = R"({"id":"10","type":0,"nsfw":true,"guild_id":"1"})";
    answers->bodies["channels/11"] = R"({"id":"11","type":0,"nsfw":false,"guild_id":"1"})";
    answers->bodies["channels/12"] = R"({"id":"12","type":11,"parent_id":"10","guild_id":"1"})";
    answers->bodies["channels/13"] = R"({"id":"13","type":11,"parent_id":"11","guild_id":"1"})";
    answers->bodies["channels/14"] = R"({"id":"14","type":1})";
    answers->bodies["channels/15"] = R"({"id":"15","type":0,"nsfw":"true"})";
    answers->bodies["channels/16"] = R"(not json)";
  }
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
};

TEST_F(Marks, AFloodOfQuestionsAboutOneUnknownChannelMakesOneLookup) {
  ChannelMarks marks(fetch_from(answers));
  EXPECT_EQ(ask(marks, "10", 500), 500);
  EXPECT_EQ(ask(marks, "10", 50), 50);  // remembered
  EXPECT_EQ(answers->asked, std::vector<std::string>{"channels/10"});
  EXPECT_EQ(ask(marks, "11", 500), 0);
  EXPECT_EQ(answers->asked.size(), 2u);
}

TEST_F(Marks, OnlyMarkedChannelsAndThreadsUnderThemAdmit) {
  ChannelMarks marks(fetch_from(answers));
  const std::pair<std::string, bool> cases[] = {
      {"10", true},   // marked
      {"11", false},  // ordinary
      {"12", true},   // a thread under a marked channel
      {"13", false},  // a thread under an ordinary one
      {"14", false},  // a DM
      {"15", false},  // nsfw that is no boolean
      {"16", false},  // an unreadable answer
      {"17", false},  // refused (404)
      {"x1", false},  // no snowflake: never asked
      {"", false},
  };
  for (const auto& [id, admits] : cases) EXPECT_EQ(ask(marks, id), admits ? 1 : 0) << id;
  for (const auto& path : answers->asked) EXPECT_NE(path, "channels/x1");
  // Told by an interaction's channel object: no lookup, except for a thread's parent.
  const auto asked_before = answers->asked.size();
  const auto told = [&](std::string json, bool direct = false) {
    return testing::run(ask_at_once(
        &marks, ChannelSeen{"99", channel_facts_of(boost::json::parse(json)), direct}, 1));
  };
  EXPECT_EQ(told(R"({"id":"99","type":0,"nsfw":true})"), 1);
  EXPECT_EQ(told(R"({"id":"99","type":0,"nsfw":true})", true), 0);  // a DM whatever it says
  EXPECT_EQ(told(R"({"id":"99","type":0})"), 0);
  EXPECT_EQ(told(R"({"id":"99","type":11,"parent_id":"12"})"), 0);  // a thread is no parent
  EXPECT_EQ(answers->asked.size(), asked_before);
}

// Runs the loop until `done` holds or `limit` passed; whether it holds.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return testing::run([](std::function<bool()> check, std::chrono::milliseconds within)
                          -> loop::Task<bool> {
    const auto until = std::chrono::steady_clock::now() + within;
    boost::asio::steady_timer tick(testing::test_loop());
    while (!check() && std::chrono::steady_clock::now() < until) {
      tick.expires_after(5ms);
      co_await tick.async_wait(loop::use_tuple);
    }
    co_return check();
  }(done, limit));
}

TEST_F(Marks, ALookupPastItsLimitAdmitsNothingUntilItsLateAnswerSetsTheMark) {
  answers->delay = 300ms;
  ChannelMarks marks(fetch_from(answers), {.lookup_timeout = 50ms});
  EXPECT_EQ(ask(marks, "10", 20), 0);
  EXPECT_EQ(ask(marks, "10", 20), 0);  // remembered as timed out, not asked again
  EXPECT_EQ(answers->asked.size(), 1u);
  // Discord's answer came after all: the channel is marked, with no further lookup.
  ASSERT_TRUE(run_until([&] { return answers->answered == 1; }));
  int marked = 0;
  for (int i = 0; i < 200 && marked == 0; ++i) {
    marked = ask(marks, "10");
    if (marked == 0) run_until([] { return false; }, 10ms);
  }
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(answers->asked.size(), 1u);
}

TEST_F(Marks, TheLimitRunsFromTheSendNotFromTheWaitForAPlace) {
  // One lookup at a time, each answered after 200 ms, its limit 300 ms: the second channel's
  // question waits 200 ms for its place, 400 ms in all, and is still answered.
  answers->bodies["channels/18"] = R"({"id":"18","type":0,"nsfw":true,"guild_id":"1"})";
  answers->delay = 200ms;
  ChannelMarks marks(fetch_from(answers), {.lookups_at_once = 1, .lookup_timeout = 300ms});
  const auto both = testing::run([](const ChannelMarks* m) -> loop::Task<int> {
    const auto first = loop::Pending<bool>::start(testing::test_executor(),
                                                  m->admits(ChannelSeen{"10"}), "test question");
    co_return co_await ask_at_once(m, ChannelSeen{"18"}, 1) +
        (co_await first.ready_by(std::chrono::steady_clock::now() + 20s) && first.value() ? 1 : 0);
  }(&marks));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(answers->asked.size(), 2u);
}

TEST_F(Marks, AFailureIsRememberedForTenSecondsARefusalForAMinute) {
  // The table's lives shrunk: a failure is forgotten at once, a refusal kept for a minute.
  const auto status = [](long code) {
    net::Response response;
    response.status = code;
    response.body = R"({"message":"no"})";
    return response;
  };
  net::Response no_answer;
  no_answer.failure = net::Failure::no_response;
  struct Case {
    std::string what;
    std::optional<net::Response> answer;  // none: past the lookup's limit
    bool asked_again;
  };
  const Case cases[] = {
      {"timed out", std::nullopt, true}, {"500", status(500), true},
      {"503", status(503), true},        {"no answer", no_answer, true},
      {"unreadable", status(200), true}, {"403", status(403), false},
      {"404", status(404), false},
  };
  for (const auto& c : cases) {
    auto own = std::make_shared<Answers>();
    own->delay = c.answer ? 1ms : 300ms;
    if (c.answer) own->failures["channels/10"] = *c.answer;
    ChannelMarks marks(fetch_from(own),
                       {.lookup_timeout = 100ms, .refusal_life = 60s, .failure_life = 0ms});
    EXPECT_EQ(ask(marks, "10"), 0) << c.what;
    EXPECT_EQ(ask(marks, "10"), 0) << c.what;
    EXPECT_EQ(own->asked.size(), c.asked_again ? 2u : 1u) << c.what;
  }
  // The shipped lives.
  EXPECT_EQ(ChannelMarkLimits{}.failure_life, 10s);
  EXPECT_EQ(ChannelMarkLimits{}.refusal_life, 60s);
}

TEST_F(Marks, TheMemoryIsBoundedInCountAndTime) {
  {
    ChannelMarks marks(fetch_from(answers), {.channels = 2});
    for (const char* id : {"10", "11", "14", "15"}) ask(marks, id);
    EXPECT_EQ(marks.size(), 2u);
    ask(marks, "10");  // pushed out, so asked again
    EXPECT_EQ(answers->asked.size(), 5u);
  }
  answers->asked.clear();
  ChannelMarks marks(fetch_from(answers), {.life = 0ms, .refusal_life = 0ms});
  ask(marks, "10");
  ask(marks, "10");
  ask(marks, "17");
  ask(marks, "17");
  EXPECT_EQ(answers->asked.size(), 4u);
}

TEST_F(Marks, ChannelEventsReplaceWhatIsHeldAndNothingElse) {
  ChannelMarks marks(fetch_from(answers));
  EXPECT_EQ(ask(marks, "10"), 1);
  EXPECT_EQ(ask(marks, "12"), 1);
  const auto apply = [&](ChannelChange change) {
    testing::run(apply_on_loop(&marks, std::move(change)));
  };
  apply({ChannelChange::What::channel_updated, "10", false, {}});
  EXPECT_EQ(ask(marks, "10"), 0);
  EXPECT_EQ(ask(marks, "12"), 0);  // its parent's mark went
  apply({ChannelChange::What::channel_updated, "10", true, {}});
  apply({ChannelChange::What::thread_updated, "12", false, "11"});
  EXPECT_EQ(ask(marks, "12"), 0);  // moved under an ordinary channel
  const auto asked = answers->asked.size();
  apply({ChannelChange::What::channel_updated, "77", true, {}});  // never asked about
  EXPECT_EQ(marks.size(), 3u);
  apply({ChannelChange::What::deleted, "10", false, {}});
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_EQ(answers->asked.size(), asked);
}

TEST(ChannelEvents, DecodeOnlyTheMarkAndAUsableId) {
  struct Case {
    std::string type, data;
    std::optional<ChannelChange> change;
  };
  using What = ChannelChange::What;
  const Case cases[] = {
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"nsfw":true,"parent_id":"4","name":"x"})",
       ChannelChange{What::channel_updated, "5", true, {}}},
      {"CHANNEL_UPDATE", R"({"id":"5","nsfw":1})", ChannelChange{What::channel_updated, "5", false, {}}},
      {"THREAD_UPDATE", R"({"id":"6","parent_id":"5"})", ChannelChange{What::thread_updated, "6", false, "5"}},
      {"THREAD_UPDATE", R"({"id":"6"})", std::nullopt},
      {"THREAD_UPDATE", R"({"id":"6","parent_id":"five"})", std::nullopt},
      {"CHANNEL_DELETE", R"({"id":"5"})", ChannelChange{What::deleted, "5", false, {}}},
      {"THREAD_DELETE", R"({"id":"6","parent_id":"5"})", ChannelChange{What::deleted, "6", false, {}}},
      {"CHANNEL_UPDATE", R"({"id":"123456789012345678901"})", std::nullopt},  // 21 digits
      {"CHANNEL_UPDATE", R"({"id":5})", std::nullopt},
      {"CHANNEL_UPDATE", R"([])", std::nullopt},
      {"CHANNEL_CREATE", R"({"id":"5","nsfw":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = json::parse(R"({"op":0,"s":1,"t":")" + c.type + R"(","d":)" + c.data + "}");
    const auto change = channel_change_of(event_type_of(c.type), event);
    ASSERT_EQ(change.has_value(), c.change.has_value()) << c.type << " " << c.data;
    if (!change) continue;
    EXPECT_EQ(change->what, c.change->what) << c.data;
    EXPECT_EQ(change->id, c.change->id) << c.data;
    EXPECT_EQ(change->nsfw, c.change->nsfw) << c.data;
    EXPECT_EQ(change->parent_id, c.change->parent_id) << c.data;
  }
}

}  // namespace
}  // namespace marzipan::discord
