#include "bot/command.hpp"

#include <exception>
#include <string>
#include <utility>

#include "bot/autocomplete.hpp"
#include "bot/games.hpp"
#include "bot/metrics.hpp"
#include "util/defaults.hpp"
#include "util/log.hpp"
#include "util/pending.hpp"

namespace marzipan::bot {

const std::string about_text =
    "Marzipan is a Discord bot that flips coins, rolls numbers and finds pictures on Reddit. "
    "You can view the source code here: " +
    std::string(util::defaults::source_address);
const std::string not_found_reply = "I couldn't find that, sauce?";

namespace {

struct CommandWord {
  std::string_view word;
  CommandKind kind;
  bool registered;  // an application command of that name is registered
};

constexpr CommandWord command_words[] = {
    {"coin", CommandKind::coin, true},     {"coinflip", CommandKind::coin, false},
    {"roll", CommandKind::roll, true},     {"source", CommandKind::source, true},
    {"picture", CommandKind::image, true},
};

std::string text_of(const Command& command, util::random::Source& source) {
  switch (command.kind) {
    case CommandKind::coin:
      return coinflip_between(source, command.author, command.faces.first, command.faces.second);
    case CommandKind::roll: return roll(source, command.author);
    case CommandKind::source: return about_text;
    case CommandKind::image: break;
  }
  return {};
}

// The picture for `word`, remembered for the autocomplete when found; else the not-found reply.
util::loop::Task<std::string> find_picture(ImageLookup find_image, std::string word) {
  std::string link = co_await wait_for_image(std::move(find_image), word);
  if (link.empty()) co_return not_found_reply;
  const auto executor = co_await boost::asio::this_coro::executor;
  autocomplete::remember(autocomplete::of(executor), word);
  co_return link;
}

// A picture that may be slow: the answer at once if it comes by the deferral, else deferred and
// edited in while the edit is allowed.
util::loop::Task<void> answer_deferring(ImageLookup find_image, std::string word, Replies replies) {
  // The lookup goes on by itself while the answer is deferred.
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto picture = util::loop::Pending<std::string>::start(
      executor, find_picture(std::move(find_image), std::move(word)), "picture lookup");
  if (co_await picture.ready_by(replies.defer_at)) {
    co_await replies.answer(std::move(picture.value()));
    co_return;
  }
  co_await replies.defer();
  if (!co_await picture.ready_by(replies.edit_by)) {
    log_error("interactions",
              "a picture came too late for its interaction's token; the answer was dropped");
    count_interaction_follow_up(executor, FollowUp::expired);
    co_return;
  }
  co_await replies.edit(std::move(picture.value()));
}

// Coin, roll and source, and a picture with no word.
util::loop::Task<void> answer_at_once(Command command, Replies replies) {
  try {
    const auto executor = co_await boost::asio::this_coro::executor;
    count_command(executor, command.kind, command.source);
    // Made apart from the co_await: GCC 12 mishandles a conditional's temporary inside one.
    std::string text = command.kind == CommandKind::image
                           ? not_found_reply
                           : text_of(command, util::random::of(executor));
    co_await replies.answer(std::move(text));
  } catch (...) {
    util::loop::report_fault("command", std::current_exception());
  }
}

util::loop::Task<void> answer_picture(ImageLookup find_image, std::string word,
                                      CommandSource source, Replies replies) {
  try {
    const auto executor = co_await boost::asio::this_coro::executor;
    count_command(executor, CommandKind::image, source);
    if (replies.defer) {
      co_await answer_deferring(std::move(find_image), std::move(word), std::move(replies));
      co_return;
    }
    std::string found = co_await find_picture(std::move(find_image), std::move(word));
    co_await replies.answer(std::move(found));
  } catch (...) {
    util::loop::report_fault("command", std::current_exception());
  }
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view word, CommandSource source) {
  const bool named = source == CommandSource::slash;
  for (const auto& known : command_words)
    if (known.word == word && (known.registered || !named)) return known.kind;
  if (named) return std::nullopt;
  return CommandKind::image;
}

util::loop::Task<void> done() { co_return; }

util::loop::Task<std::string> wait_for_image(ImageLookup find_image, std::string word) {
  try {
    co_return co_await find_image(std::move(word));
  } catch (...) {
    util::loop::report_fault("image lookup", std::current_exception());
  }
  co_return std::string{};
}

util::loop::Task<void> answer(Command command, Replies replies, const ImageLookupFor& lookup_for) {
  // A fault ends this command's answer only; it is reported, never thrown past the task.
  try {
    if (command.kind != CommandKind::image || command.word.empty())
      return answer_at_once(std::move(command), std::move(replies));
    ImageLookup find_image = lookup_for ? lookup_for(command.where) : ImageLookup{};
    return answer_picture(std::move(find_image), std::move(command.word), command.source,
                          std::move(replies));
  } catch (...) {
    util::loop::report_fault("command", std::current_exception());
  }
  return done();
}

}  // namespace marzipan::bot
