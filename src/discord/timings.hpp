#pragma once
// The Discord client's waits and limits. The defaults are the shipped values; tests shrink them.
#include <chrono>
#include <cstddef>

#include "settings.hpp"

namespace marzipan::discord {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms handshake_timeout{settings::gateway_handshake_timeout};
  ms close_linger{settings::close_linger};
  ms write_timeout{settings::gateway_write_timeout};  // one frame to the gateway
  ms first_reconnect_wait{settings::reconnect_first_wait};
  ms longest_reconnect_wait{settings::reconnect_longest_wait};
  ms invalid_session_pause_min{settings::invalid_session_pause_min};
  ms invalid_session_pause_max{settings::invalid_session_pause_max};
  ms rest_timeout{settings::rest_timeout};
  ms rate_limit_margin{settings::rate_limit_margin};
  ms identify_bucket_pause{settings::identify_bucket_pause};  // between sharded start-up buckets
  std::size_t handler_tasks_limit = settings::handler_tasks_limit;
  std::size_t rest_sends_at_once = settings::rest_sends_at_once;
  // Interaction callbacks and webhook edits in flight, a budget apart from the one above.
  std::size_t rest_interactions_at_once = settings::rest_interactions_at_once;
  ms rate_limit_give_up{settings::rate_limit_give_up};  // a longer rate-limit wait is given up
  // Answers 401, 403 and 429 past this many within the window hold every REST request.
  ms invalid_request_window{settings::invalid_request_window};
  std::size_t invalid_request_limit = settings::invalid_request_limit;
};

}  // namespace marzipan::discord
