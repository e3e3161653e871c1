#pragma once
// One Discord bot session: the gateway connection, the REST client and the state they share.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "discord/message.hpp"
#include "settings.hpp"
#include "util/lookup.hpp"

namespace marzipan::discord {

struct Endpoints {
  std::string api_base{settings::discord_api_base};  // REST base, ends in "/"
};

class Session {
 public:
  using MessageHandler = std::function<void(Session&, const Message&)>;

  // Local only, no network traffic. `authorization` is sent unchanged ("Bot " + token).
  static Lookup<std::unique_ptr<Session>> create(std::string authorization, Endpoints endpoints = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Called once per MESSAGE_CREATE, each call in a task of its own.
  void on_message_create(MessageHandler handler);
  // Connects and identifies; returns once the first event after identify (READY) is applied.
  Outcome open();
  // Sends a close frame with `code`, waits a moment and closes the socket.
  void close(int code);
  // Queues a message for the channel; its result is ignored.
  void send(std::string_view channel_id, std::string_view content);
  // The bot's own user ID, from READY.
  std::string own_user_id() const;

 private:
  struct State;
  explicit Session(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace marzipan::discord
