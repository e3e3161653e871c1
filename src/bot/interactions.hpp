#pragma once
// Application (slash) commands: the set the bot registers, the interactions Discord sends for
// them, and their answers. The answers are the prefix commands' own; only how they go out
// differs (an interaction callback, then for a slow picture an edit of the deferred answer).
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/command.hpp"
#include "bot/settings.hpp"
#include "discord/defaults.hpp"
#include "discord/interaction.hpp"
#include "discord/interaction_endpoint.hpp"
#include "discord/protocol.hpp"
#include "discord/routes.hpp"
#include "net/https.hpp"
#include "util/in_flight.hpp"
#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::discord {
class Session;
}

namespace marzipan::bot {

// coin (options first, second), roll, source, picture (option word, autocompleted); each usable
// in servers, in the bot's DMs and as a user-installed app anywhere.
const boost::json::array& command_set();
// Whether `registered` (the answer of GET applications/{id}/commands) already is `wanted` in
// every field the bot sets; anything else registered counts as a difference.
bool same_commands(const boost::json::value& registered, const boost::json::array& wanted);

// The interaction protocol's pieces, named here as the bot's own.
using discord::choices_response;
using discord::deferred_response;
using discord::edit_body;
using discord::Interaction;
using discord::interaction_of;
using discord::message_response;
using discord::Option;

// How an interaction's answer goes out; the Replies of its command are made of these.
struct Callbacks {
  // The interaction's one callback, with its body.
  std::function<util::loop::Task<void>(std::string body)> respond;
  // The edit of the deferred answer to `content`.
  std::function<util::loop::Task<void>(std::string content)> edit_original;
};

// How long an interaction's answer may take.
struct AnswerTimings {
  // A picture ready by then is the callback's answer; else the answer is deferred.
  std::chrono::milliseconds answer_at_once{settings::interaction_answer_at_once};
  // An interaction's token is good for this long; a later edit is dropped.
  std::chrono::milliseconds token_life{discord::protocol::interaction_token_life};
};

// One REST request under the API base (Session::call, or a test's).
using RestCall =
    std::function<util::loop::Task<net::Response>(discord::Route route, std::string body)>;
// Callbacks through Discord's REST API: the callback (POST interactions/{id}/{token}/callback),
// then the edit of the deferred answer (PATCH webhooks/{application}/{token}/messages/@original).
Callbacks callbacks_over_rest(RestCall call, const Interaction& interaction);
// GET applications/{id}/commands, then PUT the whole set only when it differs, so restarts and
// shards do not spend Discord's daily budget of command creations. A failure is printed once
// and the bot goes on without them. Whether the commands are registered now.
util::loop::Task<bool> register_commands(RestCall call, std::string application_id);

// The command an interaction of type 2 asks for; nullopt for an unknown one. Option values count
// as the user's text and are lower-cased like a message's.
std::optional<Command> interaction_command(const Interaction& interaction);

// Answers one interaction of type 2 or 4; any other, or an unknown command, gets no answer and
// one line. A picture ready within timings.answer_at_once is the callback's answer; a later one
// is deferred and edited in while the token lives. Never throws.
util::loop::Task<void> answer(Interaction interaction, Callbacks callbacks, ImageLookup find_image,
                              AnswerTimings timings = {});

// An interaction Discord posted to the HTTP endpoint (its signature checked): the HTTP answer,
// 200 with the callback body once the answer is known (a slow picture then goes on to its edit
// over REST), 400 for one the bot does not answer. Never throws. `running` counts the answer for
// its whole run, its REST edits included (none: not counted).
util::loop::Task<discord::InteractionAnswer> answer_posted(
    RestCall call, std::string body, ImageLookupFor lookup_for, AnswerTimings timings = {},
    std::shared_ptr<util::InFlight> running = nullptr);
// The application's ID from REST (GET applications/@me), for a process without a gateway session;
// or why it cannot be had.
util::loop::Task<Result<std::string>> application_id_of(RestCall call);

// REST requests through the session.
RestCall rest_of(discord::Session& session);
// The handler the session runs for INTERACTION_CREATE: answers through Discord's REST API,
// pictures through `lookup_for` for the interaction's channel. Never throws.
util::loop::Task<void> interaction_create(discord::Session& session, boost::json::value interaction,
                                          ImageLookupFor lookup_for);

}  // namespace marzipan::bot
