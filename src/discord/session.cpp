#include "discord/session.hpp"

#include <algorithm>
#include <mutex>

#include "discord/event.hpp"
#include "discord/gateway.hpp"
#include "discord/rest.hpp"
#include "util/json_path.hpp"
#include "util/task.hpp"

namespace marzipan::discord {

struct Session::State {
  State(std::string auth, Endpoints e, Timings t)
      : authorization(std::move(auth)),
        endpoints(std::move(e)),
        timings(t),
        rest(authorization, endpoints.api_base, timings) {}

  std::string authorization;
  Endpoints endpoints;
  Timings timings;
  Rest rest;
  std::unique_ptr<Gateway> gateway;  // from open() on; only the owner touches it

  mutable std::mutex mutex;  // guards the two below
  MessageHandler handler;
  std::string own_user_id;
};

namespace {

bool fits_in_header(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Lookup<std::string> fetch_gateway_address(Rest& rest) {
  const auto response = rest.call("GET", "gateway");
  if (!response.ok())
    return Lookup<std::string>::failure("cannot fetch the gateway address: " + response.error);
  if (response.status != 200) {
    const auto document = json::parse(response.body);
    const auto message = json::get_text(document, {"message"});
    return Lookup<std::string>::failure("cannot fetch the gateway address: HTTP " +
                                        std::to_string(response.status) +
                                        (message ? " " + message.value() : std::string()));
  }
  auto url = json::get_text(json::parse(response.body), {"url"});
  if (!url)
    return Lookup<std::string>::failure("the gateway address answer has no url: " + url.error());
  return url;
}

}  // namespace

Session::Session(std::shared_ptr<State> state, bool owner)
    : state_(std::move(state)), owner_(owner) {}

Session::~Session() {
  if (!owner_) return;
  state_->gateway.reset();
  state_->rest.stop();
}

Lookup<std::unique_ptr<Session>> Session::create(std::string authorization, Endpoints endpoints,
                                                 Timings timings) {
  if (!fits_in_header(authorization)) {
    return Lookup<std::unique_ptr<Session>>::failure(
        "the authorization holds characters an HTTP header cannot carry");
  }
  auto state = std::make_shared<State>(std::move(authorization), std::move(endpoints), timings);
  return std::unique_ptr<Session>(new Session(std::move(state), true));
}

void Session::on_message_create(MessageHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

Outcome Session::open() {
  if (!owner_ || state_->gateway) return Outcome::failure("the session is open already");
  GatewayConfig config;
  config.authorization = state_->authorization;
  config.timings = state_->timings;
  config.fetch_address = [state = state_.get()] { return fetch_gateway_address(state->rest); };
  config.on_dispatch = [weak = std::weak_ptr<State>(state_)](std::string_view type,
                                                             const json::Document& event) {
    auto state = weak.lock();
    if (!state) return;
    if (type == "READY") {
      std::lock_guard lock(state->mutex);
      state->own_user_id = json::get_text(event, {"d", "user", "id"}).value_or("");
    } else if (type == "MESSAGE_CREATE") {
      MessageHandler handler;
      {
        std::lock_guard lock(state->mutex);
        handler = state->handler;
      }
      if (!handler) return;
      task::detach([state, handler = std::move(handler), message = message_of(event)] {
        Session session(state, false);
        handler(session, message);
      });
    }
  };
  state_->gateway = std::make_unique<Gateway>(std::move(config));
  return state_->gateway->open();
}

void Session::close(int code) {
  if (owner_ && state_->gateway) state_->gateway->close(code);
}

void Session::send(std::string_view channel_id, std::string_view content) {
  state_->rest.post_message(channel_id, content);
}

std::string Session::own_user_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->own_user_id;
}

}  // namespace marzipan::discord
