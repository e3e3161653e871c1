#pragma once
// The message-created handler: which messages are commands, and the answer to each.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bot/command.hpp"
#include "discord/message.hpp"
#include "images/images.hpp"
#include "util/loop.hpp"

namespace marzipan {

namespace discord {
class Session;
}

using PostReply = std::function<void(std::string_view channel_id, std::string text)>;
using SessionHandler = std::function<loop::Task<void>(discord::Session&, discord::Message)>;

// Which messages are commands: those that begin with a prefix ("m." in either case, or "//"),
// those that begin with the bot's mention (<@ID> or <@!ID>, then white space), or both.
struct MessageCommands {
  bool prefix = true;
  bool mention = false;
};

// The cheap checks, made before any task is started: not the bot's own message, and a prefix
// with at least one byte after it, or the bot's mention with white space after it. Only a
// message that passes can be a command.
bool may_be_command(std::string_view own_user_id, const discord::Message& message,
                    MessageCommands accepted = {});
// The message's command, read once: its first word after the prefix or the mention, lower-cased,
// through the command table; nullopt for a message that is no command or holds no word. A
// command takes the message's author.
std::optional<Command> message_command(std::string_view own_user_id, discord::Message& message,
                                       MessageCommands accepted = {});

// A message's replies: posted to its channel through `post`, a picture waited for.
Replies message_replies(PostReply post, std::string channel_id);

// Decides on one message; runs without a network given the bot's own ID, a way to post a reply
// and a way to ask for an image. Never throws.
loop::Task<void> message_create(std::string_view own_user_id, discord::Message message,
                                PostReply post, ImageLookup find_image,
                                MessageCommands accepted = {});

// images::get_image with `config` for every picture command, an age-restricted picture only
// where `admission` says the channel admits it.
ImageLookupFor image_lookup_for(std::shared_ptr<const images::Config> config,
                                ChannelAdmission admission);
// The session's message handler, finding pictures through `lookup_for` for the message's channel
// (a message from no server is a DM); a reply goes through the session with the message's ID as
// its nonce.
SessionHandler message_handler(ImageLookupFor lookup_for, MessageCommands accepted);

}  // namespace marzipan
