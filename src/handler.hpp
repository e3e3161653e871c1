#pragma once
// The message-created handler: which messages are commands, and the answer to each.
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "discord/message.hpp"

namespace marzipan {

namespace discord {
class Session;
}

using PostReply = std::function<void(std::string_view channel_id, std::string text)>;
using ImageLookup = std::function<std::future<std::string>(std::string word)>;

extern const std::string about_text;
extern const std::string not_found_reply;

// Decides on one message; runs without a network given the bot's own ID, a way to post a reply
// and a way to ask for an image. Never throws.
void message_create(std::string_view own_user_id, const discord::Message& message,
                    const PostReply& post, const ImageLookup& find_image);

// The handler the session calls: replies go through the session, images through get_image.
void message_create(discord::Session& session, const discord::Message& message);

}  // namespace marzipan
