#pragma once
// How many connections each listener the operator asked for may hold, within the process's
// descriptor limit.
#include <cstddef>
#include <cstdint>

#include "app/options.hpp"
#include "discord/defaults.hpp"
#include "net/defaults.hpp"

namespace marzipan::app {

struct ListenerCaps {
  std::size_t status = net::defaults::status_connections_limit;  // the metrics address's own
  std::size_t interactions = discord::defaults::interactions_connections_limit;
};

// The caps of the listeners `options` asks for, cut to fit `descriptor_limit` after what the bot
// keeps for its own connections and files; one log line when they had to be cut.
ListenerCaps listener_caps(const Options& options, std::uint64_t descriptor_limit);

}  // namespace marzipan::app
