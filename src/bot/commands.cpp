#include "bot/commands.hpp"

#include <string>

#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::bot {

std::string coinflip(random::Source& source, std::string_view author, std::string_view content) {
  // The first word is the command itself; the next two, when both are there, name the faces.
  const auto words = text::split_words(content, 3);
  if (words.size() >= 3) return coinflip_between(source, author, words[1], words[2]);
  return coinflip_between(source, author, "heads", "tails");
}

std::string coinflip_between(random::Source& source, std::string_view author,
                             std::string_view heads, std::string_view tails) {
  const bool shows_second_face = random::below(source, 100) % 2 == 1;
  const std::string_view face = shows_second_face ? tails : heads;
  return "<@" + std::string(author) + "> flipped a coin, it landed on **" + std::string(face) +
         "!**";
}

std::string roll(random::Source& source, std::string_view author) {
  const auto number = 1 + random::below(source, 100);
  // One allocation for the whole reply: the rolls of a burst are answered by the thousand.
  constexpr std::string_view middle = "> rolls a number between 1 and 100. They roll **";
  const std::string digits = std::to_string(number);
  std::string reply;
  reply.reserve(2 + author.size() + middle.size() + digits.size() + 3);
  return reply.append("<@").append(author).append(middle).append(digits).append("**.");
}

}  // namespace marzipan::bot
