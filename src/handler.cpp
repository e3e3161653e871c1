#include "handler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "commands.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "settings.hpp"
#include "util/metrics.hpp"
#include "util/text.hpp"

namespace marzipan {

const std::string about_text =
    "Marzipan is a Discord bot that flips coins, rolls numbers and finds pictures on Reddit. "
    "You can view the source code here: " +
    std::string(settings::source_address);
const std::string not_found_reply = "I couldn't find that, sauce?";

namespace {

// Any fault of the image lookup means nothing was found.
loop::Task<std::string> wait_for_image(const ImageLookup& find_image, std::string word) {
  try {
    co_return co_await find_image(std::move(word));
  } catch (...) {
    loop::report_fault("image lookup", std::current_exception());
  }
  co_return std::string{};
}

loop::Task<void> answer(const discord::Message& message, const PostReply& post,
                        const ImageLookup& find_image) {
  const std::string rest = text::to_lower(std::string_view(message.content).substr(2));
  const auto words = text::split_words(rest, 1);
  if (words.empty()) co_return;

  const std::string& command = words.front();
  if (command == "coinflip" || command == "coin") {
    metrics::count_command(metrics::Command::coin);
    post(message.channel_id, coinflip(message.author_id, rest));
  } else if (command == "roll") {
    metrics::count_command(metrics::Command::roll);
    post(message.channel_id, roll(message.author_id));
  } else if (command == "source") {
    metrics::count_command(metrics::Command::source);
    post(message.channel_id, about_text);
  } else {
    metrics::count_command(metrics::Command::image);
    std::string link = co_await wait_for_image(find_image, command);
    post(message.channel_id, link.empty() ? not_found_reply : std::move(link));
  }
}

}  // namespace

bool may_be_command(std::string_view own_user_id, const discord::Message& message) {
  if (message.author_id == own_user_id) return false;
  const std::string_view content = message.content;
  if (content.size() < 3) return false;
  // Lower-casing two bytes of a multi-byte character yields U+FFFD, so such a start never counts.
  const std::string prefix = text::to_lower(content.substr(0, 2));
  return prefix == "m." || prefix == "//";
}

loop::Task<void> message_create(std::string own_user_id, discord::Message message, PostReply post,
                                ImageLookup find_image) {
  // A fault ends this message's answer only; it is reported, never thrown past the task.
  try {
    if (may_be_command(own_user_id, message)) co_await answer(message, post, find_image);
  } catch (...) {
    loop::report_fault("message handler", std::current_exception());
  }
}

loop::Task<void> message_create(discord::Session& session, discord::Message message) {
  // The reply's latency counts from the message's arrival.
  const auto received = message.received;
  co_await message_create(
      session.own_user_id(), std::move(message),
      [&session, received](std::string_view channel_id, std::string text) {
        session.send(channel_id, text, received);
      },
      [](std::string word) { return images::get_image(std::move(word)); });
}

}  // namespace marzipan
