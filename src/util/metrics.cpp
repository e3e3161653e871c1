#include "util/metrics.hpp"

#include <atomic>

// Placeholder bodies until the registry lands; the interface is what callers use.
namespace marzipan::metrics {

namespace {
std::atomic<GatewayState> current_state{GatewayState::connecting};
}

void count_gateway_event(std::string_view) {}
void count_command(Command) {}
void count_reply_sent(std::chrono::steady_clock::duration) {}
void count_reply_failed(ReplyFailure) {}
void count_rate_limited(RateLimitScope) {}
void count_gateway_step(GatewayStep) {}
void set_heartbeat_round_trip(std::chrono::steady_clock::duration) {}
void count_image_lookup(ImageSource, ImageOutcome) {}
void set_gateway_state(GatewayState state) { current_state.store(state); }
GatewayState gateway_state() { return current_state.load(); }
std::string_view state_name(GatewayState state) {
  switch (state) {
    case GatewayState::connecting: return "connecting";
    case GatewayState::ready: return "ready";
    case GatewayState::resuming: return "resuming";
    case GatewayState::backing_off: return "backing off";
  }
  return "connecting";
}
std::string exposition_text() { return {}; }

}  // namespace marzipan::metrics
