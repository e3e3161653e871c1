#pragma once
// The Discord client's waits and limits. The defaults are the shipped values; tests shrink them.
#include <chrono>
#include <cstddef>

#include "discord/defaults.hpp"

namespace marzipan::discord {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms handshake_timeout{defaults::gateway_handshake_timeout};
  ms close_linger{defaults::close_linger};
  ms write_timeout{defaults::gateway_write_timeout};  // one frame to the gateway
  ms first_reconnect_wait{defaults::reconnect_first_wait};
  ms longest_reconnect_wait{defaults::reconnect_longest_wait};
  ms invalid_session_pause_min{defaults::invalid_session_pause_min};
  ms invalid_session_pause_max{defaults::invalid_session_pause_max};
  ms rest_timeout{defaults::rest_timeout};
  ms rate_limit_margin{defaults::rate_limit_margin};
  ms identify_bucket_pause{defaults::identify_bucket_pause};  // between sharded start-up buckets
  std::size_t handler_tasks_limit = defaults::handler_tasks_limit;
  std::size_t rest_sends_at_once = defaults::rest_sends_at_once;
  // Interaction callbacks and webhook edits in flight, a budget apart from the one above.
  std::size_t rest_interactions_at_once = defaults::rest_interactions_at_once;
  ms rate_limit_give_up{defaults::rate_limit_give_up};  // a longer rate-limit wait is given up
  // Answers 401, 403 and 429 past this many within the window hold every REST request.
  ms invalid_request_window{defaults::invalid_request_window};
  std::size_t invalid_request_limit = defaults::invalid_request_limit;
};

}  // namespace marzipan::discord
