#pragma once
// Discord's interactions over HTTP: each request is signed with the application's key over its
// timestamp and raw body, its signed time must be near the local clock, an interaction accepted
// once is not accepted again, a PING is answered here, and every other interaction goes to the
// handler; a refused request closes its connection. Served as the body route of an HTTP listener.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "discord/defaults.hpp"
#include "discord/signature.hpp"
#include "net/http_listener.hpp"
#include "util/loop.hpp"

namespace marzipan::discord {

// What the bot answers to an interaction other than PING: an HTTP status and a JSON text.
struct InteractionAnswer {
  int status = 200;
  std::string body;
  // Told once the answer was written to Discord's connection (true) or could not be (false).
  std::function<void(bool written)> on_written{};
};
// Given the raw body of a request whose signature held and whose JSON has an integer "type".
using InteractionHandler = std::function<util::loop::Task<InteractionAnswer>(std::string body)>;

struct InteractionRoute {
  std::string path{defaults::interactions_path};
  std::shared_ptr<const PublicKey> key{};  // the application's; never null
  InteractionHandler handler{};
  std::size_t body_limit = defaults::interaction_body_limit;
  // A signed timestamp further than this from the local clock is refused as replayed, and so is
  // an interaction ID accepted within it (at most `remembered_ids` of them are kept).
  std::chrono::seconds timestamp_tolerance{defaults::interaction_timestamp_tolerance};
  std::size_t remembered_ids = defaults::interaction_ids_remembered;
  // Counts each interaction from its read to its answer's write; none: not counted.
  std::shared_ptr<util::InFlight> in_flight{};
};

// The listener's route for the interactions: refusals counted by their outcome, answers timed, in
// the metrics of `executor`'s loop. Without a key or a handler the route has no answer, and the
// listener refuses to start with it.
net::BodyRoute interaction_route(const boost::asio::any_io_executor& executor,
                                 InteractionRoute route);

}  // namespace marzipan::discord
