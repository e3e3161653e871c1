#include "commands.hpp"

#include <string>

#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan {

std::string coinflip(std::string_view author, std::string_view content) {
  const bool shows_second_face = random::below(100) % 2 == 1;
  // The first word is the command itself; the next two, when both are there, name the faces.
  const auto words = text::split_words(content, 3);
  std::string heads = "heads";
  std::string tails = "tails";
  if (words.size() >= 3) {
    heads = words[1];
    tails = words[2];
  }
  const std::string& face = shows_second_face ? tails : heads;
  return "<@" + std::string(author) + "> flipped a coin, it landed on **" + face + "!**";
}

std::string roll(std::string_view author) {
  const auto number = 1 + random::below(100);
  return "<@" + std::string(author) + "> rolls a number between 1 and 100. They roll **" + std::to_string(number) +
         "**.";
}

}  // namespace marzipan
