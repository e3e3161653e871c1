#include "bot/games.hpp"

#include <string>

#include "util/random.hpp"

namespace marzipan::bot {

std::string coinflip_between(util::random::Source& source, std::string_view author,
                             std::string_view heads, std::string_view tails) {
  const bool shows_second_face = util::random::below(source, 100) % 2 == 1;
  const std::string_view face = shows_second_face ? tails : heads;
  return "<@" + std::string(author) + "> flipped a coin, it landed on **" + std::string(face) +
         "!**";
}

std::string roll(util::random::Source& source, std::string_view author) {
  const auto number = 1 + util::random::below(source, 100);
  // One allocation for the whole reply: the rolls of a burst are answered by the thousand.
  constexpr std::string_view middle = "> rolls a number between 1 and 100. They roll **";
  const std::string digits = std::to_string(number);
  std::string reply;
  reply.reserve(2 + author.size() + middle.size() + digits.size() + 3);
  return reply.append("<@").append(author).append(middle).append(digits).append("**.");
}

}  // namespace marzipan::bot
