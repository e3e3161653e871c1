#include "bot/interactions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "bot/autocomplete.hpp"
#include "support/prometheus_text.hpp"
#include "support/test_loop.hpp"
#include "util/metrics.hpp"

namespace marzipan::bot {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Discord's rules for a chat-input command, as it validates a bulk overwrite.
TEST(CommandSet, FollowsDiscordsRules) {
  const std::regex name_rule("^[-_a-z0-9]{1,32}$");
  std::vector<std::string> names;
  for (const auto& value : command_set()) {
    const auto& command = value.as_object();
    const std::string name(command.at("name").as_string());
    names.push_back(name);
    EXPECT_TRUE(std::regex_match(name, name_rule)) << name;
    const auto description = command.at("description").as_string().size();
    EXPECT_TRUE(description >= 1 && description <= 100) << name;
    EXPECT_EQ(boost::json::serialize(command.at("integration_types")), "[0,1]") << name;
    EXPECT_EQ(boost::json::serialize(command.at("contexts")), "[0,1,2]") << name;
    bool optional_seen = false;
    if (!command.contains("options")) continue;
    for (const auto& option_value : command.at("options").as_array()) {
      const auto& option = option_value.as_object();
      EXPECT_TRUE(std::regex_match(std::string(option.at("name").as_string()), name_rule));
      const auto size = option.at("description").as_string().size();
      EXPECT_TRUE(size >= 1 && size <= 100);
      const bool required = option.at("required").as_bool();
      EXPECT_FALSE(required && optional_seen)
          << name << ": a required option after an optional one";
      optional_seen = optional_seen || !required;
    }
  }
  EXPECT_THAT(names, ::testing::ElementsAre("coin", "roll", "source", "picture"));
}

// What GET answers for a set registered earlier: Discord's own fields added, arrays reordered.
boost::json::value registered_as_discord_answers() {
  boost::json::array answer;
  int id = 1;
  for (const auto& value : command_set()) {
    auto command = value.as_object();
    command["id"] = std::to_string(1000 + id++);
    command["application_id"] = "42";
    command["version"] = "1300000000000000000";
    command["default_member_permissions"] = nullptr;
    command["nsfw"] = false;
    command["contexts"] = boost::json::array{2, 0, 1};
    if (command.contains("options")) {
      for (auto& option : command["options"].as_array()) {
        auto& o = option.as_object();
        if (!o.at("required").as_bool()) o.erase("required");  // Discord leaves a false one out
      }
    }
    answer.push_back(command);
  }
  return answer;
}

TEST(SameCommands, OnlyADifferenceInWhatTheBotSetsCounts) {
  EXPECT_TRUE(same_commands(registered_as_discord_answers(), command_set()));
  EXPECT_FALSE(same_commands(boost::json::array{}, command_set()));
  EXPECT_FALSE(same_commands(boost::json::value(nullptr), command_set()));

  auto changed_description = registered_as_discord_answers();
  changed_description.as_array()[1].as_object()["description"] = "Roll a die";
  EXPECT_FALSE(same_commands(changed_description, command_set()));

  auto extra = registered_as_discord_answers();
  extra.as_array().push_back(boost::json::parse(R"({"name":"old","type":1,"description":"x"})"));
  EXPECT_FALSE(same_commands(extra, command_set()));

  auto no_autocomplete = registered_as_discord_answers();
  no_autocomplete.as_array()[3].as_object()["options"].as_array()[0].as_object().erase(
      "autocomplete");
  EXPECT_FALSE(same_commands(no_autocomplete, command_set()));

  auto guild_only = registered_as_discord_answers();
  guild_only.as_array()[0].as_object()["integration_types"] = boost::json::array{0};
  EXPECT_FALSE(same_commands(guild_only, command_set()));
}

std::string interaction_json(const std::string& command, const std::string& options,
                             std::int64_t type = discord::protocol::interaction_command,
                             bool in_guild = true) {
  const std::string user = R"({"id":"200","username":"someone","global_name":"Some One"})";
  return R"({"id":"900","application_id":"42","type":)" + std::to_string(type) +
         R"(,"token":"aW50ZXJhY3Rpb24.token-value_1","version":1,"locale":"en-GB",)" +
         R"("channel_id":"300","app_permissions":"0","context":)" + (in_guild ? "0" : "1") +
         R"(,"data":{"id":"77","name":")" + command + R"(","type":1,"options":)" + options + "}," +
         (in_guild ? R"("guild_id":"500","member":{"roles":[],"user":)" + user + "}"
                   : R"("user":)" + user) +
         "}";
}

struct ParseCase {
  const char* name;
  std::string body;
  bool ok;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
class InteractionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InteractionParse, TakesWellFormedOnesOnly) {
  const auto parsed = interaction_of(boost::json::parse(GetParam().body));
  EXPECT_EQ(parsed.ok(), GetParam().ok) << parsed.error();
  if (parsed.ok() && parsed.value().type == discord::protocol::interaction_command) {
    EXPECT_EQ(parsed.value().user_id, "200");
    EXPECT_EQ(parsed.value().token, "aW50ZXJhY3Rpb24.token-value_1");
  }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

const std::string coin_options = R"([{"name":"first","type":3,"value":"Pizza"}])";

INSTANTIATE_TEST_SUITE_P(
    Table, InteractionParse,
    ::testing::Values(
        ParseCase{"InAGuild", interaction_json("coin", coin_options), true},
        ParseCase{"InADm",
                  interaction_json("coin", "[]", discord::protocol::interaction_command, false),
                  true},
        ParseCase{"NoOptionsField",
                  replaced(interaction_json("roll", "[]"), R"(,"options":[])", ""), true},
        ParseCase{"PingNeedsNoData", R"({"id":"1","application_id":"2","type":1,"token":"t"})",
                  true},
        ParseCase{"MissingId", replaced(interaction_json("roll", "[]"), R"("id":"900",)", ""),
                  false},
        ParseCase{"IdNotASnowflake",
                  replaced(interaction_json("roll", "[]"), R"("900")", R"("9a")"), false},
        ParseCase{"TokenWithASpace",
                  replaced(interaction_json("roll", "[]"), "token-value", "token value"), false},
        ParseCase{"TokenTooLong",
                  replaced(interaction_json("roll", "[]"), "token-value", std::string(600, 'x')),
                  false},
        ParseCase{"NoApplicationId",
                  replaced(interaction_json("roll", "[]"), R"("application_id":"42",)", ""), false},
        ParseCase{"TypeAsText",
                  replaced(interaction_json("roll", "[]"), R"("type":2)", R"("type":"2")"), false},
        ParseCase{"DataNotAnObject",
                  R"({"id":"1","application_id":"2","type":2,"token":"t","data":[]})", false},
        ParseCase{"NoUser",
                  R"({"id":"1","application_id":"2","type":2,"token":"t","data":{"name":"roll"}})",
                  false},
        ParseCase{"OptionValueNotText",
                  interaction_json("coin", R"([{"name":"first","type":4,"value":5}])"), false},
        ParseCase{"TooManyOptions",
                  interaction_json(
                      "coin", "[" +
                                  [] {
                                    std::string many;
                                    for (int i = 0; i < 26; ++i)
                                      many += std::string(i ? "," : "") +
                                              R"({"name":"o","type":3,"value":"v"})";
                                    return many;
                                  }() +
                                  "]"),
                  false}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(InteractionParse, ReadsTheChannelTheAnswerGoesTo) {
  using Kind = discord::ChannelFacts::Kind;
  struct Case {
    std::string channel;  // replaces the channel_id member
    std::string id;
    std::optional<Kind> kind;
    bool nsfw = false;
    std::string parent{};
  };
  const Case cases[] = {
      {R"("channel_id":"300","channel":{"id":"300","type":0,"nsfw":true})", "300", Kind::channel,
       true},
      {R"("channel_id":"300","channel":{"id":"300","type":0,"nsfw":false})", "300", Kind::channel},
      {R"("channel_id":"301","channel":{"id":"301","type":11,"parent_id":"300"})", "301",
       Kind::thread, false, "300"},
      {R"("channel_id":"302","channel":{"id":"302","type":1})", "302", Kind::direct},
      // Without a usable object the channel is looked up by its ID.
      {R"("channel_id":"303","channel":{"id":"303","type":11})", "303", std::nullopt},
      {R"("channel_id":"306","channel":{"id":"306","type":0})", "306", std::nullopt},
      {R"("channel_id":"304")", "304", std::nullopt},
      {R"("channel":{"id":"305","type":0,"nsfw":false})", "305", Kind::channel},
      {R"("channel_id":"x")", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = interaction_of(boost::json::parse(
        replaced(interaction_json("roll", "[]"), R"("channel_id":"300")", c.channel)));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const auto& seen = parsed.value().channel;
    EXPECT_EQ(seen.id, c.id) << c.channel;
    EXPECT_FALSE(seen.direct);
    ASSERT_EQ(seen.facts.has_value(), c.kind.has_value()) << c.channel;
    if (!c.kind) continue;
    EXPECT_EQ(seen.facts->kind, *c.kind) << c.channel;
    EXPECT_EQ(seen.facts->nsfw, c.nsfw) << c.channel;
    EXPECT_EQ(seen.facts->parent_id, c.parent) << c.channel;
  }
}

// Records the callback and the edit; the image lookup answers after `image_delay`.
struct Exchange {
  std::vector<std::string> callbacks;
  std::vector<std::string> edits;
  std::chrono::milliseconds image_delay{0};
  std::string image_answer = "https://i.redd.it/picture.png";
  std::vector<std::string> words;
  testing::OwnLoop* loop = nullptr;  // none: the test program's loop

  void run(const std::string& body, AnswerTimings timings = {50ms, 300ms}) {
    auto parsed = interaction_of(boost::json::parse(body));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    Callbacks answers{[this](std::string callback) -> util::loop::Task<void> {
                        callbacks.push_back(std::move(callback));
                        co_return;
                      },
                      [this](std::string content) -> util::loop::Task<void> {
                        edits.push_back(std::move(content));
                        co_return;
                      }};
    // The lookup may outlive the exchange (a late picture): it holds copies only.
    auto lookup = [this](std::string word) -> util::loop::Task<std::string> {
      words.push_back(word);
      const std::string found = image_answer;
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, image_delay);
      co_await wait.async_wait(util::loop::use_tuple);
      co_return found;
    };
    auto answered = [](Interaction i, Callbacks c, ImageLookup l,
                       AnswerTimings t) -> util::loop::Task<bool> {
      co_await answer(std::move(i), std::move(c), std::move(l), t);
      co_return true;
    }(std::move(parsed).value(), std::move(answers), lookup, timings);
    if (loop != nullptr) {
      loop->run(std::move(answered));
    } else {
      testing::run(std::move(answered));
    }
  }
  std::string content(std::size_t i = 0) const {
    return std::string(boost::json::parse(callbacks.at(i)).at("data").at("content").as_string());
  }
};

// Over REST the callback goes to the interaction's route, unless its 3 s have passed: Discord
// would refuse it, so it is not sent, and counted as expired.
TEST(RepliesOverRest, ACallbackPastItsWindowIsNotSent) {
  std::vector<std::string> paths;
  const RestCall call = [&paths](discord::Route route,
                                 std::string) -> util::loop::Task<net::Response> {
    paths.push_back(route.method + " " + route.path);
    net::Response ok;
    ok.status = 204;
    co_return ok;
  };
  const auto expired = [] {
    return testing::sample_value(util::metrics::exposition_text(testing::test_executor()),
                                 R"(marzipan_interaction_callbacks_total{outcome="expired"})")
        .value_or(0);
  };
  auto parsed = interaction_of(boost::json::parse(interaction_json("roll", "[]")));
  ASSERT_TRUE(parsed.ok());
  Interaction interaction = std::move(parsed).value();
  const double before = expired();
  for (const auto age : {0ms, 3500ms}) {
    interaction.received = std::chrono::steady_clock::now() - age;
    const Callbacks callbacks = callbacks_over_rest(call, interaction);
    testing::run([](Callbacks c) -> util::loop::Task<bool> {
      co_await c.respond(message_response("x"));
      co_return true;
    }(callbacks));
  }
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0],
            "POST interactions/" + interaction.id + "/" + interaction.token + "/callback");
  EXPECT_EQ(expired(), before + 1);
}

TEST(Answer, CommandsAnswerAtOnceLikeTheirPrefixForms) {
  struct Case {
    const char* name;
    std::string command;
    std::string options;
    std::vector<std::string> possible;  // empty: checked by its start below
    std::string start;
  };
  const std::vector<Case> cases = {
      {"coin between two options, lower-cased",
       "coin",
       R"([{"name":"first","type":3,"value":"Pizza"},{"name":"second","type":3,"value":"Tacos"}])",
       {"<@200> flipped a coin, it landed on **pizza!**",
        "<@200> flipped a coin, it landed on **tacos!**"},
       ""},
      {"coin with one option is heads or tails",
       "coin",
       coin_options,
       {"<@200> flipped a coin, it landed on **heads!**",
        "<@200> flipped a coin, it landed on **tails!**"},
       ""},
      {"coin alone",
       "coin",
       "[]",
       {"<@200> flipped a coin, it landed on **heads!**",
        "<@200> flipped a coin, it landed on **tails!**"},
       ""},
      {"roll", "roll", "[]", {}, "<@200> rolls a number between 1 and 100. They roll **"},
      {"source", "source", "[]", {about_text}, ""},
  };
  for (const bool in_guild : {true, false}) {
    for (const auto& c : cases) {
      Exchange exchange;
      exchange.run(
          interaction_json(c.command, c.options, discord::protocol::interaction_command, in_guild));
      ASSERT_EQ(exchange.callbacks.size(), 1u) << c.name;
      const auto callback = boost::json::parse(exchange.callbacks[0]);
      EXPECT_EQ(callback.at("type").as_int64(), 4) << c.name;
      EXPECT_EQ(boost::json::serialize(callback.at("data").at("allowed_mentions")),
                R"({"parse":[]})")
          << c.name;
      if (c.possible.empty())
        EXPECT_THAT(exchange.content(), StartsWith(c.start)) << c.name;
      else
        EXPECT_THAT(c.possible, ::testing::Contains(exchange.content())) << c.name;
      EXPECT_TRUE(exchange.edits.empty()) << c.name;
    }
  }
}

TEST(Answer, AQuickPictureIsTheAnswerASlowOneIsDeferredThenEdited) {
  Exchange quick;
  quick.run(interaction_json("picture", R"([{"name":"word","type":3,"value":"AWW"}])"));
  ASSERT_EQ(quick.callbacks.size(), 1u);
  EXPECT_EQ(quick.content(), quick.image_answer);
  EXPECT_THAT(quick.words, ::testing::ElementsAre("aww"));
  EXPECT_TRUE(quick.edits.empty());

  Exchange slow;
  slow.image_delay = 120ms;
  slow.run(interaction_json("picture", R"([{"name":"word","type":3,"value":"aww"}])"));
  ASSERT_EQ(slow.callbacks.size(), 1u);
  EXPECT_EQ(slow.callbacks[0], R"({"type":5})");
  EXPECT_THAT(slow.edits, ::testing::ElementsAre(slow.image_answer));

  Exchange nothing;
  nothing.image_delay = 120ms;
  nothing.image_answer = "";
  nothing.run(interaction_json("picture", R"([{"name":"word","type":3,"value":"aww"}])"));
  EXPECT_THAT(nothing.edits, ::testing::ElementsAre(not_found_reply));

  // Past the token's life the edit could only fail: it is dropped.
  Exchange too_late;
  too_late.image_delay = 600ms;
  too_late.run(interaction_json("picture", R"([{"name":"word","type":3,"value":"aww"}])"));
  EXPECT_EQ(too_late.callbacks.size(), 1u);
  EXPECT_TRUE(too_late.edits.empty());

  // A word past Discord's limit is not looked for.
  Exchange huge;
  huge.run(interaction_json(
      "picture", R"([{"name":"word","type":3,"value":")" + std::string(6001, 'a') + R"("}])"));
  EXPECT_TRUE(huge.words.empty());
  EXPECT_EQ(huge.content(), not_found_reply);
}

TEST(Answer, UnknownCommandsAndTypesGetNoAnswer) {
  Exchange unknown;
  unknown.run(interaction_json("dance", "[]"));
  EXPECT_TRUE(unknown.callbacks.empty());
  Exchange component;
  component.run(interaction_json("roll", "[]", 3));
  EXPECT_TRUE(component.callbacks.empty());
}

// Changes the autocomplete words of `on` as `change` says, on the loop.
void change_words(testing::OwnLoop* on, void (*change)(autocomplete::Index&)) {
  on->run([](void (*f)(autocomplete::Index&)) -> util::loop::Task<void> {
    f(autocomplete::of(co_await boost::asio::this_coro::executor));
  }(change));
}

// On a loop of its own, whose autocomplete words start empty.
TEST(Answer, AutocompleteOffersSourcesThenFreshWordsByPrefix) {
  testing::OwnLoop own;
  change_words(&own, [](autocomplete::Index& index) {
    autocomplete::set_sources(index, {"awwnime", "moescape", "awoo"});
    autocomplete::remember(index, "aww");
    autocomplete::remember(index, "awesome");
    autocomplete::remember(index, "cats");
    autocomplete::remember(index, "awkward", autocomplete::Clock::now() - 4h);  // stale by now
  });
  const auto choices_for = [&own](const std::string& typed) {
    Exchange exchange;
    exchange.loop = &own;
    exchange.run(interaction_json(
        "picture", R"([{"name":"word","type":3,"value":")" + typed + R"(","focused":true}])",
        discord::protocol::interaction_autocomplete));
    EXPECT_EQ(exchange.callbacks.size(), 1u);
    std::vector<std::string> names;
    const auto callback = boost::json::parse(exchange.callbacks.at(0));
    EXPECT_EQ(callback.at("type").as_int64(), 8);
    for (const auto& choice : callback.at("data").at("choices").as_array())
      names.emplace_back(choice.at("value").as_string());
    return names;
  };
  EXPECT_THAT(choices_for("aw"), ::testing::ElementsAre("awoo", "awwnime", "awesome", "aww"));
  EXPECT_THAT(choices_for("AWW"), ::testing::ElementsAre("awwnime", "aww"));
  EXPECT_THAT(choices_for("zzz"), ::testing::IsEmpty());
  EXPECT_EQ(choices_for("").size(), 6u);
  change_words(&own, [](autocomplete::Index& index) {
    for (int i = 0; i < 40; ++i) autocomplete::remember(index, "word" + std::to_string(i));
  });
  EXPECT_EQ(choices_for("word").size(), 25u);
}

}  // namespace
}  // namespace marzipan::bot
