#include "bot/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_loop.hpp"
#include "util/defaults.hpp"
#include "util/loop.hpp"

namespace marzipan::bot {
namespace {

constexpr const char* own_id = "100";
constexpr const char* user_id = "200";
constexpr const char* channel = "300";

struct Post {
  std::string channel;
  std::string text;
};

// Records every reply and every image word; the image lookup answers with a fixed text.
struct Recorder {
  std::vector<Post> posts;
  std::vector<std::string> image_words;
  std::string image_answer;

  void handle(const std::string& content, const std::string& author = user_id,
              MessageCommands accepted = {}) {
    const discord::Message message{author, content, channel};
    testing::run(message_create(
        own_id, message,
        [this](std::string_view to, std::string text) {
          posts.push_back({std::string(to), std::move(text)});
        },
        [this](std::string word) -> util::loop::Task<std::string> {
          image_words.push_back(word);
          co_return image_answer;
        },
        accepted));
  }
};

std::string coin(const std::string& face) {
  return "<@200> flipped a coin, it landed on **" + face + "!**";
}

enum class Answer { none, coin, roll, about, image };

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(MessageCreate, PrefixesAndCommandWords) {
  struct Case {
    const char* name;
    std::string content;
    Answer answer;
    std::string image_word;                 // for Answer::image
    std::vector<std::string> coin_faces{};  // for Answer::coin: the two possible faces
  };
  const std::string dotted_capital_i = "\xC4\xB0";
  const std::vector<Case> cases = {
      {"prefix alone", "m.", Answer::none, ""},
      {"other prefix alone", "//", Answer::none, ""},
      {"too short", "m", Answer::none, ""},
      {"empty", "", Answer::none, ""},
      {"single letter", "m.x", Answer::image, "x"},
      {"upper-case command and prefix", "M.COIN", Answer::coin, "", {"heads", "tails"}},
      {"mixed-case prefix", "m.Roll", Answer::roll, ""},
      {"slash prefix with a space", "// roll", Answer::roll, ""},
      {"tab after the prefix", "m.\troll", Answer::roll, ""},
      {"only spaces after the prefix", "m.   ", Answer::none, ""},
      {"only no-break spaces after the prefix", "//\xC2\xA0\xE3\x80\x80", Answer::none, ""},
      {"about text, extra words ignored", "//Source code please", Answer::about, ""},
      {"doubled letter before the prefix", "mm.roll", Answer::none, ""},
      {"prefix not at the start", " m.roll", Answer::none, ""},
      {"half of each prefix", "m/roll", Answer::none, ""},
      {"non-ASCII start", "\xC3\xA9.roll", Answer::none, ""},
      {"full-width letter start", "\xEF\xBC\xAD.roll", Answer::none, ""},
      {"comma is part of the word", "m.roll,", Answer::image, "roll,"},
      {"roll ignores further words", "m.roll 5 6", Answer::roll, ""},
      {"coinflip with faces lower-cased",
       "//coinflip Pizza Tacos",
       Answer::coin,
       "",
       {"pizza", "tacos"}},
      {"coin with one word falls back", "m.coin Pizza", Answer::coin, "", {"heads", "tails"}},
      {"faces split at no-break spaces",
       "m.coin\xC2\xA0"
       "A\xC2\xA0"
       "B",
       Answer::coin,
       "",
       {"a", "b"}},
      {"dotted capital I spells coinflip",
       "m.co" + dotted_capital_i + "nfl" + dotted_capital_i + "p",
       Answer::coin,
       "",
       {"heads", "tails"}},
      {"Kelvin sign lower-cases to k", "m.\xE2\x84\xAAitten", Answer::image, "kitten"},
      {"image word lower-cased", "//AWW please", Answer::image, "aww"},
      {"command word must be whole", "m.rolls", Answer::image, "rolls"},
      {"invalid UTF-8 in the word", "m.a\xFF", Answer::image, "a\xEF\xBF\xBD"},
      // Two million words, of which only the first three count.
      {"a 4 MB coin message", "m.coin" + repeated(" a", 2'000'000), Answer::coin, "", {"a", "a"}},
      {"a 4 MB roll message", "m.ROLL" + repeated(" \xE3\x80\x80x", 500'000), Answer::roll, ""},
      {"a 4 MB image word", "m." + repeated("Q", 4'000'000), Answer::image,
       repeated("q", 4'000'000)},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.handle(c.content);
    if (c.answer == Answer::none) {
      EXPECT_TRUE(recorder.posts.empty()) << c.name;
      EXPECT_TRUE(recorder.image_words.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(recorder.posts.size(), 1U) << c.name;
    const Post& post = recorder.posts.front();
    EXPECT_EQ(post.channel, channel) << c.name;
    EXPECT_EQ(recorder.image_words.size(), c.answer == Answer::image ? 1U : 0U) << c.name;
    switch (c.answer) {
      case Answer::coin:
        EXPECT_TRUE(post.text == coin(c.coin_faces[0]) || post.text == coin(c.coin_faces[1]))
            << c.name << ": " << post.text;
        break;
      case Answer::roll:
        EXPECT_EQ(post.text.rfind("<@200> rolls a number between 1 and 100. They roll **", 0), 0U)
            << c.name;
        break;
      case Answer::about: EXPECT_EQ(post.text, about_text) << c.name; break;
      case Answer::image:
        ASSERT_EQ(recorder.image_words.size(), 1U) << c.name;
        EXPECT_EQ(recorder.image_words.front(), c.image_word) << c.name;
        EXPECT_EQ(post.text, "I couldn't find that, sauce?") << c.name;
        break;
      case Answer::none: break;
    }
  }
}

// Messages that begin with the bot's mention are commands when mention commands are on; what
// follows the mention obeys the prefix commands' rules.
TEST(MessageCreate, MentionCommandsFollowTheAcceptedStyles) {
  struct Case {
    const char* name;
    std::string content;
    MessageCommands accepted;
    std::string answer_start;  // empty: no answer
  };
  const MessageCommands prefix_only{true, false};
  const MessageCommands mention_only{false, true};
  const MessageCommands both{true, true};
  const std::vector<Case> cases = {
      {"mention then roll", "<@100> roll", mention_only, "<@200> rolls"},
      {"nickname mention form", "<@!100> ROLL", mention_only, "<@200> rolls"},
      {"mention, tab and coin", "<@100>\tcoin", mention_only, "<@200> flipped"},
      {"no-break space after the mention", "<@100>\xC2\xA0source", mention_only, "Marzipan is"},
      {"image word after the mention", "<@100> AWW", mention_only, "I couldn't find"},
      {"no white space after the mention", "<@100>roll", mention_only, ""},
      {"mention alone", "<@100>", mention_only, ""},
      {"mention and spaces only", "<@100>   ", mention_only, ""},
      {"another user's mention", "<@101> roll", mention_only, ""},
      {"a longer ID beginning with ours", "<@1000> roll", mention_only, ""},
      {"mention not at the start", "hey <@100> roll", mention_only, ""},
      {"prefix ignored without prefix commands", "m.roll", mention_only, ""},
      {"mention ignored with prefix commands only", "<@100> roll", prefix_only, ""},
      {"both: prefix", "m.roll", both, "<@200> rolls"},
      {"both: mention", "<@100> roll", both, "<@200> rolls"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.handle(c.content, user_id, c.accepted);
    if (c.answer_start.empty()) {
      EXPECT_TRUE(recorder.posts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(recorder.posts.size(), 1U) << c.name;
    EXPECT_EQ(recorder.posts.front().text.rfind(c.answer_start, 0), 0U)
        << c.name << ": " << recorder.posts.front().text;
  }
  Recorder own;
  own.handle("<@100> roll", own_id, both);
  EXPECT_TRUE(own.posts.empty());
}

TEST(MessageCreate, OnlyTheBotsOwnMessagesAreIgnored) {
  Recorder recorder;
  recorder.handle("m.roll", own_id);
  EXPECT_TRUE(recorder.posts.empty());
  recorder.handle("m.roll", "101");  // another bot account is just another author
  ASSERT_EQ(recorder.posts.size(), 1U);
  EXPECT_EQ(recorder.posts.front().text.rfind("<@101> rolls", 0), 0U);
}

TEST(MessageCreate, PostsTheFoundImage) {
  Recorder recorder;
  recorder.image_answer = "https://i.redd.it/a.jpg";
  recorder.handle("m.aww");
  ASSERT_EQ(recorder.posts.size(), 1U);
  EXPECT_EQ(recorder.posts.front().text, "https://i.redd.it/a.jpg");
}

// A lookup that ends with a fault of the loop, as a cancelled wait does.
util::loop::Task<std::string> cancelled_lookup(std::string) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  timer.cancel();
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

TEST(MessageCreate, FailedImageLookupsBecomeTheNotFoundReply) {
  const std::vector<std::pair<const char*, ImageLookup>> lookups = {
      {"lookup throws at once",
       [](std::string) -> util::loop::Task<std::string> { throw std::runtime_error("boom"); }},
      {"task throws after a suspension",
       [](std::string) -> util::loop::Task<std::string> {
         co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                    boost::asio::use_awaitable);
         throw std::runtime_error("boom");
       }},
      {"task cancelled", cancelled_lookup},
      {"no lookup at all", ImageLookup{}},
  };
  for (const auto& [name, lookup] : lookups) {
    std::vector<std::string> texts;
    testing::run(message_create(
        own_id, {user_id, "m.aww", channel},
        [&texts](std::string_view, std::string text) { texts.push_back(std::move(text)); },
        lookup));
    EXPECT_EQ(texts, std::vector<std::string>{not_found_reply}) << name;
  }
}

TEST(MessageCreate, AFailingPostDoesNotEscape) {
  const PostReply failing_post = [](std::string_view, std::string) {
    throw std::runtime_error("send failed");
  };
  EXPECT_NO_THROW(
      testing::run(message_create(own_id, {user_id, "m.roll", channel}, failing_post, {})));
  EXPECT_NO_THROW(testing::run(message_create(own_id, {user_id, "m.aww", channel}, failing_post,
                                              {})));  // empty lookup as well
}

// A message is read once: a command only with a prefix or the mention and a word after it.
TEST(MessageCommand, ReadOnceFromTheMessage) {
  struct Case {
    std::string author;
    std::string content;
    bool command;
  };
  const std::vector<Case> cases = {
      {user_id, "m.x", true},    {user_id, "//roll", true}, {user_id, "M.   ", false},
      {own_id, "m.roll", false}, {user_id, "m.", false},    {user_id, "hello there", false},
  };
  for (const auto& c : cases) {
    discord::Message message{c.author, c.content, channel};
    EXPECT_EQ(message_command(own_id, message).has_value(), c.command) << c.content;
  }
}

TEST(AboutText, TwoSentencesEndingInTheSourceAddress) {
  const std::string second =
      "You can view the source code here: " + std::string(util::defaults::source_address);
  ASSERT_GT(about_text.size(), second.size() + 1);
  EXPECT_EQ(about_text.rfind("Marzipan is a Discord bot", 0), 0U);
  EXPECT_EQ(about_text.substr(about_text.size() - second.size()), second);
  EXPECT_EQ(about_text.substr(about_text.size() - second.size() - 2, 2), ". ");
  EXPECT_EQ(not_found_reply, "I couldn't find that, sauce?");
}

}  // namespace
}  // namespace marzipan::bot
