#include "bot/handler.hpp"

#include <string>
#include <utility>

#include "bot/metrics.hpp"
#include "images/images.hpp"
#include "util/text.hpp"

namespace marzipan::bot {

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
  CommandSource source;
};

std::optional<CommandMessage> command_message(std::string_view own_user_id,
                                              const discord::Message& message,
                                              MessageCommands accepted) {
  if (message.author_id == own_user_id) return std::nullopt;
  const std::string_view content = message.content;
  if (accepted.prefix && content.size() >= 3) {
    // Lower-casing two bytes of a multi-byte character yields U+FFFD, so such a start never
    // counts.
    const std::string prefix = util::text::to_lower(content.substr(0, 2));
    if (prefix == "m." || prefix == "//")
      return CommandMessage{content.substr(2), CommandSource::prefix};
  }
  if (accepted.mention) {
    const std::size_t mention = own_mention_length(content, own_user_id);
    // The mention must be followed by white space, and that by a word.
    if (mention > 0 && content.size() > mention + 1) {
      const std::string_view rest = content.substr(mention);
      const auto first_word = util::text::split_words(rest, 1);
      if (!first_word.empty() && !rest.starts_with(first_word.front()))
        return CommandMessage{rest, CommandSource::mention};
    }
  }
  return std::nullopt;
}

// The replies to a message the session delivered: its ID is the nonce, and the reply's latency
// counts from the message's arrival. The session outlives the handler's task.
Replies session_replies(discord::Session& session, discord::Message message) {
  Replies replies;
  replies.answer = [&session, channel = std::move(message.channel_id),
                    nonce = std::move(message.id), received = message.received](std::string text) {
    session.send(channel, text, nonce, received);
    return done();
  };
  return replies;
}

}  // namespace

std::optional<Command> message_command(std::string_view own_user_id, discord::Message& message,
                                       MessageCommands accepted) {
  const auto found = command_message(own_user_id, message, accepted);
  if (!found) return std::nullopt;
  const std::string rest = util::text::to_lower(found->rest);
  // The first word is the command; for a coin, the next two, when both are there, its faces.
  auto words = util::text::split_words(rest, 3);
  if (words.empty()) return std::nullopt;
  Command command;
  command.kind = *command_kind(words.front(), found->source);
  command.source = found->source;
  command.author = std::move(message.author_id);
  if (command.kind == CommandKind::coin && words.size() >= 3)
    command.faces = {std::move(words[1]), std::move(words[2])};
  // Only a picture's lookup asks where the answer goes.
  if (command.kind == CommandKind::image) {
    command.word = std::move(words.front());
    command.where = discord::ChannelSeen{message.channel_id, std::nullopt, !message.in_guild};
  }
  return command;
}

Replies message_replies(PostReply post, std::string channel_id) {
  Replies replies;
  replies.answer = [post = std::move(post), channel = std::move(channel_id)](std::string text) {
    post(channel, std::move(text));
    return done();
  };
  return replies;
}

// No coroutine itself: GCC 12 can corrupt what a lambda made inside one captures.
util::loop::Task<void> message_create(std::string_view own_user_id, discord::Message message,
                                      PostReply post, ImageLookup find_image,
                                      MessageCommands accepted) {
  auto command = message_command(own_user_id, message, accepted);
  if (!command) return done();
  ImageLookupFor lookup_for;
  if (command->kind == CommandKind::image)
    lookup_for = [find_image = std::move(find_image)](const discord::ChannelSeen&) {
      return find_image;
    };
  return answer(std::move(*command),
                message_replies(std::move(post), std::move(message.channel_id)), lookup_for);
}

// Both made here, outside any coroutine: GCC 12 can corrupt what a lambda made inside one
// captures.
ImageLookupFor image_lookup_for(images::Images lookup, ChannelAdmission admission) {
  return [lookup, admission](discord::ChannelSeen where) -> ImageLookup {
    images::AdmitsRestricted admits;
    if (admission) admits = [admission, where] { return admission(where); };
    return [lookup, admits](std::string word) { return lookup.get_image(std::move(word), admits); };
  };
}

// No coroutine itself, so it holds no reference past its call: the task it returns takes values.
discord::Session::MessageHandler message_handler(ImageLookupFor lookup_for,
                                                 MessageCommands accepted) {
  return [lookup_for, accepted](discord::Session& session, std::string_view own_user_id,
                                discord::Message message) -> std::optional<util::loop::Task<void>> {
    auto command = message_command(own_user_id, message, accepted);
    if (!command) return std::nullopt;
    return answer(std::move(*command), session_replies(session, std::move(message)), lookup_for);
  };
}

}  // namespace marzipan::bot
