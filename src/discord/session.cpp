// Placeholder until the gateway and REST client land: creation works, opening fails.
#include "discord/session.hpp"

namespace marzipan::discord {

struct Session::State {
  std::string authorization;
  Endpoints endpoints;
  MessageHandler handler;
};

Session::Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Session::~Session() = default;

Lookup<std::unique_ptr<Session>> Session::create(std::string authorization, Endpoints endpoints) {
  auto state = std::make_unique<State>(State{std::move(authorization), std::move(endpoints), {}});
  return std::unique_ptr<Session>(new Session(std::move(state)));
}

void Session::on_message_create(MessageHandler handler) { state_->handler = std::move(handler); }
Outcome Session::open() { return Outcome::failure("the gateway client is not built yet"); }
void Session::close(int) {}
void Session::send(std::string_view, std::string_view) {}
std::string Session::own_user_id() const { return {}; }

}  // namespace marzipan::discord
