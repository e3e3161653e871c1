#include "bot/interactions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "bot/autocomplete.hpp"
#include "bot/metrics.hpp"
#include "discord/defaults.hpp"
#include "discord/protocol.hpp"
#include "discord/rest.hpp"
#include "discord/routes.hpp"
#include "discord/session.hpp"
#include "images/defaults.hpp"
#include "net/defaults.hpp"
#include "util/log.hpp"
#include "util/pending.hpp"
#include "util/text.hpp"

namespace marzipan::bot {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace protocol = discord::protocol;

void log_error(std::string_view text) { marzipan::log_error("interactions", text); }
void log_warning(std::string_view text) { marzipan::log_warning("interactions", text); }

boost::json::object option(std::string_view name, std::string_view description, bool required,
                           bool autocomplete = false) {
  boost::json::object o{{"type", protocol::option_string},
                        {"name", name},
                        {"description", description},
                        {"required", required}};
  if (autocomplete) o["autocomplete"] = true;
  return o;
}

boost::json::object command(std::string_view name, std::string_view description,
                            boost::json::array options) {
  boost::json::object c{
      {"name", name}, {"type", protocol::command_chat_input}, {"description", description}};
  if (!options.empty()) c["options"] = std::move(options);
  // Guild install and user install; servers, the bot's DMs and private channels.
  c["integration_types"] = boost::json::array{protocol::install_guild, protocol::install_user};
  c["contexts"] = boost::json::array{protocol::context_guild, protocol::context_bot_dm,
                                     protocol::context_private_channel};
  return c;
}

const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

// A field the bot sets, compared with Discord's defaults for those it leaves out.
bool same_field(const boost::json::object& have, const boost::json::object& want,
                std::string_view key) {
  const boost::json::value* a = member(have, key);
  const boost::json::value* b = member(want, key);
  const auto absent = [](const boost::json::value* v) {
    return v == nullptr || v->is_null() || (v->is_bool() && !v->get_bool()) ||
           (v->is_array() && v->get_array().empty());
  };
  if (absent(a) || absent(b)) return absent(a) && absent(b);
  return *a == *b;
}

bool same_options(const boost::json::object& have, const boost::json::object& want) {
  const boost::json::value* a = member(have, "options");
  const boost::json::value* b = member(want, "options");
  const boost::json::array none;
  const boost::json::array& have_options = a && a->is_array() ? a->get_array() : none;
  const boost::json::array& want_options = b && b->is_array() ? b->get_array() : none;
  if (have_options.size() != want_options.size()) return false;
  for (std::size_t i = 0; i < want_options.size(); ++i) {
    if (!have_options[i].is_object()) return false;
    for (const std::string_view key : {"type", "name", "description", "required", "autocomplete"})
      if (!same_field(have_options[i].get_object(), want_options[i].get_object(), key))
        return false;
  }
  return true;
}

// Elements of the two arrays as sets: Discord may list them in any order.
bool same_set(const boost::json::value* have, const boost::json::value* want) {
  if (!have || !want || !have->is_array() || !want->is_array()) return have == want;
  auto sorted = [](const boost::json::array& a) {
    std::vector<std::string> items;
    for (const auto& v : a) items.push_back(boost::json::serialize(v));
    std::sort(items.begin(), items.end());
    return items;
  };
  return sorted(have->get_array()) == sorted(want->get_array());
}

const Option* find_option(const Interaction& interaction, std::string_view name) {
  for (const auto& o : interaction.options)
    if (o.name == name) return &o;
  return nullptr;
}

// The replies of an interaction's command: the answer is a callback, a slow picture is deferred
// after timings.answer_at_once and edited in while the token lives.
Replies interaction_replies(Callbacks callbacks, Clock::time_point received,
                            AnswerTimings timings) {
  Replies replies;
  replies.answer = [respond = callbacks.respond](std::string text) {
    return respond(message_response(text));
  };
  replies.defer = [respond = callbacks.respond] { return respond(deferred_response()); };
  replies.edit = std::move(callbacks.edit_original);
  replies.defer_at = received + timings.answer_at_once;
  replies.edit_by = received + timings.token_life;
  return replies;
}

// The lookup of every picture, whatever its channel: the interaction's own.
ImageLookupFor only(ImageLookup find_image) {
  return [find_image = std::move(find_image)](const discord::ChannelSeen&) { return find_image; };
}

// Discord's answer to a refused request, made fit for one console line.
std::string refusal(const net::Response& response) {
  if (!response.ok()) return response.error;
  std::string said = response.body.substr(0, 300);
  for (char& c : said)
    if (util::text::is_control(c)) c = ' ';
  return "HTTP " + std::to_string(response.status) + (said.empty() ? "" : " " + said);
}

bool accepted(const net::Response& response) {
  return response.ok() && response.status >= 200 && response.status < 300;
}

util::loop::Task<void> send_callback(RestCall call, discord::Route route, std::string body,
                                     Clock::time_point received) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Discord has given up on the interaction by now: a callback would only be refused.
  if (Clock::now() > received + protocol::interaction_callback_window) {
    log_warning("an interaction's answer was not sent: its 3 s had passed");
    count_interaction_callback(executor, Callback::expired);
    co_return;
  }
  const auto response = co_await call(std::move(route), std::move(body));
  const bool ok = accepted(response);
  count_interaction_callback(executor, ok ? Callback::ok : Callback::failed);
  if (!ok) log_error("an interaction's answer was refused: " + refusal(response));
}

util::loop::Task<void> send_edit(RestCall call, discord::Route route, std::string content) {
  const auto response = co_await call(std::move(route), edit_body(content));
  const bool ok = accepted(response);
  const auto executor = co_await boost::asio::this_coro::executor;
  count_interaction_follow_up(executor, ok ? FollowUp::ok : FollowUp::failed);
  if (!ok) log_error("a deferred answer could not be edited: " + refusal(response));
}

}  // namespace

const boost::json::array& command_set() {
  static const boost::json::array set{
      command("coin", "Flip a coin, or choose between two things",
              {option("first", "One side of the coin", false),
               option("second", "The other side of the coin", false)}),
      command("roll", "Roll a number from 1 to 100", {}),
      command("source", "Where to find the bot's source code", {}),
      command("picture", "A random picture from a subreddit or a redditbooru source",
              {option("word", "The subreddit or redditbooru source", true, true)}),
  };
  return set;
}

bool same_commands(const boost::json::value& registered, const boost::json::array& wanted) {
  const boost::json::array* have = registered.if_array();
  if (!have || have->size() != wanted.size()) return false;
  for (const auto& want_value : wanted) {
    const boost::json::object& want = want_value.get_object();
    const auto match = std::find_if(have->begin(), have->end(), [&](const boost::json::value& v) {
      return v.is_object() && same_field(v.get_object(), want, "name");
    });
    if (match == have->end()) return false;
    const boost::json::object& got = match->get_object();
    for (const std::string_view key : {"type", "description"})
      if (!same_field(got, want, key)) return false;
    if (!same_options(got, want) ||
        !same_set(member(got, "integration_types"), member(want, "integration_types")) ||
        !same_set(member(got, "contexts"), member(want, "contexts")))
      return false;
  }
  return true;
}

Callbacks callbacks_over_rest(RestCall call, const Interaction& interaction) {
  discord::Route callback =
      discord::routes::interaction_callback(interaction.id, interaction.token);
  discord::Route original =
      discord::routes::edit_original(interaction.application_id, interaction.token);
  return Callbacks{[call, callback, received = interaction.received](std::string body) {
                     return send_callback(call, callback, std::move(body), received);
                   },
                   [call, original](std::string content) {
                     return send_edit(call, original, std::move(content));
                   }};
}

util::loop::Task<bool> register_commands(RestCall call, std::string application_id) {
  const auto failed = [](std::string why) {
    log_error("the application commands are not registered: " + why);
    return false;
  };
  if (!discord::is_snowflake(application_id)) co_return failed("no application ID");
  const auto registered = co_await call(discord::routes::get_commands(application_id), {});
  if (!accepted(registered)) co_return failed(refusal(registered));
  boost::system::error_code malformed;
  const auto have = boost::json::parse(registered.body, malformed);
  if (!malformed && same_commands(have, command_set())) co_return true;
  const auto put = co_await call(discord::routes::put_commands(application_id),
                                 boost::json::serialize(command_set()));
  if (!accepted(put)) co_return failed(refusal(put));
  co_return true;
}

std::optional<Command> interaction_command(const Interaction& interaction) {
  const auto kind = command_kind(interaction.command, CommandSource::slash);
  if (!kind) return std::nullopt;
  const auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    const Option* o = find_option(interaction, name);
    if (!o || util::text::characters(o->value) > protocol::interaction_text_limit)
      return std::nullopt;
    return util::text::to_lower(o->value);
  };
  Command command;
  command.kind = *kind;
  command.source = CommandSource::slash;
  command.author = interaction.user_id;
  command.where = interaction.channel;
  if (command.kind == CommandKind::coin) {
    auto first = value_of("first");
    auto second = value_of("second");
    if (first && second && !first->empty() && !second->empty())
      command.faces = {std::move(*first), std::move(*second)};
  } else if (command.kind == CommandKind::image) {
    const auto word = value_of("word");
    auto words = word ? util::text::split_words(*word, 1) : std::vector<std::string>{};
    if (!words.empty()) command.word = std::move(words.front());
  }
  return command;
}

util::loop::Task<void> answer(Interaction interaction, Callbacks callbacks, ImageLookup find_image,
                              AnswerTimings timings) {
  try {
    if (interaction.type == protocol::interaction_autocomplete) {
      const Option* typed = nullptr;
      for (const auto& o : interaction.options)
        if (o.focused) typed = &o;
      if (interaction.command != "picture" || !typed) {
        log_warning("an autocomplete for an unknown command or option got no answer");
        co_return;
      }
      std::vector<std::string> words;
      const auto executor = co_await boost::asio::this_coro::executor;
      if (util::text::characters(typed->value) <= protocol::interaction_text_limit)
        words = autocomplete::complete(autocomplete::of(executor), typed->value,
                                       protocol::autocomplete_choice_limit,
                                       images::defaults::cache_time);
      co_await callbacks.respond(choices_response(words));
      co_return;
    }
    if (interaction.type != protocol::interaction_command) {
      log_warning("an interaction of type " + std::to_string(interaction.type) + " got no answer");
      co_return;
    }
    auto command = interaction_command(interaction);
    if (!command) {
      log_warning("an interaction for an unknown command got no answer");
      co_return;
    }
    // Made apart from the co_await, so that no temporary lives across its suspension.
    const ImageLookupFor lookup_for = only(std::move(find_image));
    Replies replies = interaction_replies(std::move(callbacks), interaction.received, timings);
    auto answered = bot::answer(std::move(*command), std::move(replies), lookup_for);
    co_await std::move(answered);
  } catch (...) {
    util::loop::report_fault("interaction", std::current_exception());
  }
}

RestCall rest_of(discord::Session& session) {
  return [&session](discord::Route route, std::string body) {
    return session.call(std::move(route), std::move(body));
  };
}

namespace {

// The first answer of an interaction posted over HTTP, or none once it ended without one.
using FirstAnswer = util::loop::Pending<std::optional<std::string>>;

util::loop::Task<void> answer_into(FirstAnswer first, std::string body) {
  first.set(std::move(body));
  co_return;
}

// Whether the HTTP response was written to Discord's connection, once the listener knows.
using Written = util::loop::Pending<bool>;

// An edit that may go only once Discord has the deferred answer, else it could come first.
util::loop::Task<void> edit_once_written(Callbacks callbacks, Written written, Clock::time_point by,
                                         std::string content) {
  // Awaited apart from the test of its value: GCC 12 miscompiled a co_await inside || here.
  const bool known = co_await written.ready_by(by);
  if (!known || !written.value()) {
    log_error("a deferred answer never reached Discord; its edit is not sent");
    const auto executor = co_await boost::asio::this_coro::executor;
    count_interaction_follow_up(executor, FollowUp::failed);
    co_return;
  }
  co_await callbacks.edit_original(std::move(content));
}

// The first answer goes to `first`, to be the HTTP response; a slow picture's edit goes over
// REST once that response was written.
Callbacks posted_callbacks(RestCall call, const Interaction& interaction, FirstAnswer first,
                           Written written) {
  const Callbacks over_rest = callbacks_over_rest(std::move(call), interaction);
  // The listener writes the response within its request deadline, which began before this.
  const auto by = interaction.received + net::defaults::listener_request_deadline;
  return Callbacks{[first](std::string body) { return answer_into(first, std::move(body)); },
                   [over_rest, written, by](std::string content) {
                     return edit_once_written(over_rest, written, by, std::move(content));
                   }};
}

// What the listener calls once the response was written, or could not be.
std::function<void(bool)> telling(Written written) {
  return [written](bool sent) { written.set(sent); };
}

util::loop::Task<void> answer_posted_interaction(Interaction interaction, RestCall call,
                                                 ImageLookup find_image, AnswerTimings timings,
                                                 FirstAnswer first, Written written,
                                                 std::shared_ptr<util::InFlight> running) {
  const util::InFlight::Held counted(std::move(running));
  Callbacks callbacks = posted_callbacks(std::move(call), interaction, first, written);
  co_await answer(std::move(interaction), std::move(callbacks), std::move(find_image), timings);
  first.set(std::nullopt);  // none came: the request gets a 400
}

}  // namespace

util::loop::Task<discord::InteractionAnswer> answer_posted(
    RestCall call, std::string body, ImageLookupFor lookup_for, AnswerTimings timings,
    std::shared_ptr<util::InFlight> running) {
  const auto refused = [](std::string why) {
    log_warning("a posted interaction got no answer: " + why);
    return discord::InteractionAnswer{400, R"({"error":"interaction not answered"})"};
  };
  boost::system::error_code malformed;
  const boost::json::value data = boost::json::parse(body, malformed);
  if (malformed) co_return refused("the body is not JSON");
  auto interaction = interaction_of(data);
  if (!interaction) co_return refused(interaction.error());
  if (interaction.value().type != protocol::interaction_command &&
      interaction.value().type != protocol::interaction_autocomplete)
    co_return refused("an interaction of type " + std::to_string(interaction.value().type));
  // Discord waits 3 s for the answer; a picture answers by then or is deferred.
  const auto respond_by = interaction.value().received + protocol::interaction_callback_window;
  const FirstAnswer first;
  ImageLookup find_image = lookup_for(interaction.value().channel);
  const Written written;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      answer_posted_interaction(std::move(interaction).value(), std::move(call),
                                std::move(find_image), timings, first, written, std::move(running)),
      util::loop::Reported{"posted interaction"});
  const bool came = co_await first.ready_by(respond_by);
  if (!came || !first.value()) {
    written.set(false);
    co_return refused("no answer for it");
  }
  co_return discord::InteractionAnswer{200, std::move(*first.value()), telling(written)};
}

util::loop::Task<Result<std::string>> application_id_of(RestCall call) {
  const auto response = co_await call(discord::routes::get_current_application(), {});
  if (!accepted(response)) co_return Result<std::string>::failure(refusal(response));
  boost::system::error_code malformed;
  const auto application = boost::json::parse(response.body, malformed);
  const boost::json::object* object = malformed ? nullptr : application.if_object();
  if (!object) co_return Result<std::string>::failure("no object");
  co_return discord::snowflake_at(*object, "id");
}

namespace {

util::loop::Task<void> refuse(std::string why) {
  log_warning("an interaction got no answer: " + why);
  co_return;
}

}  // namespace

util::loop::Task<void> interaction_create(discord::Session& session, boost::json::value data,
                                          ImageLookupFor lookup_for) {
  // Read at once, so that the event's document is not held while the answer waits its turn.
  auto interaction = interaction_of(data);
  if (!interaction) return refuse(interaction.error());
  auto callbacks = callbacks_over_rest(rest_of(session), interaction.value());
  ImageLookup find_image = lookup_for(interaction.value().channel);
  return answer(std::move(interaction).value(), std::move(callbacks), std::move(find_image));
}

}  // namespace marzipan::bot
