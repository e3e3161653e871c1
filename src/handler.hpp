#pragma once
// The message-created handler: which messages are commands, and the answer to each.
#include <functional>
#include <string>
#include <string_view>

#include "discord/message.hpp"
#include "util/loop.hpp"

namespace marzipan {

namespace discord {
class Session;
}

using PostReply = std::function<void(std::string_view channel_id, std::string text)>;
using ImageLookup = std::function<loop::Task<std::string>(std::string word)>;

extern const std::string about_text;
extern const std::string not_found_reply;

// The cheap checks, made before any task is started: not the bot's own message, at least three
// bytes, and one of the two prefixes. Only a message that passes can be a command.
bool may_be_command(std::string_view own_user_id, const discord::Message& message);

// Decides on one message; runs without a network given the bot's own ID, a way to post a reply
// and a way to ask for an image. Never throws.
loop::Task<void> message_create(std::string own_user_id, discord::Message message, PostReply post,
                                ImageLookup find_image);

// The handler the session runs: replies go through the session, images through get_image.
loop::Task<void> message_create(discord::Session& session, discord::Message message);

}  // namespace marzipan
