#include "bot/command.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bot/handler.hpp"
#include "bot/metrics.hpp"
#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace marzipan::bot {
namespace {

using CommandKind::coin;
using CommandKind::image;
using CommandKind::roll;
using CommandKind::source;
using Source = CommandSource;

// One table for both: a message's unknown word is a picture's, an interaction's unknown name is
// no command; "coinflip" is a message word only, since no application command has that name.
TEST(CommandKind, OneTableForMessageWordsAndCommandNames) {
  struct Case {
    const char* word;
    std::optional<CommandKind> as_message;
    std::optional<CommandKind> as_interaction;
  };
  const Case cases[] = {
      {"coin", coin, coin},           {"coinflip", coin, std::nullopt},
      {"roll", roll, roll},           {"source", source, source},
      {"picture", image, image},      {"aww", image, std::nullopt},
      {"rolls", image, std::nullopt}, {"ROLL", image, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_kind(c.word, Source::prefix), c.as_message) << c.word;
    EXPECT_EQ(command_kind(c.word, Source::mention), c.as_message) << c.word;
    EXPECT_EQ(command_kind(c.word, Source::slash), c.as_interaction) << c.word;
  }
}

// A message becomes its command once: who asked, the faces, the word, and for a picture where
// its answer goes (a message from no server is a DM).
TEST(MessageCommand, CarriesWhoAskedTheFacesAndWhereAPictureGoes) {
  discord::Message in_server{"200", "M.Coin Pizza Tacos", "300"};
  in_server.in_guild = true;
  const auto flip = message_command("100", in_server);
  ASSERT_TRUE(flip);
  EXPECT_EQ(flip->kind, coin);
  EXPECT_EQ(flip->source, Source::prefix);
  EXPECT_EQ(flip->author, "200");
  EXPECT_EQ(flip->faces, (std::pair<std::string, std::string>{"pizza", "tacos"}));

  for (const bool in_guild : {true, false}) {
    discord::Message asked{"200", "<@100> AWW", "300"};
    asked.in_guild = in_guild;
    const auto picture = message_command("100", asked, {false, true});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->kind, image);
    EXPECT_EQ(picture->source, Source::mention);
    EXPECT_EQ(picture->word, "aww");
    EXPECT_EQ(picture->where.id, "300");
    EXPECT_FALSE(picture->where.facts);
    EXPECT_EQ(picture->where.direct, !in_guild);
  }
}

// A coin's faces are the second and third words of its message when both are there.
TEST(MessageCommand, FacesComeFromTheSecondAndThirdWordsWhenBothAreThere) {
  using Faces = std::pair<std::string, std::string>;
  for (const auto& [content, faces] :
       std::vector<std::pair<std::string, Faces>>{{"m.coin", {"heads", "tails"}},
                                                  {"m.coin pizza", {"heads", "tails"}},
                                                  {"m.coinflip Pizza tacos", {"pizza", "tacos"}},
                                                  {"m.coin a b c d", {"a", "b"}},
                                                  {"m.coin \t x\xC2\xA0y  ", {"x", "y"}},
                                                  {"m.coin **bold** <@1>", {"**bold**", "<@1>"}}}) {
    discord::Message message{"200", content, "300"};
    const auto flip = message_command("100", message);
    ASSERT_TRUE(flip) << content;
    EXPECT_EQ(flip->faces, faces) << content;
  }
}

// The answer goes through the strategy: at once without a lookup for the games and an empty
// word; a picture through the lookup for the command's channel, waited for when nothing defers.
TEST(Answer, GoesThroughTheRepliesAndLooksUpOnlyPictures) {
  struct Case {
    Command command;
    std::string found;        // what the lookup answers
    std::string reply_start;  // of the one answer
    bool looked_up;
  };
  Command picture;
  picture.word = "aww";
  picture.where = discord::ChannelSeen{"301", discord::ChannelFacts{}, false};
  Command no_word;
  Command dice;
  dice.kind = roll;
  dice.author = "7";
  const std::vector<Case> cases = {
      {picture, "https://i.redd.it/a.png", "https://i.redd.it/a.png", true},
      {picture, "", "I couldn't find that, sauce?", true},
      {no_word, "x", "I couldn't find that, sauce?", false},
      {dice, "x", "<@7> rolls a number between 1 and 100.", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    std::vector<std::string> asked_channels;
    Replies replies;
    replies.answer = [&answers](std::string text) {
      answers.push_back(std::move(text));
      return done();
    };
    const ImageLookupFor lookup_for = [&](const discord::ChannelSeen& where) -> ImageLookup {
      asked_channels.push_back(where.id);
      return [found = c.found](std::string) -> util::loop::Task<std::string> { co_return found; };
    };
    testing::run(answer(c.command, replies, lookup_for));
    ASSERT_EQ(answers.size(), 1u) << c.reply_start;
    EXPECT_EQ(answers[0].rfind(c.reply_start, 0), 0u) << answers[0];
    EXPECT_EQ(asked_channels,
              c.looked_up ? std::vector<std::string>{"301"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace marzipan::bot
