#include "bot/handler.hpp"

#include <exception>
#include <string>
#include <utility>

#include "bot/autocomplete.hpp"
#include "bot/commands.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "util/defaults.hpp"
#include "util/metrics.hpp"
#include "util/text.hpp"

namespace marzipan {

const std::string about_text =
    "Marzipan is a Discord bot that flips coins, rolls numbers and finds pictures on Reddit. "
    "You can view the source code here: " +
    std::string(util::defaults::source_address);
const std::string not_found_reply = "I couldn't find that, sauce?";

namespace {

// "<@ID>" or "<@!ID>" with the bot's own ID at the start of `content`: its length, else 0.
std::size_t own_mention_length(std::string_view content, std::string_view own_user_id) {
  if (own_user_id.empty() || !content.starts_with("<@")) return 0;
  std::size_t at = 2;
  if (content.size() > at && content[at] == '!') ++at;
  if (content.substr(at, own_user_id.size()) != own_user_id) return 0;
  at += own_user_id.size();
  return content.size() > at && content[at] == '>' ? at + 1 : 0;
}

struct CommandMessage {
  std::string_view rest;  // after the prefix or the mention
  metrics::CommandSource source;
};

std::optional<CommandMessage> command_message(std::string_view own_user_id,
                                              const discord::Message& message,
                                              MessageCommands accepted) {
  if (message.author_id == own_user_id) return std::nullopt;
  const std::string_view content = message.content;
  if (accepted.prefix && content.size() >= 3) {
    // Lower-casing two bytes of a multi-byte character yields U+FFFD, so such a start never
    // counts.
    const std::string prefix = text::to_lower(content.substr(0, 2));
    if (prefix == "m." || prefix == "//")
      return CommandMessage{content.substr(2), metrics::CommandSource::prefix};
  }
  if (accepted.mention) {
    const std::size_t mention = own_mention_length(content, own_user_id);
    // The mention must be followed by white space, and that by a word.
    if (mention > 0 && content.size() > mention + 1) {
      const std::string_view rest = content.substr(mention);
      const auto first_word = text::split_words(rest, 1);
      if (!first_word.empty() && !rest.starts_with(first_word.front()))
        return CommandMessage{rest, metrics::CommandSource::mention};
    }
  }
  return std::nullopt;
}

// `rest`: the lower-cased text after the prefix or the mention.
loop::Task<void> answer(std::string rest, metrics::CommandSource source, discord::Message message,
                        PostReply post, ImageLookup find_image) {
  const auto decision = decide(message.author_id, rest);
  if (!decision) co_return;
  metrics::count_command(decision->kind, source);
  if (decision->kind != metrics::Command::image) {
    post(message.channel_id, decision->text);
    co_return;
  }
  std::string link = co_await wait_for_image(find_image, decision->image_word);
  if (!link.empty()) autocomplete::remember(decision->image_word);
  post(message.channel_id, link.empty() ? not_found_reply : std::move(link));
}

}  // namespace

loop::Task<std::string> wait_for_image(ImageLookup find_image, std::string word) {
  try {
    co_return co_await find_image(std::move(word));
  } catch (...) {
    loop::report_fault("image lookup", std::current_exception());
  }
  co_return std::string{};
}

std::optional<Decision> decide(std::string_view author, std::string_view rest) {
  const auto words = text::split_words(rest, 1);
  if (words.empty()) return std::nullopt;
  const std::string& command = words.front();
  if (command == "coinflip" || command == "coin")
    return Decision{metrics::Command::coin, coinflip(author, rest), {}};
  if (command == "roll") return Decision{metrics::Command::roll, roll(author), {}};
  if (command == "source") return Decision{metrics::Command::source, about_text, {}};
  return Decision{metrics::Command::image, {}, command};
}

std::optional<std::string_view> command_text(std::string_view own_user_id,
                                             const discord::Message& message,
                                             MessageCommands accepted) {
  const auto command = command_message(own_user_id, message, accepted);
  if (!command) return std::nullopt;
  return command->rest;
}

bool may_be_command(std::string_view own_user_id, const discord::Message& message,
                    MessageCommands accepted) {
  return command_text(own_user_id, message, accepted).has_value();
}

loop::Task<void> message_create(std::string own_user_id, discord::Message message, PostReply post,
                                ImageLookup find_image, MessageCommands accepted) {
  // A fault ends this message's answer only; it is reported, never thrown past the task.
  try {
    if (const auto command = command_message(own_user_id, message, accepted)) {
      std::string rest = text::to_lower(command->rest);  // the last use of the view into message
      co_await answer(std::move(rest), command->source, std::move(message), std::move(post),
                      std::move(find_image));
    }
  } catch (...) {
    loop::report_fault("message handler", std::current_exception());
  }
}

// No coroutine itself, so it holds no reference past its call: the task it returns takes values.
loop::Task<void> message_create(discord::Session& session, discord::Message message,
                                ImageLookup find_image, MessageCommands accepted) {
  // The reply's latency counts from the message's arrival; its nonce is the message's ID.
  const auto received = message.received;
  PostReply post = [&session, received, nonce = message.id](std::string_view channel_id,
                                                             std::string text) {
    session.send(channel_id, text, nonce, received);
  };
  return message_create(session.own_user_id(), std::move(message), std::move(post),
                        std::move(find_image), accepted);
}

// Both made here, outside any coroutine: GCC 12 can corrupt what a lambda made inside one
// captures.
ImageLookupFor image_lookup_for(std::shared_ptr<const images::Config> config,
                                ChannelAdmission admission) {
  return [config, admission](discord::ChannelSeen where) -> ImageLookup {
    images::AdmitsRestricted admits;
    if (admission) admits = [admission, where] { return admission(where); };
    return [config, admits](std::string word) {
      return images::get_image(config, std::move(word), admits);
    };
  };
}

SessionHandler message_handler(ImageLookupFor lookup_for, MessageCommands accepted) {
  return [lookup_for, accepted](discord::Session& session, discord::Message message) {
    ImageLookup find_image =
        lookup_for(discord::ChannelSeen{message.channel_id, std::nullopt, !message.in_guild});
    return message_create(session, std::move(message), std::move(find_image), accepted);
  };
}

}  // namespace marzipan
