#pragma once
// The message-created handler: which messages are commands, and the answer to each.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bot/command.hpp"
#include "discord/message.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "util/loop.hpp"

namespace marzipan::bot {

using PostReply = std::function<void(std::string_view channel_id, std::string text)>;

// Which messages are commands: those that begin with a prefix ("m." in either case, or "//"),
// those that begin with the bot's mention (<@ID> or <@!ID>, then white space), or both.
struct MessageCommands {
  bool prefix = true;
  bool mention = false;
};

// The message's command, read once: its first word after the prefix or the mention, lower-cased,
// through the command table; nullopt for the bot's own message, one that is no command or one
// that holds no word. A command takes the message's author.
std::optional<Command> message_command(std::string_view own_user_id, discord::Message& message,
                                       MessageCommands accepted = {});

// A message's replies: posted to its channel through `post`, a picture waited for.
Replies message_replies(PostReply post, std::string channel_id);

// Decides on one message; runs without a network given the bot's own ID, a way to post a reply
// and a way to ask for an image. Never throws.
util::loop::Task<void> message_create(std::string_view own_user_id, discord::Message message,
                                      PostReply post, ImageLookup find_image,
                                      MessageCommands accepted = {});

// `lookup`'s get_image for every picture command, an age-restricted picture only where
// `admission` says the channel admits it.
ImageLookupFor image_lookup_for(images::Images lookup, ChannelAdmission admission);
// The session's message handler: it reads each message once, on the loop, and starts a task only
// for a command. Pictures are found through `lookup_for` for the message's channel (a message
// from no server is a DM); a reply goes through the session with the message's ID as its nonce.
discord::Session::MessageHandler message_handler(ImageLookupFor lookup_for,
                                                 MessageCommands accepted);

}  // namespace marzipan::bot
