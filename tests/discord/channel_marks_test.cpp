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
  std::map<std::string, std::string> bodies;      // by path; others get 404
  std::map<std::string, net::Response> failures;  // by path, in place of a body
  std::chrono::milliseconds delay{20};
  std::vector<std::string> asked;
  int answered = 0;
};

util::loop::Task<net::Response> answer_later(std::shared_ptr<Answers> answers, std::string path) {
  boost::asio::steady_timer timer(testing::test_loop(), answers->delay);
  co_await timer.async_wait(util::loop::use_tuple);
  ++answers->answered;
  if (const auto failure = answers->failures.find(path); failure != answers->failures.end())
    co_return failure->second;
  net::Response response;
  const auto found = answers->bodies.find(path);
  response.status = found == answers->bodies.end() ? 404 : 200;
  response.body =
      found == answers->bodies.end() ? R"({"message":"Unknown Channel"})" : found->second;
  co_return response;
}

ChannelMarks::Fetch fetch_from(std::shared_ptr<Answers> answers) {
  return [answers](Route route) {
    EXPECT_EQ(route.method, "GET");
    answers->asked.push_back(route.path);
    return answer_later(answers, std::move(route.path));
  };
}

// `count` questions about `where` at once; how many were answered yes.
util::loop::Task<int> ask_at_once(const ChannelMarks* marks, ChannelSeen where, int count) {
  std::vector<util::loop::Pending<bool>> answers;
  for (int i = 0; i < count; ++i)
    answers.push_back(util::loop::Pending<bool>::start(testing::test_executor(),
                                                       marks->admits(where), "test question"));
  int yes = 0;
  for (const auto& answer : answers) {
    EXPECT_TRUE(co_await answer.ready_by(std::chrono::steady_clock::now() + 20s));
    yes += answer.value() ? 1 : 0;
  }
  co_return yes;
}

util::loop::Task<void> apply_on_loop(ChannelMarks* marks, ChannelChange change) {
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
    // Obfuscated, as Discord sends a channel the bot cannot view; and one without its nsfw.
    answers->bodies["channels/19"] =
        R"({"id":"19","type":0,"nsfw":true,"flags":131072,"name":"___hidden___"})";
    answers->bodies["channels/20"] = R"({"id":"20","type":0,"guild_id":"1"})";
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
      {"19", false},  // obfuscated
      {"20", false},  // no nsfw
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
  EXPECT_EQ(told(R"({"id":"99","type":0,"nsfw":false})"), 0);
  EXPECT_EQ(told(R"({"id":"99","type":11,"parent_id":"12"})"), 0);  // a thread is no parent
  EXPECT_EQ(answers->asked.size(), asked_before);
  // An obfuscated channel object, or one without nsfw, tells nothing: the channel is looked up.
  EXPECT_EQ(told(R"({"id":"99","type":0,"nsfw":true,"flags":131072})"), 0);
  EXPECT_EQ(answers->asked.size(), asked_before + 1);
}

// Runs the loop until `done` holds or `limit` passed; whether it holds.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return testing::run(
      [](std::function<bool()> check, std::chrono::milliseconds within) -> util::loop::Task<bool> {
        const auto until = std::chrono::steady_clock::now() + within;
        boost::asio::steady_timer tick(testing::test_loop());
        while (!check() && std::chrono::steady_clock::now() < until) {
          tick.expires_after(5ms);
          co_await tick.async_wait(util::loop::use_tuple);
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
  const auto both = testing::run([](const ChannelMarks* m) -> util::loop::Task<int> {
    const auto first = util::loop::Pending<bool>::start(
        testing::test_executor(), m->admits(ChannelSeen{"10"}), "test question");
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
  using What = ChannelChange::What;
  using Kind = ChannelFacts::Kind;
  apply({What::updated, "10", {Kind::channel, false, {}}});
  EXPECT_EQ(ask(marks, "10"), 0);
  EXPECT_EQ(ask(marks, "12"), 0);  // its parent's mark went
  apply({What::updated, "10", {Kind::channel, true, {}}});
  apply({What::updated, "12", {Kind::thread, false, "11"}});
  EXPECT_EQ(ask(marks, "12"), 0);  // moved under an ordinary channel
  const auto asked = answers->asked.size();
  apply({What::updated, "77", {Kind::channel, true, {}}});  // never asked about
  EXPECT_EQ(marks.size(), 3u);
  apply({What::deleted, "10", {}});
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_EQ(answers->asked.size(), asked);
}

TEST_F(Marks, AnUnknownMarkIsLookedUpAgainAtTheNextQuestion) {
  ChannelMarks marks(fetch_from(answers));
  EXPECT_EQ(ask(marks, "10"), 1);
  const auto apply = [&](ChannelChange change) {
    testing::run(apply_on_loop(&marks, std::move(change)));
  };
  // Obfuscated while held: neither marked nor ordinary, but asked again.
  apply({ChannelChange::What::unknown, "10", {}});
  EXPECT_EQ(marks.size(), 0u);
  EXPECT_EQ(ask(marks, "10"), 1);
  EXPECT_EQ(answers->asked.size(), 2u);
  // Obfuscated while its lookup is under way: the answer is not kept, the question gets no mark.
  answers->delay = 200ms;
  const auto during = testing::run([](ChannelMarks* m) -> util::loop::Task<int> {
    const auto question = util::loop::Pending<bool>::start(
        testing::test_executor(), m->admits(ChannelSeen{"18"}), "question");
    boost::asio::steady_timer pause(testing::test_loop(), 50ms);
    co_await pause.async_wait(util::loop::use_tuple);
    m->apply({ChannelChange::What::unknown, "18", {}});
    EXPECT_TRUE(co_await question.ready_by(std::chrono::steady_clock::now() + 20s));
    co_return question.value() ? 1 : 0;
  }(&marks));
  EXPECT_EQ(during, 0);
  answers->bodies["channels/18"] = R"({"id":"18","type":0,"nsfw":true})";
  EXPECT_EQ(ask(marks, "18"), 1);
  EXPECT_EQ(answers->asked.size(), 4u);
}

// Channel events as the gateway sends them, through the frame decoder: what each says of which
// channel. An obfuscated channel (flag 1 << 17) or one without nsfw has an unknown mark.
TEST(ChannelEvents, SayEachChannelsMarkOrThatItIsUnknown) {
  using What = ChannelChange::What;
  using Kind = ChannelFacts::Kind;
  struct Said {
    What what;
    std::string id;
    Kind kind = Kind::channel;
    bool nsfw = false;
    std::string parent_id{};
  };
  struct Case {
    std::string type, data;
    std::vector<Said> said;
  };
  const std::string hidden = R"("name":"___hidden___","flags":131072)";
  const Case cases[] = {
      {"CHANNEL_UPDATE",
       R"({"id":"5","type":0,"nsfw":true,"parent_id":"4","name":"x","flags":0})",
       {{What::updated, "5", Kind::channel, true}}},
      {"CHANNEL_CREATE", R"({"id":"5","type":0,"nsfw":false})", {{What::updated, "5"}}},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"nsfw":false,"flags":16})", {{What::updated, "5"}}},
      {"CHANNEL_UPDATE",
       R"({"id":"5","type":0,"nsfw":true,)" + hidden + "}",
       {{What::unknown, "5"}}},
      {"CHANNEL_UPDATE",
       R"({"id":"5","type":0,"nsfw":null,)" + hidden + "}",
       {{What::unknown, "5"}}},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"flags":131088})", {{What::unknown, "5"}}},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0})", {{What::unknown, "5"}}},  // no nsfw
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"nsfw":1})", {{What::unknown, "5"}}},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"nsfw":true,"flags":"0"})", {{What::unknown, "5"}}},
      {"CHANNEL_UPDATE", R"({"id":"5","nsfw":true})", {{What::unknown, "5"}}},  // no type
      {"THREAD_CREATE",
       R"({"id":"6","type":11,"parent_id":"5","flags":0})",
       {{What::updated, "6", Kind::thread, false, "5"}}},
      {"THREAD_UPDATE",
       R"({"id":"6","type":11,"parent_id":"5"})",
       {{What::updated, "6", Kind::thread, false, "5"}}},
      {"THREAD_UPDATE",
       R"({"id":"6","type":11,"parent_id":"5",)" + hidden + "}",
       {{What::unknown, "6"}}},
      {"THREAD_UPDATE", R"({"id":"6","type":11})", {{What::unknown, "6"}}},
      {"THREAD_UPDATE", R"({"id":"6","type":11,"parent_id":"five"})", {{What::unknown, "6"}}},
      {"CHANNEL_DELETE", R"({"id":"5",)" + hidden + "}", {{What::deleted, "5"}}},
      {"THREAD_DELETE", R"({"id":"6","parent_id":"5"})", {{What::deleted, "6"}}},
      {"CHANNEL_UPDATE",
       R"({"id":"123456789012345678901","type":0,"nsfw":true})",
       {}},  // 21 digits
      {"CHANNEL_UPDATE", R"({"id":5,"type":0,"nsfw":true})", {}},
      {"CHANNEL_UPDATE", R"([])", {}},
      {"GUILD_UPDATE", R"({"id":"5","type":0,"nsfw":true})", {}},
      // A server's channels and threads, and nothing else of it: members the bot does not read
      // (even nested ones named like those it does), other lists, odd orders.
      {"GUILD_CREATE",
       R"({"id":"1","name":"x","roles":[{"id":"2","type":0,"nsfw":true}],"channels":[)"
       R"({"type":0,"permission_overwrites":[{"id":"3","type":0}],"nsfw":true,"id":"7"},)"
       R"({"id":"8","type":0,"nsfw":false,"topic":{"id":"9"}},)"
       R"({"id":"10","type":2,)" +
           hidden +
           R"(},)"
           R"({"id":"11","type":0,"flags":0},)"
           R"({"id":"12","type":4,"nsfw":[true]},)"
           R"({"id":"123456789012345678901234567890123","type":0,"nsfw":true},)"
           R"(42,"text",{"type":0,"nsfw":true}],)"
           R"("threads":[{"id":"13","type":11,"parent_id":"7","member":{"id":"1"}},)"
           R"({"id":"14","type":12,"parent_id":"8",)" +
           hidden + R"(}],"nsfw":true})",
       {{What::updated, "7", Kind::channel, true},
        {What::updated, "8"},
        {What::unknown, "10"},
        {What::unknown, "11"},
        {What::unknown, "12"},
        {What::updated, "13", Kind::thread, false, "7"},
        {What::unknown, "14"}}},
      {"GUILD_CREATE", R"({"id":"1","unavailable":true})", {}},
      {"GUILD_CREATE", R"({"id":"1","channels":{"id":"7","type":0,"nsfw":true}})", {}},
  };
  FrameDecoder decoder;
  // Small frames and large ones are read by different parsers: each case is read both ways.
  const std::string padding = R"("padding":")" + std::string(70000, 'x') + R"(",)";
  for (const auto& c : cases) {
    for (const std::string& pad : {std::string(), padding}) {
      const auto frame =
          R"({"op":0,"s":1,)" + pad + R"("t":")" + c.type + R"(","d":)" + c.data + "}";
      const auto shown = c.data + (pad.empty() ? "" : " (large)");
      const auto decoded = decoder.decode(frame, false);
      ASSERT_TRUE(decoded.ok() && decoded.value()) << shown;
      const Frame& read = *decoded.value();
      std::vector<ChannelChange> changes;
      if (read.event != nullptr) changes = channel_changes_of(read.event_type, *read.event);
      ASSERT_EQ(changes.size(), c.said.size()) << shown;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& said = c.said[i];
        EXPECT_EQ(changes[i].what, said.what) << shown << " #" << i;
        EXPECT_EQ(changes[i].id, said.id) << shown << " #" << i;
        if (said.what != What::updated) continue;
        EXPECT_EQ(changes[i].facts.kind, said.kind) << shown << " #" << i;
        EXPECT_EQ(changes[i].facts.nsfw, said.nsfw) << shown << " #" << i;
        EXPECT_EQ(changes[i].facts.parent_id, said.parent_id) << shown << " #" << i;
      }
    }
  }
}

TEST(ChannelEvents, AGuildCreatesChannelsAreBoundedAndLeaveNothingBehind) {
  std::string channels;
  for (std::size_t i = 0; i < guild_channels_limit + 5; ++i)
    channels += std::string(i ? "," : "") + R"({"id":")" + std::to_string(1000 + i) +
                R"(","type":0,"nsfw":true,"name":"channel"})";
  FrameDecoder decoder;
  const auto frame = R"({"op":0,"s":1,"t":"GUILD_CREATE","d":{"channels":[)" + channels +
                     R"(],"threads":[{"id":"5","type":11,"parent_id":"1000"}]}})";
  const auto decoded = decoder.decode(frame, false);
  ASSERT_TRUE(decoded.ok() && decoded.value() && decoded.value()->event);
  EXPECT_EQ(channel_changes_of(EventType::guild_create, *decoded.value()->event).size(),
            guild_channels_limit);
  // A smaller server, read by simdjson: the same bound over channels and threads together.
  std::string some;
  for (int i = 0; i < 3; ++i)
    some += std::string(i ? "," : "") + R"({"id":")" + std::to_string(1000 + i) +
            R"(","type":0,"nsfw":true})";
  const auto small =
      decoder.decode(R"({"op":0,"s":1,"t":"GUILD_CREATE","d":{"channels":[)" + some + "]}}", false);
  ASSERT_TRUE(small.ok() && small.value() && small.value()->event);
  EXPECT_EQ(channel_changes_of(EventType::guild_create, *small.value()->event).size(), 3u);
  // The next server starts afresh.
  const auto next = decoder.decode(
      R"({"op":0,"s":2,"t":"GUILD_CREATE","d":{"channels":[{"id":"5","type":0,"nsfw":false}]}})",
      false);
  ASSERT_TRUE(next.ok() && next.value() && next.value()->event);
  EXPECT_EQ(channel_changes_of(EventType::guild_create, *next.value()->event).size(), 1u);
}

}  // namespace
}  // namespace marzipan::discord
