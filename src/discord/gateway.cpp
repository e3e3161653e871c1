#include "discord/gateway.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "discord/defaults.hpp"
#include "discord/event.hpp"
#include "discord/metrics.hpp"
#include "discord/rest.hpp"
#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/environment.hpp"
#include "net/tls.hpp"
#include "util/back_off.hpp"
#include "util/defaults.hpp"
#include "util/latch.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/pending.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

using util::loop::Task;
using util::loop::use_tuple;

using protocol::op_dispatch;
using protocol::op_heartbeat;
using protocol::op_heartbeat_ack;
using protocol::op_hello;
using protocol::op_identify;
using protocol::op_invalid_session;
using protocol::op_reconnect;
using protocol::op_resume;
// Our close code after op 7: the session stays resumable.
constexpr int service_restart_close_code = protocol::close_service_restart;

void log_error(std::string_view text) { marzipan::log_error("gateway", text); }
void log_warning(std::string_view text) { marzipan::log_warning("gateway", text); }

// Discord's gateway close codes. Under API v10 the final ones forbid reconnecting, and after the
// session-ending ones a reconnect must identify anew: a resume would only be refused.
struct CloseCode {
  int code;
  std::string_view meaning;
  bool final;
  bool ends_session;
};
constexpr CloseCode discord_close_codes[] = {
    {protocol::close_unknown_error, "unknown error", false, false},
    {protocol::close_unknown_opcode, "unknown opcode", false, false},
    {protocol::close_decode_error, "decode error", false, false},
    {protocol::close_not_authenticated, "not authenticated", false, false},
    {protocol::close_authentication_failed, "authentication failed", true, true},
    {protocol::close_already_authenticated, "already authenticated", false, false},
    {protocol::close_invalid_seq, "invalid seq", false, true},
    {protocol::close_rate_limited, "rate limited", false, false},
    {protocol::close_session_timed_out, "session timed out", false, true},
    {protocol::close_invalid_shard, "invalid shard", true, true},
    {protocol::close_sharding_required, "sharding required", true, true},
    {protocol::close_invalid_api_version, "invalid API version", true, true},
    {protocol::close_invalid_intents, "invalid intents", true, true},
    {protocol::close_disallowed_intents, "disallowed intents", true, true},
};

const CloseCode* find_close_code(int code) {
  for (const auto& known : discord_close_codes)
    if (known.code == code) return &known;
  return nullptr;
}

// "closed with 4000 (unknown error)"; the gateway's reason, if any, with only visible characters.
std::string closed_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "the gateway closed the connection";
  std::string text = "the gateway closed the connection with " + std::to_string(reason.code);
  const auto meaning = close_code_meaning(reason.code);
  if (!meaning.empty()) text += " (" + std::string(meaning) + ")";
  if (!reason.reason.empty()) text += ": " + util::text::scrubbed(reason.reason.c_str());
  return text;
}

// "at once", "in 50 ms", "in 2 s".
std::string wait_text(milliseconds wait) {
  if (wait.count() <= 0) return "at once";
  if (wait.count() % 1000 == 0) return "in " + std::to_string(wait.count() / 1000) + " s";
  return "in " + std::to_string(wait.count()) + " ms";
}

}  // namespace

std::string_view close_code_meaning(int code) {
  const auto* known = find_close_code(code);
  return known ? known->meaning : std::string_view();
}

bool is_final_close_code(int code, ApiVersion api_version) {
  const auto* known = find_close_code(code);
  return api_version == ApiVersion::v10 && known && known->final;
}

bool close_code_ends_session(int code, ApiVersion api_version) {
  const auto* known = find_close_code(code);
  return api_version == ApiVersion::v10 && known && known->ends_session;
}

std::string gateway_query(ApiVersion api_version, Compression compression) {
  std::string query(protocol::gateway_query(api_version));
  if (const auto name = compression_name(compression); !name.empty())
    query += "&compress=" + std::string(name);
  return query;
}

Result<GatewayAddress> parse_gateway_address(std::string_view url, ApiVersion api_version,
                                             Compression compression) {
  const auto unusable = [&] {
    return Result<GatewayAddress>::failure("unusable gateway address " +
                                           util::text::scrubbed(url.substr(0, 80)));
  };
  // The address comes from Discord's answer: only visible ASCII is taken as it is.
  if (!util::text::visible_ascii(url)) return unusable();
  std::string full(url);
  if (full.empty() || full.back() != '/') full += '/';
  full += gateway_query(api_version, compression);
  auto parsed = net::parse_address(full, "wss");
  if (!parsed) return unusable();
  auto& a = parsed.value();
  return GatewayAddress{std::move(a.host), std::move(a.port), std::move(a.host_header),
                        std::move(a.target)};
}

std::string identify_payload(std::string_view token, ApiVersion api_version,
                             std::optional<Shard> shard, Compression compression,
                             std::int64_t intents) {
  const std::string browser =
      std::string(util::defaults::bot_name) + " " + std::string(util::defaults::version);
  boost::json::object properties;
  if (api_version == ApiVersion::v10) {  // v10 names the properties without the dollar sign
    properties["os"] = "linux";
    properties["browser"] = browser;
    properties["device"] = std::string(util::defaults::bot_name);
  } else {
    properties["$os"] = "linux";
    properties["$browser"] = browser;
    properties["$device"] = "";
    properties["$referer"] = "";
    properties["$referring_domain"] = "";
  }
  boost::json::object data;
  data["token"] = token;
  data["properties"] = std::move(properties);
  data["large_threshold"] = protocol::large_threshold_most;
  // Payload compression and a stream compression are never used together.
  data["compress"] = compression == Compression::payload;
  if (shard) data["shard"] = boost::json::array{shard->id, shard->count};
  if (api_version == ApiVersion::v10) data["intents"] = intents;
  boost::json::object payload;
  payload["op"] = op_identify;
  payload["d"] = std::move(data);
  return boost::json::serialize(payload);
}

std::string resume_payload(std::string_view token, std::string_view session_id,
                           std::optional<std::int64_t> sequence) {
  boost::json::object data;
  data["token"] = token;
  data["session_id"] = session_id;
  if (sequence)
    data["seq"] = *sequence;
  else
    data["seq"] = nullptr;
  boost::json::object payload;
  payload["op"] = op_resume;
  payload["d"] = std::move(data);
  return boost::json::serialize(payload);
}

std::string heartbeat_payload(std::optional<std::int64_t> sequence) {
  boost::json::object payload;
  payload["op"] = op_heartbeat;
  if (sequence)
    payload["d"] = *sequence;
  else
    payload["d"] = nullptr;
  return boost::json::serialize(payload);
}

namespace {

using Outbox = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// What a frame for the gateway is: the login and heartbeats have places of their own.
enum class Place { login, heartbeat, other };
struct Outgoing {
  std::string text;
  Place place = Place::other;
};
using FrameOutbox = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// One WebSocket connection and the state that dies with it.
struct Connection {
  Connection(const asio::any_io_executor& executor, Compression compression)
      : tls(net::tls_context(executor, net::trust_store())),
        socket(executor, *tls),
        outbox(executor, defaults::gateway_outbox_limit + defaults::gateway_outbox_kept_places),
        decoder(compression) {}

  std::shared_ptr<asio::ssl::context> tls;  // the environment's trust store, read per connection
  websocket::stream<net::TlsStream> socket;
  // Frames for the writer, in order. Closed once the connection is being ended: from then on
  // nothing more is written or handed on, and the writer sends the close frame.
  FrameOutbox outbox;
  std::size_t others_queued = 0;  // frames in the outbox that have no place kept
  bool heartbeat_queued = false;  // one waits to be written: another adds nothing
  int closing_code = 0;           // of our close frame, once one was asked for
  bool established = false;       // READY or RESUMED came
  beast::flat_buffer buffer;
  FrameDecoder decoder;
  milliseconds interval{};
  Clock::time_point last_ack{};
  std::optional<Clock::time_point> heartbeat_sent;  // the last heartbeat not acknowledged yet
  Clock::time_point last_frame{};                   // when the last frame was read
  // Until READY or RESUMED: the limit of the whole road there, moved on by the pause Discord
  // asks for before an identify.
  Clock::time_point deadline{};
  int close_code = 0;  // of the gateway's close frame, once one arrived
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Why a connection ended.
enum class EndCause {
  cancelled,     // another of its loops, or a stop, ended it first
  not_opened,    // the road to it failed: the address, the transport, the upgrade or Hello
  timed_out,     // no READY or RESUMED within the handshake's limit
  lost,          // the network or the gateway ended it while it was open
  closed,        // its closing handshake ended: ours, or the end of the reading during it
  write_failed,  // a write failed or timed out
  fault,         // a loop threw
};

// How one of a connection's loops ended it.
struct Ending {
  EndCause cause = EndCause::cancelled;
  std::string reason;        // why, for the lines; empty when cancelled
  std::exception_ptr fault;  // thrown by a loop, for the supervisor to rethrow
};

Ending ended_by(EndCause cause, std::string reason) {
  Ending ending;
  ending.cause = cause;
  ending.reason = std::move(reason);
  return ending;
}

// An exception ends the connection like any other end: operator|| waits for a success, so a loop
// that threw would otherwise leave its siblings running.
Task<Ending> guarded(Task<Ending> loop) {
  try {
    co_return co_await std::move(loop);
  } catch (...) {
    co_return Ending{EndCause::fault, "", std::current_exception()};
  }
}

// How the loop that ended first ended the connection.
Ending first_of(std::variant<Ending, Ending, Ending> ended) {
  return std::visit([](Ending& e) { return std::move(e); }, ended);
}

// Why a read gave no frame: its handshake deadline passed, the gateway closed the connection, the
// socket failed, or the compressed stream broke.
enum class ReadEnd { timed_out, closed, failed, stream_broken };
struct ReadFailure {
  ReadEnd cause;
  std::string text;  // one line
};

// A read: a decoded frame (valid until the connection's next read), none for a frame that is not
// handed on (undecodable, a part of a payload, or arrived while the connection was being ended),
// or the end.
using Read = Result<std::optional<Frame>, ReadFailure>;

// Hello's heartbeat interval: a whole number of milliseconds from 1 to the longest, so that no
// wait computed from it can overflow.
Result<milliseconds> heartbeat_interval_of(const util::json::Document& hello) {
  const auto interval = util::json::get_integer(hello, {"d", "heartbeat_interval"});
  constexpr auto longest = milliseconds(defaults::heartbeat_interval_longest).count();
  if (interval && interval.value() >= 1 && interval.value() <= longest)
    return milliseconds(interval.value());
  const auto found = util::json::get_value(hello, {"d", "heartbeat_interval"});
  std::string text = found ? boost::json::serialize(*found.value()) : "none";
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return Result<milliseconds>::failure("Hello carries no usable heartbeat interval (" + text +
                                       "; whole milliseconds from 1 to " + std::to_string(longest) +
                                       " expected)");
}

// The upgrade request's own headers.
void add_upgrade_headers(websocket::request_type& request) {
  request.set(http::field::accept_encoding, "zlib");
  request.set(http::field::user_agent, user_agent());
}

}  // namespace

// Lives on the loop: touched there only, kept alive by the coroutines that use it.
struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  Impl(asio::any_io_executor loop_executor, GatewayConfig c)
      : executor(std::move(loop_executor)), config(std::move(c)) {
    if (config.resume) {
      session_id = config.resume->session_id;
      sequence = config.resume->sequence;
      resume_address = config.resume->resume_url;
    }
  }

  const asio::any_io_executor executor;
  GatewayConfig config;
  std::string address;
  std::string resume_address;  // READY's resume_gateway_url, for resuming that session only
  // The start's resume failed through the resume address: its retries go through the gateway's
  // own, the resume address kept for the session's later reconnects (and its save).
  bool past_resume_address = false;
  std::string session_id;
  std::optional<std::int64_t> sequence;
  ConnectionPtr live;  // the connection of the moment, being made or established
  // Ends the supervisor wherever it waits: a back-off, an attempt, a connection.
  asio::cancellation_signal stopping;
  // The first open's answer, once: empty when the session is up, else why not.
  Outbox opened_answer{executor, 1};
  bool answered = false;
  // Closed when the supervisor ended: what close and suspend wait for.
  util::Latch supervised{executor};
  bool opened = false;
  bool closing = false;  // for good: nothing more is tried or handed on

  // Asks `c` for a close frame with `code`: nothing more is written or handed on, the writer
  // sends the frame after the one in flight, and the connection ends with the closing handshake.
  static void close_connection(Connection& c, int code) {
    if (!c.outbox.is_open()) return;
    c.closing_code = code;
    c.outbox.close();
  }

  // Queues `text` for the writer. The login and a heartbeat always find a place; another frame
  // past the limit is dropped and counted.
  void send(Connection& c, std::string text, Place place) const {
    if (place == Place::heartbeat && c.heartbeat_queued) return;
    if (place == Place::other && c.others_queued >= defaults::gateway_outbox_limit) {
      count_gateway_frame_dropped(executor);
      return;
    }
    if (!c.outbox.try_send(boost::system::error_code(), Outgoing{std::move(text), place})) {
      if (c.outbox.is_open()) count_gateway_frame_dropped(executor);
      return;
    }
    if (place == Place::heartbeat) c.heartbeat_queued = true;
    if (place == Place::other) ++c.others_queued;
  }

  // The only writer of the connection. A write is never cut by a close: the close frame follows
  // it, as Beast's stream is unusable after a write it was cancelled in.
  Task<Ending> write_loop(ConnectionPtr c) {
    for (;;) {
      auto [closed, frame] = co_await c->outbox.async_receive(use_tuple);
      if (closed == asio::experimental::error::channel_closed) break;
      if (closed) co_return Ending{};  // cancelled: the connection ended elsewhere
      if (frame.place == Place::heartbeat) c->heartbeat_queued = false;
      if (frame.place == Place::other) --c->others_queued;
      const std::string text = std::move(frame.text);
      c->socket.text(true);
      // A send buffer that stays full (a peer that stopped reading) must not wedge the
      // connection: past the limit it ends, and the usual reconnect follows.
      auto [error, written] =
          co_await net::before(Clock::now() + config.timings.write_timeout,
                               c->socket.async_write(asio::buffer(text), use_tuple));
      // A write cut short by the connection's end elsewhere is no fault of its own.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Ending{};
      // A close asked for meanwhile waited for this write: the connection ends either way.
      const bool closing_anyway = !c->outbox.is_open();
      if (error == asio::error::timed_out) {
        if (!closing_anyway) log_warning("writing to the gateway timed out; reconnecting");
        co_return ended_by(EndCause::write_failed, "writing to the gateway timed out");
      }
      if (error) {
        if (!closing_anyway)
          log_warning("writing to the gateway failed: " + error.message() + "; reconnecting");
        // The stream refuses a close frame after a failed write. The reader, which may hold the
        // gateway's close frame, tells how the connection ended; past close_linger it is cut.
        c->outbox.close();
        asio::steady_timer linger(executor, config.timings.close_linger);
        co_await linger.async_wait(use_tuple);
        co_return ended_by(EndCause::write_failed,
                           "writing to the gateway failed: " + error.message());
      }
    }
    // The gateway's answer is read (by the read loop, or by Beast's close itself) up to
    // close_linger, the stream's closing-handshake limit.
    co_await c->socket.async_close(
        websocket::close_reason(static_cast<std::uint16_t>(c->closing_code)), use_tuple);
    co_return ended_by(EndCause::closed, "closed with " + std::to_string(c->closing_code));
  }

  // A heartbeat at once, then one per interval; closes a connection that stopped answering.
  Task<Ending> heartbeat_loop(ConnectionPtr c) {
    asio::steady_timer timer(executor);
    for (;;) {
      if (c->outbox.is_open()) {  // once a close was asked for, the writer sends nothing more
        check_heartbeat(*c);
      }
      timer.expires_after(c->interval);
      auto [error] = co_await timer.async_wait(use_tuple);
      if (error) co_return Ending{};  // cancelled: the connection ended
    }
  }

  void check_heartbeat(Connection& c) {
    // Under v10 one heartbeat without its ack marks a dead ("zombie") connection, unless frames
    // came since (a flood being read delays its ack); the close code keeps the session.
    if (config.api_version == ApiVersion::v10 && c.heartbeat_sent &&
        c.last_frame < *c.heartbeat_sent) {
      log_error("no heartbeat acknowledgement nor any frame within an interval; reconnecting");
      close_connection(c, defaults::heartbeat_failure_close_code);
      return;
    }
    if (Clock::now() - c.last_ack > c.interval * defaults::heartbeat_intervals_without_ack) {
      log_error("no heartbeat acknowledgement for more than " +
                std::to_string(defaults::heartbeat_intervals_without_ack) +
                " intervals; reconnecting");
      close_connection(c, defaults::heartbeat_failure_close_code);
      return;
    }
    send_heartbeat(c);
  }

  // The next frame; during the handshake, only until `deadline`.
  static Task<Read> read_event(ConnectionPtr c,
                               std::optional<Clock::time_point> deadline = std::nullopt) {
    c->buffer.clear();
    if (c->buffer.capacity() > defaults::large_buffer_bytes) c->buffer.shrink_to_fit();
    auto [error, size] =
        deadline ? co_await net::before(*deadline, c->socket.async_read(c->buffer, use_tuple))
                 : co_await c->socket.async_read(c->buffer, use_tuple);
    if (error) {
      if (error == asio::error::timed_out)
        co_return Read::failure({ReadEnd::timed_out, "the handshake timed out"});
      if (error == websocket::error::closed) {
        c->close_code = c->socket.reason().code;
        co_return Read::failure({ReadEnd::closed, closed_text(c->socket.reason())});
      }
      co_return Read::failure(
          {ReadEnd::failed, "reading from the gateway failed: " + error.message()});
    }
    c->last_frame = Clock::now();
    // A frame that arrived while the connection was being ended is not handed on; the reading
    // goes on until the closing handshake ends.
    // A frame that completed in the same turn as the connection's cancellation is not either.
    if (!c->outbox.is_open() ||
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::optional<Frame>();
    const std::string_view data(static_cast<const char*>(c->buffer.cdata().data()),
                                c->buffer.size());
    auto frame = c->decoder.decode(data, c->socket.got_binary());
    if (!frame) {
      // A damaged stream leaves nothing to decode the connection's later frames with.
      if (c->decoder.stream_broken())
        co_return Read::failure(
            {ReadEnd::stream_broken, "undecodable gateway stream: " + frame.error()});
      log_error("undecodable frame: " + frame.error());
      co_return std::optional<Frame>();
    }
    co_return std::move(frame).value();
  }

  // Reads until the connection ends: the events up to READY or RESUMED each before the
  // connection's deadline, then without a limit.
  Task<Ending> read_loop(ConnectionPtr c) {
    for (;;) {  // ends with the connection
      auto event =
          co_await read_event(c, c->established ? std::nullopt : std::optional(c->deadline));
      if (!event) {
        if (!c->established && event.error().cause == ReadEnd::timed_out) {
          co_return ended_by(EndCause::timed_out,
                             "the gateway sent no READY or RESUMED within " +
                                 std::to_string(config.timings.handshake_timeout.count()) + " ms");
        }
        // A read that ends while our close is under way ends the closing handshake.
        co_return ended_by(c->outbox.is_open() ? EndCause::lost : EndCause::closed,
                           event.error().text);
      }
      if (event.value() && co_await handle(c, *event.value()) == Step::established &&
          !c->established) {
        c->established = true;
        became_established();
      }
    }
  }

  enum class Step { more, established };

  // A dispatch: its sequence and count; READY's session; established at READY or RESUMED.
  Step dispatched(const Frame& frame) {
    if (frame.sequence) sequence = *frame.sequence;
    count_gateway_event(executor, frame.type);
    if (frame.event == nullptr) return Step::more;  // an event the bot does not read
    const util::json::Document& event = *frame.event;
    if (frame.event_type == EventType::ready) {
      const Ready ready = ready_of(event);
      session_id = ready.session_id;
      resume_address = usable_resume_address(ready.resume_url);
      if (config.on_ready) config.on_ready(ready);
    }
    if (config.on_dispatch) config.on_dispatch(frame.event_type, event);
    if (frame.event_type != EventType::ready && frame.event_type != EventType::resumed)
      return Step::more;
    set_gateway_state(executor, GatewayState::ready);
    return Step::established;
  }

  // op 9, its session resumable or gone. Either way the gateway refuses an answer at once, so
  // the login waits a pause first.
  Task<void> invalid_session(ConnectionPtr c, bool resume) {
    if (!resume) forget_session();
    set_gateway_state(executor, resume ? GatewayState::resuming : GatewayState::connecting);
    const auto low = config.timings.invalid_session_pause_min.count();
    const auto high = std::max(low, config.timings.invalid_session_pause_max.count());
    auto wait = milliseconds(low + util::random::below(util::random::of(executor), high - low + 1));
    const auto paused = Clock::now();
    // An identify here counts against Discord's identify limits like any other: its shard's
    // turn needs the limits gateway/bot tells, not asked when the start resumed straight
    // through the resume address. Without the answer the pacing falls back to one identify at
    // a time.
    if (!resume && config.before_identify && address.empty())
      (void)co_await learn_address(c->deadline);
    // The connection's end cancels the pause.
    asio::steady_timer pause(executor, wait);
    auto [error] = co_await pause.async_wait(use_tuple);
    if (!error && !resume && config.before_identify) co_await config.before_identify();
    // The pauses are Discord's to ask for, not the gateway being slow.
    if (!c->established) c->deadline += Clock::now() - paused;
    if (!error && c->outbox.is_open()) send_login(*c);
  }

  // `frame` stays valid throughout: the connection's next read waits for this to end.
  Task<Step> handle(ConnectionPtr c, Frame frame) {
    switch (frame.op) {
      case op_dispatch: co_return dispatched(frame);
      case op_heartbeat: send_heartbeat(*c); break;
      case op_heartbeat_ack:
        c->last_ack = Clock::now();
        if (c->heartbeat_sent) set_heartbeat_round_trip(executor, c->last_ack - *c->heartbeat_sent);
        c->heartbeat_sent.reset();
        break;
      case op_reconnect: close_connection(*c, service_restart_close_code); break;
      case op_invalid_session: {
        // d true: the session may be resumed; anything else: it is gone.
        const auto* resumable = util::json::get_value(*frame.event, {"d"}).value_or(nullptr);
        const bool resume =
            resumable && resumable->is_bool() && resumable->get_bool() && !session_id.empty();
        co_await invalid_session(c, resume);
        break;
      }
      default: break;
    }
    co_return Step::more;
  }

  // READY's resume_gateway_url under API v10 when it is a usable wss address, else none.
  std::string usable_resume_address(const std::string& url) const {
    if (config.api_version != ApiVersion::v10) return {};
    if (url.empty()) return {};
    if (url.size() > defaults::resume_address_limit ||
        !parse_gateway_address(url, config.api_version)) {
      log_warning(
          "READY carries an unusable resume_gateway_url; resuming through the gateway "
          "address");
      return {};
    }
    return url;
  }

  void forget_session() {
    session_id.clear();
    sequence.reset();
    resume_address.clear();
  }

  void send_heartbeat(Connection& c) {
    if (!c.heartbeat_sent) c.heartbeat_sent = Clock::now();
    send(c, heartbeat_payload(sequence), Place::heartbeat);
  }

  // Resume when a session is known, else identify.
  void send_login(Connection& c) {
    if (!c.outbox.is_open()) return;
    if (session_id.empty()) {
      count_gateway_step(executor, GatewayStep::identify);
      send(c,
           identify_payload(config.authorization, config.api_version, config.shard,
                            config.compression, config.intents),
           Place::login);
    } else {
      count_gateway_step(executor, GatewayStep::resume);
      send(c, resume_payload(config.authorization, session_id, sequence), Place::login);
    }
  }

  static Outcome failed(std::string text) { return Outcome::failure(std::move(text)); }

  // TCP (through the proxy's tunnel when one applies), TLS and the WebSocket handshake.
  Task<Outcome> connect_transport(ConnectionPtr c, GatewayAddress where,
                                  Clock::time_point deadline) {
    auto transport =
        co_await net::connect_tls(&c->socket.next_layer(), where.host, where.port, deadline);
    if (!transport) co_return transport;

    beast::get_lowest_layer(c->socket).expires_never();  // the WebSocket's own limits take over
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), milliseconds(1));
    c->socket.set_option(
        websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    c->socket.set_option(websocket::stream_base::decorator(add_upgrade_headers));
    c->socket.read_message_max(defaults::gateway_message_limit);
    websocket::response_type response;
    auto [handshake_error] =
        co_await c->socket.async_handshake(response, where.host_header, where.target, use_tuple);
    if (handshake_error) {
      co_return failed("WebSocket handshake with " + where.host +
                       " failed: " + handshake_error.message());
    }
    // From here on the handshake limit only bounds the closing handshake.
    c->socket.set_option(websocket::stream_base::timeout{config.timings.close_linger,
                                                         websocket::stream_base::none(), false});
    co_return Done{};
  }

  // The gateway's address, asked for before `deadline`.
  Task<Outcome> learn_address(Clock::time_point deadline) {
    if (!config.fetch_address) co_return failed("no way to learn the gateway's address");
    const auto fetched = util::loop::Pending<Result<std::string>>::start(
        executor, config.fetch_address(), "gateway address");
    if (!co_await fetched.ready_by(deadline)) {
      co_return failed("no gateway address within " +
                       std::to_string(config.timings.handshake_timeout.count()) + " ms");
    }
    if (!fetched.value()) co_return failed(fetched.value().error());
    address = std::move(fetched.value()).value();
    co_return Done{};
  }

  // The address, the pause Discord asks for before an identify, then the connection, its
  // handshake and Hello. A session resumes through its own resume address.
  Task<Outcome> establish(ConnectionPtr c, Clock::time_point* deadline) {
    const bool resuming = !session_id.empty();
    set_gateway_state(executor, resuming ? GatewayState::resuming : GatewayState::connecting);
    const bool through_resume_address = resuming && !resume_address.empty() && !past_resume_address;
    if (address.empty() && !through_resume_address) {
      if (auto learned = co_await learn_address(*deadline); !learned) co_return learned;
    }
    if (!resuming && config.before_identify) {
      const auto paused = Clock::now();
      co_await config.before_identify();
      if (closing) co_return failed("the gateway is closing");
      *deadline += Clock::now() - paused;
    }
    const auto where = parse_gateway_address(through_resume_address ? resume_address : address,
                                             config.api_version, config.compression);
    if (!where) {
      address.clear();
      co_return failed(where.error());
    }
    auto transport = co_await connect_transport(c, where.value(), *deadline);
    if (!transport) {
      // The address may have moved; a resume address that failed is not tried again.
      if (through_resume_address)
        resume_address.clear();
      else
        address.clear();
      co_return transport;
    }
    const auto hello = co_await read_event(c, *deadline);
    if (!hello) {
      if (hello.error().cause == ReadEnd::timed_out) {
        co_return failed("the gateway sent no Hello within " +
                         std::to_string(config.timings.handshake_timeout.count()) + " ms");
      }
      co_return failed(hello.error().text);
    }
    const std::int64_t op = hello.value() ? hello.value()->op : op_dispatch;
    if (op != op_hello) {
      char text[64];
      std::snprintf(text, sizeof text, "expecting Op 10, got Op %lld instead",
                    static_cast<long long>(op));
      co_return failed(text);
    }
    const auto interval = heartbeat_interval_of(*hello.value()->event);
    if (!interval) co_return failed(interval.error());
    c->interval = interval.value();
    c->last_ack = Clock::now();
    co_return Done{};
  }

  // One connection from its address to its end. Reading, keeping alive and writing run together,
  // and whichever ends first ends the others: ending a connection is cancelling them. Beast's
  // read and write honour that (terminal) cancellation down to the socket but leave the stream
  // failed, so a close with a code goes through the writer instead and the reads run on to its end.
  Task<Ending> connection(ConnectionPtr c) {
    using namespace asio::experimental::awaitable_operators;
    live = c;
    // One limit for the whole road: the address, then connect, tunnel, TLS, the upgrade, Hello
    // and READY or RESUMED, so a gateway (or a REST answer) that goes silent anywhere on it
    // cannot hold the attempt for ever. Only the pause Discord asks for before an identify is
    // not counted.
    c->deadline = Clock::now() + config.timings.handshake_timeout;
    auto opened_transport = co_await establish(c, &c->deadline);
    Ending ending;
    if (!opened_transport) {
      ending = ended_by(EndCause::not_opened, opened_transport.error());
    } else {
      send_login(*c);
      auto first =
          co_await (guarded(read_loop(c)) || guarded(heartbeat_loop(c)) || guarded(write_loop(c)));
      ending = first_of(std::move(first));
    }
    c->outbox.close();
    beast::get_lowest_layer(c->socket).close();
    if (live == c) live.reset();
    co_return ending;
  }

  // READY or RESUMED on `c`: the first open returns, or a reconnect is done.
  void became_established() {
    past_resume_address = false;
    if (closing) return;
    if (!answered)
      answer_open({});
    else
      count_gateway_step(executor, GatewayStep::reconnect);
  }

  void answer_open(std::string failure) {
    if (answered) return;
    answered = true;
    opened_answer.try_send(boost::system::error_code(), std::move(failure));
  }

  // The session is over for good: nothing more is tried, and the owner hears why once.
  void end_for_good(SessionEnd why) {
    if (closing) return;
    stop();
    if (config.on_end)
      config.on_end(why);
    else
      log_error(why.reason);
  }

  // A final close code under API v10 ends the session for good: no reconnect would be accepted.
  void end_if_final(const Connection& c) {
    if (!is_final_close_code(c.close_code, config.api_version)) return;
    end_for_good({c.close_code, "Discord ended the session with close code " +
                                    std::to_string(c.close_code) + " (" +
                                    std::string(close_code_meaning(c.close_code)) +
                                    "); not reconnecting"});
  }

  // The wait after a failed attempt that waited `wait`: none before the first retry, then doubling
  // up to the longest.
  milliseconds next_wait(milliseconds wait) const {
    return wait.count() == 0 ? config.timings.first_reconnect_wait
                             : util::doubled(wait, config.timings.longest_reconnect_wait);
  }

  // The pause between attempts; a stop cuts it short.
  Task<void> back_off(Clock::duration wait) {
    if (wait <= Clock::duration::zero()) co_return;
    set_gateway_state(executor, GatewayState::backing_off);
    asio::steady_timer pause(executor, wait);
    co_await pause.async_wait(use_tuple);
  }

  // The first connection, retrying a saved session's resume until it is refused or its time is
  // over, then identifying; then keeps the session alive until close: reconnects after every
  // end, the first attempt at once, then after waits doubling up to the longest.
  Task<void> supervise() {
    // A stop cancels the wait in progress, whose error ends the loop below.
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool saved = !session_id.empty();
    auto c = std::make_shared<Connection>(executor, config.compression);
    auto ending = co_await connection(c);
    if (ending.fault) std::rethrow_exception(ending.fault);
    milliseconds backoff{0};
    // A saved session is resumed through the blips of a start as a running one is; identifying
    // would lose the events of the gap.
    while (saved && !c->established && !closing && !session_id.empty()) {
      end_if_final(*c);
      if (closing) co_return;
      if (close_code_ends_session(c->close_code, config.api_version)) {
        log_warning("the saved session ended (" + ending.reason + "); identifying");
        forget_session();
        break;
      }
      const auto left = config.resume_until - Clock::now();
      if (left <= Clock::duration::zero()) {
        log_warning("resuming the saved session failed: " + ending.reason +
                    "; its time to be resumed is over, identifying");
        forget_session();
        break;
      }
      // The resume address first, then the gateway's own.
      past_resume_address = true;
      log_error("resuming the saved session failed: " + ending.reason + "; next attempt " +
                wait_text(backoff));
      co_await back_off(std::min<Clock::duration>(backoff, left));
      if (closing) co_return;
      c = std::make_shared<Connection>(executor, config.compression);
      ending = co_await connection(c);
      if (ending.fault) std::rethrow_exception(ending.fault);
      backoff = next_wait(backoff);
    }
    // Given up, or refused with op 9 on a connection that then failed: one identify.
    if (saved && !c->established && !closing && session_id.empty()) {
      c = std::make_shared<Connection>(executor, config.compression);
      ending = co_await connection(c);
      if (ending.fault) std::rethrow_exception(ending.fault);
    }
    if (!c->established || closing) {
      answer_open(c->established || ending.cause == EndCause::cancelled
                      ? "the gateway was closed while opening"
                      : ending.reason);
      co_return;
    }
    co_await keep_connected(std::move(c), std::move(ending));
  }

  // After the first connection was established: each connection that ends is made again, with
  // the back-off between failed attempts, until the gateway closes or Discord ends the session.
  Task<void> keep_connected(ConnectionPtr c, Ending ending) {
    // As in supervise: a stop cancels the wait in progress, whose error ends the loop.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {  // one pass per connection
      if (closing) co_return;
      end_if_final(*c);
      if (closing) co_return;
      if (close_code_ends_session(c->close_code, config.api_version)) forget_session();
      if (ending.cause == EndCause::lost)
        log_warning("connection lost: " + ending.reason + "; reconnecting " + wait_text({}));
      milliseconds wait{0};
      for (;;) {  // attempts until one succeeds or the gateway closes
        co_await back_off(wait);
        if (closing) co_return;
        c = std::make_shared<Connection>(executor, config.compression);
        ending = co_await connection(c);
        if (ending.fault) std::rethrow_exception(ending.fault);
        if (closing) co_return;
        if (c->established) break;
        end_if_final(*c);
        if (closing) co_return;
        wait = next_wait(wait);
        log_error("reconnecting failed: " + ending.reason + "; next attempt " + wait_text(wait));
      }
    }
  }

  // The reconnect loop is what keeps the bot online: its owner hears of an unexpected end, so
  // that the bot does not stay silently deaf.
  void start_supervision() {
    asio::co_spawn(
        executor, [self = shared_from_this()] { return self->supervise(); },
        asio::bind_cancellation_slot(
            stopping.slot(), [self = shared_from_this()](const std::exception_ptr& fault) {
              self->supervised.release();
              if (fault && !self->closing) {
                if (!self->answered) {
                  util::loop::report_fault("gateway open", fault);
                  self->answer_open("opening the gateway failed unexpectedly");
                } else {
                  util::loop::report_fault("gateway supervision", fault);
                  self->end_for_good({0, "the gateway's reconnect loop failed"});
                }
              }
              self->answer_open("the gateway was closed while opening");
            }));
  }

  Task<Outcome> open_first() {
    if (opened || closing) co_return failed("the gateway was opened already");
    opened = true;
    start_supervision();
    auto [error, failure] = co_await opened_answer.async_receive(use_tuple);
    if (error) co_return failed("the gateway was closed while opening");
    if (!failure.empty()) co_return failed(std::move(failure));
    co_return Done{};
  }

  // Ends every connection at once; nothing is dispatched after it.
  void stop() {
    closing = true;
    if (live) live->outbox.close();
    stopping.emit(asio::cancellation_type::terminal);
  }

  // Closes with `code` and returns the session as the close began: from there on no dispatch
  // changes it.
  Task<std::optional<GatewaySession>> shut(int code) {
    auto held = session_id.empty()
                    ? std::nullopt
                    : std::optional(GatewaySession{session_id, sequence, resume_address});
    closing = true;
    // The established connection closes with its handshake; an attempt or a back-off ends now.
    if (live && live->established)
      close_connection(*live, code);
    else
      stopping.emit(asio::cancellation_type::terminal);
    if (opened) co_await supervised.wait();
    co_return held;
  }
};

Gateway::Gateway(const asio::any_io_executor& executor, GatewayConfig config)
    : impl_(std::make_shared<Impl>(executor, std::move(config))) {}

Gateway::~Gateway() {
  asio::dispatch(impl_->executor, [impl = impl_] { impl->stop(); });
}

Task<Outcome> Gateway::open() {
  const auto impl = impl_;
  co_return co_await impl->open_first();
}

Task<void> Gateway::close(int code) {
  const auto impl = impl_;
  co_await impl->shut(code);
}

Task<std::optional<GatewaySession>> Gateway::suspend(int code) {
  const auto impl = impl_;
  co_return co_await impl->shut(code);
}

}  // namespace marzipan::discord
