#pragma once
// One Discord bot session: the gateway connection, the REST client and the state they share, all
// on the event loop. Every message the bot's handler reads as a command is answered by a coroutine
// of its own; their number is bounded.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/channel_marks.hpp"
#include "discord/event.hpp"
#include "discord/gateway.hpp"
#include "discord/identify_gate.hpp"
#include "discord/message.hpp"
#include "discord/routes.hpp"
#include "discord/saved_session.hpp"
#include "discord/sharding.hpp"
#include "discord/timings.hpp"
#include "net/https.hpp"
#include "util/in_flight.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

struct Endpoints {
  std::string api_base;  // REST base for every call, ends in "/"; empty: Discord's for the version
  ApiVersion api_version = defaults::api_version;
  std::optional<Shard> shard;                      // none: one shard, none announced
  Compression compression = Compression::payload;  // how the gateway compresses its frames
  // Message content is asked for only while prefix commands are on (API v10).
  bool message_content = true;
};

class Session {
 public:
  // Reads every MESSAGE_CREATE once, on the loop's thread, before any task is started: the task
  // that answers it, or nothing for a message that is no command (dropped at once, uncounted).
  // The Session it is given stays valid for the task's whole run; the bot's own user ID is the
  // one READY named (empty before it).
  using MessageHandler = std::function<std::optional<boost::asio::awaitable<void>>(
      Session&, std::string_view own_user_id, Message)>;
  // One coroutine per INTERACTION_CREATE, on the loop, with the event's d.
  using InteractionHandler =
      std::function<boost::asio::awaitable<void>(Session&, boost::json::value interaction)>;

  // Local only, no network traffic; the session runs on `executor`'s loop. `authorization` is
  // sent unchanged ("Bot " + token); it fails when the text cannot go in an HTTP header.
  static Result<std::unique_ptr<Session>> create(const boost::asio::any_io_executor& executor,
                                                 std::string authorization,
                                                 Endpoints endpoints = {}, Timings timings = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The handler of every MESSAGE_CREATE from the next one on. At most
  // timings.handler_tasks_limit of its tasks run at once; a command past it is dropped with a
  // diagnostic.
  void on_message_create(MessageHandler handler);
  // The handler of every INTERACTION_CREATE from the next one on; bounded like the messages'.
  void on_interaction(InteractionHandler handler);
  // Called on the loop for every channel or thread update or deletion that may change a
  // channel's age-restricted mark (see discord/channel_marks.hpp). Set before open().
  void on_channel_change(std::function<void(const ChannelChange&)> handler);
  // Counts its running handlers and its routes with replies queued in `counter`. On the loop,
  // before open().
  void count_answers_in(std::shared_ptr<util::InFlight> counter);
  // A sharded session's identifies wait their turn at `gate` (the day's reserve, the bucket's
  // turn across the fleet). On the loop, before open().
  void pace_identifies_with(std::shared_ptr<IdentifyGate> gate);
  // Called once, on the loop, when the session ended for good (Discord closed it with a final
  // code, or reconnecting failed unexpectedly). Set before open(). Empty: the reason is logged.
  void on_end(std::function<void(const SessionEnd&)> handler);
  // Connects and identifies, or resumes `saved` (of this shard and API version), retrying until
  // `resume_within` after its save (0: one attempt); ends once READY or RESUMED is applied.
  // Awaited on the loop, the session outliving it.
  boost::asio::awaitable<Outcome> open(std::optional<SavedSession> saved = std::nullopt,
                                       std::chrono::seconds resume_within = {});
  // Sends a close frame with `code`, waits a moment and closes the socket.
  boost::asio::awaitable<void> close(int code);
  // Closes like close(`code`), from its start taking no further events, and ends with the
  // session for a later process to resume (none without one).
  boost::asio::awaitable<std::optional<SavedSession>> suspend(int code);
  // Queues a message for the channel; its result is ignored. `nonce`: the ID of the message it
  // answers (Message::id), so Discord never posts it twice; empty: none. `received`: when the
  // message it answers arrived (Message::received), for the reply latency; none: from now. Any
  // thread.
  void send(std::string_view channel_id, std::string_view content, std::string_view nonce,
            std::optional<std::chrono::steady_clock::time_point> received = std::nullopt);
  // The bot's own user ID, from READY. Any thread.
  std::string own_user_id() const;
  // The application's ID, from READY. Any thread.
  std::string application_id() const;
  // One REST request on `route` under the API base, with the bot's headers and the rate limits.
  // Awaited on the loop.
  boost::asio::awaitable<net::Response> call(Route route, std::string body = {});

 private:
  struct State;
  // Handlers get a non-owner Session whose state their task keeps, so one still running after the
  // owner is gone finds a stopped client rather than freed memory. Only the owner ends the
  // connection.
  Session(std::shared_ptr<State> state, bool owner);
  std::shared_ptr<State> state_;
  bool owner_;
};

}  // namespace marzipan::discord
