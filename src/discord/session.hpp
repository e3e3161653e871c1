#pragma once
// One Discord bot session: the gateway connection, the REST client and the state they share.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "discord/message.hpp"
#include "discord/timings.hpp"
#include "settings.hpp"
#include "util/lookup.hpp"

namespace marzipan::discord {

struct Endpoints {
  std::string api_base{settings::discord_api_base};  // REST base, ends in "/"
};

class Session {
 public:
  using MessageHandler = std::function<void(Session&, const Message&)>;

  // Local only, no network traffic. `authorization` is sent unchanged ("Bot " + token); it fails
  // when the text cannot go in an HTTP header.
  static Lookup<std::unique_ptr<Session>> create(std::string authorization,
                                                 Endpoints endpoints = {}, Timings timings = {});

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
  // Handlers get a Session that shares the state, so one still running after the owner is gone
  // finds a stopped client rather than freed memory. Only the owner ends the connection.
  Session(std::shared_ptr<State> state, bool owner);
  std::shared_ptr<State> state_;
  bool owner_;
};

}  // namespace marzipan::discord
