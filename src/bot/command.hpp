#pragma once
// One command model: a prefix message, a mention message and an interaction each become one
// Command, decided by one table of command words, and are answered by one function through a
// Replies strategy that says only how the answer goes out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bot/metrics.hpp"
#include "discord/channel_marks.hpp"
#include "util/loop.hpp"

namespace marzipan::bot {

extern const std::string about_text;
extern const std::string not_found_reply;

using ImageLookup = std::function<util::loop::Task<std::string>(std::string word)>;
// Whether a channel admits age-restricted pictures (ChannelMarks::admits); empty: none does.
using ChannelAdmission = std::function<util::loop::Task<bool>(discord::ChannelSeen where)>;
// The image lookup of one command, whose answer goes to `where`.
using ImageLookupFor = std::function<ImageLookup(discord::ChannelSeen where)>;

// What a command asks for, known without a network.
struct Command {
  CommandKind kind = CommandKind::image;
  CommandSource source = CommandSource::prefix;
  std::string author;                                           // who asked
  std::pair<std::string, std::string> faces{"heads", "tails"};  // of a coin
  std::string word;            // a picture's; empty: nothing to look for, so the not-found reply
  discord::ChannelSeen where;  // where a picture's answer goes, for the age-restricted rule
};

// The one table: the kind a command word names, as a message's first word (anything it does not
// know is a picture's word) or as an interaction's command name (only those registered).
std::optional<CommandKind> command_kind(std::string_view word, CommandSource source);

// How an answer goes out.
struct Replies {
  using Clock = std::chrono::steady_clock;
  // The answer, now: a message to the channel, or the interaction's callback.
  std::function<util::loop::Task<void>(std::string text)> answer;
  // A picture not found by `defer_at` is deferred through this, then edited in once it comes,
  // while `edit_by` has not passed. Empty: a picture is waited for, however long it takes.
  std::function<util::loop::Task<void>()> defer;
  std::function<util::loop::Task<void>(std::string text)> edit;
  Clock::time_point defer_at{};
  Clock::time_point edit_by{};
};

// A task that is done at once, for a strategy whose answer needs no wait.
util::loop::Task<void> done();

// Any fault of the image lookup means nothing was found: the empty text.
util::loop::Task<std::string> wait_for_image(ImageLookup find_image, std::string word);

// Answers `command` through `replies`: coin, roll and source at once; a picture through the
// lookup `lookup_for` gives for its channel, a found one remembered for the autocomplete, else
// the not-found reply. Counts the command by kind and source. Never throws; the task it returns
// holds no reference.
util::loop::Task<void> answer(Command command, Replies replies, const ImageLookupFor& lookup_for);

}  // namespace marzipan::bot
