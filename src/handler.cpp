#include "handler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "commands.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "settings.hpp"
#include "util/text.hpp"

namespace marzipan {

const std::string about_text =
    "Marzipan is a Discord bot that flips coins, rolls numbers and finds pictures on Reddit. "
    "You can view the source code here: " +
    std::string(settings::source_address);
const std::string not_found_reply = "I couldn't find that, sauce?";

namespace {

// Any fault of the image lookup, a broken or missing channel included, means nothing was found.
std::string wait_for_image(const ImageLookup& find_image, std::string word) {
  try {
    auto answer = find_image(std::move(word));
    return answer.valid() ? answer.get() : std::string();
  } catch (...) {
    return {};
  }
}

void answer(std::string_view own_user_id, const discord::Message& message, const PostReply& post,
            const ImageLookup& find_image) {
  if (message.author_id == own_user_id) return;
  const std::string_view content = message.content;
  if (content.size() < 3) return;
  // Lower-casing two bytes of a multi-byte character yields U+FFFD, so such a start never counts.
  const std::string prefix = text::to_lower(content.substr(0, 2));
  if (prefix != "m." && prefix != "//") return;
  const std::string rest = text::to_lower(content.substr(2));
  const auto words = text::split_words(rest);
  if (words.empty()) return;

  const std::string& command = words.front();
  if (command == "coinflip" || command == "coin") {
    post(message.channel_id, coinflip(message.author_id, rest));
  } else if (command == "roll") {
    post(message.channel_id, roll(message.author_id));
  } else if (command == "source") {
    post(message.channel_id, about_text);
  } else {
    std::string link = wait_for_image(find_image, command);
    post(message.channel_id, link.empty() ? not_found_reply : std::move(link));
  }
}

}  // namespace

void message_create(std::string_view own_user_id, const discord::Message& message, const PostReply& post,
                    const ImageLookup& find_image) {
  // The client does not catch faults inside a handler; one escaping here would end the process.
  try {
    answer(own_user_id, message, post, find_image);
  } catch (...) {
  }
}

void message_create(discord::Session& session, const discord::Message& message) {
  try {
    message_create(
        session.own_user_id(), message,
        [&session](std::string_view channel_id, std::string text) { session.send(channel_id, text); },
        [](std::string word) { return images::get_image(std::move(word)); });
  } catch (...) {
  }
}

}  // namespace marzipan
