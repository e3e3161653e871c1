#pragma once
// The message-created handler: which messages are commands, and the answer to each.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/channel_marks.hpp"
#include "discord/message.hpp"
#include "images/images.hpp"
#include "util/loop.hpp"
#include "util/metrics.hpp"

namespace marzipan {

namespace discord {
class Session;
}

using PostReply = std::function<void(std::string_view channel_id, std::string text)>;
using ImageLookup = std::function<loop::Task<std::string>(std::string word)>;
using SessionHandler = std::function<loop::Task<void>(discord::Session&, discord::Message)>;

extern const std::string about_text;
extern const std::string not_found_reply;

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
// The text after the prefix or the mention; nullopt for a message that is no command.
std::optional<std::string_view> command_text(std::string_view own_user_id,
                                             const discord::Message& message,
                                             MessageCommands accepted = {});

// What a command asks for, known without a network: a text to post, or a picture for a word.
struct Decision {
  metrics::Command kind = metrics::Command::image;
  std::string text;        // coin, roll, source
  std::string image_word;  // image
};
// `rest` is the lower-cased text after the prefix or mention; nullopt when it holds no word.
std::optional<Decision> decide(std::string_view author, std::string_view rest);

// Any fault of the image lookup means nothing was found: the empty text.
loop::Task<std::string> wait_for_image(ImageLookup find_image, std::string word);

// Decides on one message; runs without a network given the bot's own ID, a way to post a reply
// and a way to ask for an image. Never throws.
loop::Task<void> message_create(std::string own_user_id, discord::Message message, PostReply post,
                                ImageLookup find_image, MessageCommands accepted = {});

// The handler the session runs: replies go through the session, images through `find_image`.
loop::Task<void> message_create(discord::Session& session, discord::Message message,
                                ImageLookup find_image, MessageCommands accepted = {});

// Whether a channel admits age-restricted pictures (ChannelMarks::admits); empty: none does.
using ChannelAdmission = std::function<loop::Task<bool>(discord::ChannelSeen where)>;
// The image lookup of one command, whose answer goes to `where`.
using ImageLookupFor = std::function<ImageLookup(discord::ChannelSeen where)>;

// images::get_image with `config` for every picture command, an age-restricted picture only
// where `admission` says the channel admits it.
ImageLookupFor image_lookup_for(std::shared_ptr<const images::Config> config,
                                ChannelAdmission admission);
// The session's message handler, finding pictures through `lookup_for` for the message's channel
// (a message from no server is a DM).
SessionHandler message_handler(ImageLookupFor lookup_for, MessageCommands accepted);

}  // namespace marzipan
