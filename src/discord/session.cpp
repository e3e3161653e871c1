#include "discord/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <mutex>

#include "discord/defaults.hpp"
#include "discord/event.hpp"
#include "discord/gateway.hpp"
#include "discord/metrics.hpp"
#include "discord/rest.hpp"
#include "util/json_path.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::string rest_base_of(const Endpoints& e) {
  if (!e.api_base.empty()) return e.api_base;
  return std::string(protocol::api_base(e.api_version));
}

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(const asio::any_io_executor& loop_executor, std::string auth, Endpoints e, Timings t)
      : executor(loop_executor),
        authorization(std::move(auth)),
        endpoints(std::move(e)),
        timings(t),
        rest(executor, authorization, rest_base_of(endpoints), timings, endpoints.api_version) {}

  const asio::any_io_executor executor;
  const std::string authorization;
  const Endpoints endpoints;
  const Timings timings;
  Rest rest;
  std::unique_ptr<Gateway> gateway;  // from open() on; only the owner touches it

  // Identify pacing of a sharded session, on the loop only: the last session_start_limit seen.
  Clock::time_point opened_at{};
  StartLimit start_limit;
  Clock::time_point start_limit_at{};
  bool identified = false;
  std::shared_ptr<IdentifyGate> identify_gate;  // none: the start-up stagger alone
  // READY or RESUMED came; until then a stop saves the resumed session with its first save time,
  // which the resume window counts from.
  bool established = false;
  std::optional<std::chrono::system_clock::time_point> resumed_saved_at;

  // Touched on the loop only. The handler is shared with the tasks running it, which need it
  // (and what it captures) until they end, even when another one replaces it.
  std::shared_ptr<const MessageHandler> handler;
  std::shared_ptr<const InteractionHandler> interaction_handler;
  std::function<void(const SessionEnd&)> end_handler;                // set before open()
  std::function<void(const ChannelChange&)> channel_change_handler;  // set before open()
  std::string own_id;
  std::size_t handlers_running = 0;
  std::shared_ptr<util::InFlight> answers;  // counts the handlers and the queued sends too
  // The Session every message handler is given: a non-owner that does not hold the state it is
  // part of (a task holds the state instead), so reading a message allocates no Session.
  Session message_session{std::shared_ptr<State>(std::shared_ptr<State>(), this), false};

  mutable std::mutex mutex;  // guards the copies
  std::string own_id_copy;   // for threads other than the loop's
  std::string application_id_copy;

  void dispatch(EventType type, const util::json::Document& event);
  void apply_ready(const Ready& ready);
  // The gateway's settings and callbacks; a saved session to resume brings its IDs.
  GatewayConfig gateway_config(const std::optional<SavedSession>& saved,
                               std::chrono::seconds resume_within);
  void start_handler(Message message);
  void start_interaction(const util::json::Document& event);
  // Counts a handler task for its whole run; false when the most allowed already run.
  bool admit_handler(std::string_view what);
  // One interaction handler's run, counted until it ends; its Session shares the state and owns
  // nothing, so a handler outliving the owner finds a stopped client rather than freed memory.
  static util::loop::Task<void> run_handler(std::shared_ptr<State> state,
                                            std::shared_ptr<const InteractionHandler> handle,
                                            boost::json::value interaction) {
    const Running running(state);
    Session session(state, false);
    co_await (*handle)(session, std::move(interaction));
  }
  // A message's answer, started by its handler, counted like an interaction's; the frame keeps
  // the handler (and what it captures) and, through `state`, the Session the task was given.
  static util::loop::Task<void> run_message_task(
      std::shared_ptr<State> state, [[maybe_unused]] std::shared_ptr<const MessageHandler> handle,
      util::loop::Task<void> answer) {
    const Running running(state);
    co_await std::move(answer);
  }
  // A handler task counted for its whole run, in the handlers running and the answers in flight.
  struct Running {
    explicit Running(const std::shared_ptr<State>& running)
        : state(*running), held(running->answers) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { --state.handlers_running; }
    State& state;
    util::InFlight::Held held;
  };
  // A sharded session's identify: on its first, the shard's bucket turn after start (and a spent
  // budget's reset); then, with a gate, the day's reserve and its bucket's turn across the fleet.
  static util::loop::Task<void> pace_identify(std::shared_ptr<State> self);
  // The gateway's address; a sharded session keeps the answer's session_start_limit for the
  // identify pacing. `self` keeps the state alive while the answer is awaited.
  static util::loop::Task<Result<std::string>> fetch_gateway_address(std::shared_ptr<State> self);
};

namespace {

bool fits_in_header(std::string_view value) { return !util::text::has_control(value); }

// The identify of a connection that outlived its session: nothing to pace.
util::loop::Task<void> identify_now() { co_return; }

// The address asked for by a connection that outlived its session.
util::loop::Task<Result<std::string>> gone_address() {
  co_return Result<std::string>::failure("the session has ended");
}

// GET gateway, or gateway/bot for a sharded session with its session_start_limit (the defaults
// for an unsharded one): what its answer holds.
Result<GatewayBot> gateway_of(const net::Response& response, bool sharded) {
  if (!response.ok())
    return Result<GatewayBot>::failure("cannot fetch the gateway address: " + response.error);
  const auto document = util::json::parse(response.body);
  if (response.status != 200) {
    const auto message = util::json::get_text(document, {"message"});
    return Result<GatewayBot>::failure("cannot fetch the gateway address: HTTP " +
                                       std::to_string(response.status) +
                                       (message ? " " + message.value() : std::string()));
  }
  if (sharded) return gateway_bot_of(document);
  auto url = util::json::get_text(document, {"url"});
  if (!url)
    return Result<GatewayBot>::failure("the gateway address answer has no url: " + url.error());
  return GatewayBot{std::move(url).value(), {}};
}

}  // namespace

util::loop::Task<void> Session::State::pace_identify(std::shared_ptr<State> self) {
  const auto now = Clock::now();
  const auto wait = identify_wait(*self->endpoints.shard, self->start_limit, !self->identified,
                                  now - self->opened_at, now - self->start_limit_at,
                                  self->timings.identify_bucket_pause);
  self->identified = true;
  if (wait.count() > 0) {
    asio::steady_timer pause(self->executor, wait);
    co_await pause.async_wait(util::loop::use_tuple);
  }
  if (!self->identify_gate) co_return;
  co_await self->identify_gate->turn(*self->endpoints.shard,
                                     IdentifyBudget{self->start_limit, self->start_limit_at});
  if (const auto remaining = self->identify_gate->remaining())
    set_identify_remaining(self->executor, *remaining);
}

util::loop::Task<Result<std::string>> Session::State::fetch_gateway_address(
    std::shared_ptr<State> self) {
  const bool sharded = self->endpoints.shard.has_value();
  // Made apart from the co_await: GCC 12 copies a conditional's class temporary inside one bit
  // for bit, and its strings were then freed from the other frame.
  Route route = sharded ? routes::get_gateway_bot() : routes::get_gateway();
  const auto response = co_await self->rest.call(std::move(route));
  auto answer = gateway_of(response, sharded);
  if (!answer) co_return Result<std::string>::failure(answer.error());
  if (sharded) {
    self->start_limit = answer.value().limit;
    self->start_limit_at = Clock::now();
    set_identify_remaining(self->executor, self->start_limit.remaining);
  }
  co_return std::move(answer.value().url);
}

void Session::State::apply_ready(const Ready& ready) {
  own_id = ready.user_id;
  std::lock_guard lock(mutex);
  own_id_copy = own_id;
  application_id_copy = ready.application_id;
}

void Session::State::dispatch(EventType type, const util::json::Document& event) {
  if (is_channel_event(type)) {
    if (!channel_change_handler) return;
    for (const auto& change : channel_changes_of(type, event)) channel_change_handler(change);
    return;
  }
  switch (type) {
    case EventType::message_create: {
      if (!handler) return;
      start_handler(message_of(event));
      return;
    }
    case EventType::interaction_create: start_interaction(event); return;
    case EventType::ready:  // its IDs were taken by apply_ready
    case EventType::resumed: established = true; return;
    default: return;  // the channel events above, and the events the bot does not read
  }
}

bool Session::State::admit_handler(std::string_view what) {
  if (handlers_running >= timings.handler_tasks_limit) {
    log_warning("session", std::string(what) + " was dropped: " + std::to_string(handlers_running) +
                               " handlers are running already, the most allowed");
    return false;
  }
  ++handlers_running;
  return true;
}

void Session::State::start_interaction(const util::json::Document& event) {
  const auto data = util::json::get_value(event, {"d"});
  if (!interaction_handler || !data) return;
  if (!admit_handler("an interaction")) return;
  // A copy of its own on the default resource: the event's storage is the reader's, reused by the
  // next frame, and a plain copy would keep it.
  asio::co_spawn(executor,
                 run_handler(shared_from_this(), interaction_handler,
                             boost::json::value(*data.value(), boost::json::storage_ptr())),
                 util::loop::Reported{"interaction handler"});
}

void Session::State::start_handler(Message message) {
  std::optional<util::loop::Task<void>> answer;
  try {
    answer = (*handler)(message_session, own_id, std::move(message));
  } catch (...) {
    util::loop::report_fault("message handler", std::current_exception());
    return;
  }
  if (!answer || !admit_handler("a message")) return;
  asio::co_spawn(executor, run_message_task(shared_from_this(), handler, std::move(*answer)),
                 util::loop::Reported{"message handler"});
}

Session::Session(std::shared_ptr<State> state, bool owner)
    : state_(std::move(state)), owner_(owner) {}

Session::~Session() {
  if (!owner_) return;
  state_->gateway.reset();
  state_->rest.stop();
}

Result<std::unique_ptr<Session>> Session::create(const asio::any_io_executor& executor,
                                                 std::string authorization, Endpoints endpoints,
                                                 Timings timings) {
  if (!fits_in_header(authorization)) {
    return Result<std::unique_ptr<Session>>::failure(
        "the authorization holds characters an HTTP header cannot carry");
  }
  auto state =
      std::make_shared<State>(executor, std::move(authorization), std::move(endpoints), timings);
  return std::unique_ptr<Session>(new Session(std::move(state), true));
}

void Session::on_message_create(MessageHandler handler) {
  auto shared = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
  asio::dispatch(state_->executor, [state = state_, shared = std::move(shared)]() mutable {
    state->handler = std::move(shared);
  });
}

void Session::pace_identifies_with(std::shared_ptr<IdentifyGate> gate) {
  state_->identify_gate = std::move(gate);
}

void Session::count_answers_in(std::shared_ptr<util::InFlight> counter) {
  state_->rest.count_sends_in(counter);
  state_->answers = std::move(counter);
}

void Session::on_end(std::function<void(const SessionEnd&)> handler) {
  state_->end_handler = std::move(handler);
}

void Session::on_channel_change(std::function<void(const ChannelChange&)> handler) {
  state_->channel_change_handler = std::move(handler);
}

void Session::on_interaction(InteractionHandler handler) {
  auto shared = handler ? std::make_shared<const InteractionHandler>(std::move(handler)) : nullptr;
  asio::dispatch(state_->executor, [state = state_, shared = std::move(shared)]() mutable {
    state->interaction_handler = std::move(shared);
  });
}

GatewayConfig Session::State::gateway_config(const std::optional<SavedSession>& saved,
                                             std::chrono::seconds resume_within) {
  GatewayConfig config;
  if (saved) {
    config.resume = GatewaySession{saved->session_id, saved->sequence, saved->resume_url};
    // Its window counts from the save; the steady clock carries it past any change of the time.
    const auto left = saved->saved_at + resume_within - std::chrono::system_clock::now();
    config.resume_until =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::max<std::chrono::system_clock::duration>(
            left, std::chrono::system_clock::duration::zero()));
    // A resume brings no READY: the IDs it carried come from the saved session.
    own_id = saved->user_id;
    resumed_saved_at = saved->saved_at;
    std::lock_guard lock(mutex);
    own_id_copy = saved->user_id;
    application_id_copy = saved->application_id;
  }
  config.authorization = authorization;
  config.timings = timings;
  config.api_version = endpoints.api_version;
  config.shard = endpoints.shard;
  config.compression = endpoints.compression;
  config.intents = endpoints.message_content ? bot_intents : command_bot_intents;
  // The gateway's callbacks reach the state only while it lives: a connection may still turn
  // briefly after its owner let go.
  const std::weak_ptr<State> weak = weak_from_this();
  opened_at = Clock::now();
  const bool sharded = endpoints.shard.has_value();
  config.fetch_address = [weak]() -> util::loop::Task<Result<std::string>> {
    if (auto state = weak.lock()) return State::fetch_gateway_address(std::move(state));
    return gone_address();
  };
  if (sharded) {
    config.before_identify = [weak]() -> util::loop::Task<void> {
      if (auto state = weak.lock()) return State::pace_identify(std::move(state));
      return identify_now();
    };
  }
  config.on_end = end_handler;
  config.on_ready = [weak](const Ready& ready) {
    if (const auto state = weak.lock()) state->apply_ready(ready);
  };
  config.on_dispatch = [weak](EventType type, const util::json::Document& event) {
    if (const auto state = weak.lock()) state->dispatch(type, event);
  };
  return config;
}

util::loop::Task<Outcome> Session::open(std::optional<SavedSession> saved,
                                        std::chrono::seconds resume_within) {
  if (!owner_ || state_->gateway) co_return Outcome::failure("the session is open already");
  const std::shared_ptr<State> held = state_;
  held->gateway =
      std::make_unique<Gateway>(held->executor, held->gateway_config(saved, resume_within));
  co_return co_await held->gateway->open();
}

util::loop::Task<void> Session::close(int code) {
  if (!owner_ || !state_->gateway) co_return;
  const std::shared_ptr<State> held = state_;
  co_await held->gateway->close(code);
}

util::loop::Task<std::optional<SavedSession>> Session::suspend(int code) {
  if (!owner_ || !state_->gateway) co_return std::nullopt;
  const std::shared_ptr<State> state = state_;
  auto held = co_await state->gateway->suspend(code);
  if (!held) co_return std::nullopt;
  std::string user_id;
  std::string application;
  {
    std::lock_guard lock(state->mutex);
    user_id = state->own_id_copy;
    application = state->application_id_copy;
  }
  co_return SavedSession{std::move(held->session_id),
                         held->sequence,
                         std::move(held->resume_url),
                         state->endpoints.shard,
                         state->endpoints.api_version,
                         state->established || !state->resumed_saved_at
                             ? std::chrono::system_clock::now()
                             : *state->resumed_saved_at,
                         std::move(user_id),
                         std::move(application)};
}

void Session::send(std::string_view channel_id, std::string_view content, std::string_view nonce,
                   std::optional<std::chrono::steady_clock::time_point> received) {
  state_->rest.post_message(channel_id, content, nonce, received.value_or(Clock::now()));
}

std::string Session::application_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->application_id_copy;
}

asio::awaitable<net::Response> Session::call(Route route, std::string body) {
  return state_->rest.call(std::move(route), std::move(body));
}

std::string Session::own_user_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->own_id_copy;
}

}  // namespace marzipan::discord
