#include "discord/gateway.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "discord/event.hpp"
#include "discord/rest.hpp"
#include "net/environment.hpp"
#include "settings.hpp"
#include "util/random.hpp"

namespace marzipan::discord {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
template <class T>
using Task = asio::awaitable<T>;

// Error-level diagnostics with a date-and-time prefix; they never carry the token.
void log_error(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s [ERROR] gateway: %.*s\n", stamp, static_cast<int>(text.size()),
               text.data());
}

std::string closed_text(const websocket::close_reason& reason) {
  std::string text = "the gateway closed the connection";
  if (reason.code != websocket::close_code::none) text += ": " + std::to_string(reason.code);
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
  return text;
}

}  // namespace

Lookup<GatewayAddress> parse_gateway_address(std::string_view url) {
  std::string full(url);
  if (full.empty() || full.back() != '/') full += '/';
  full += settings::gateway_query;
  constexpr std::string_view scheme = "wss://";
  if (full.compare(0, scheme.size(), scheme) != 0) {
    return Lookup<GatewayAddress>::failure("unusable gateway address " + std::string(url));
  }
  const std::string_view rest = std::string_view(full).substr(scheme.size());
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  GatewayAddress address;
  address.target = std::string(rest.substr(authority_end));
  if (address.target.front() == '?') address.target.insert(0, "/");
  address.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port = "443";
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty() || !is_snowflake(port)) {
    return Lookup<GatewayAddress>::failure("unusable gateway address " + std::string(url));
  }
  address.host = std::string(host);
  address.port = std::string(port);
  return address;
}

std::string identify_payload(std::string_view token) {
  boost::json::object properties;
  properties["$os"] = "linux";
  properties["$browser"] = std::string(settings::bot_name) + " " + std::string(settings::version);
  properties["$device"] = "";
  properties["$referer"] = "";
  properties["$referring_domain"] = "";
  boost::json::object data;
  data["token"] = token;
  data["properties"] = std::move(properties);
  data["large_threshold"] = 250;
  data["compress"] = true;
  boost::json::object payload;
  payload["op"] = 2;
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
  payload["op"] = 6;
  payload["d"] = std::move(data);
  return boost::json::serialize(payload);
}

std::string heartbeat_payload(std::optional<std::int64_t> sequence) {
  boost::json::object payload;
  payload["op"] = 1;
  if (sequence)
    payload["d"] = *sequence;
  else
    payload["d"] = nullptr;
  return boost::json::serialize(payload);
}

namespace {

// One WebSocket connection and the state that dies with it.
struct Connection {
  explicit Connection(asio::io_context& io)
      : tls(make_tls()), socket(io, tls), heartbeat_timer(io) {}

  // The trust store of the environment, read for every connection like the HTTPS client does.
  static asio::ssl::context make_tls() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    const auto store = net::trust_store();
    boost::system::error_code ignored;
    if (!store.ca_file.empty()) context.load_verify_file(store.ca_file, ignored);
    if (!store.ca_dir.empty()) context.add_verify_path(store.ca_dir, ignored);
    if (store.ca_file.empty() && store.ca_dir.empty()) context.set_default_verify_paths(ignored);
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
  }

  asio::ssl::context tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> socket;
  asio::steady_timer heartbeat_timer;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  bool finished = false;  // closing or lost: its tasks end and nothing more is written
  milliseconds interval{};
  Clock::time_point last_ack{};
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A read: a decoded event, nullopt for a frame that could not be decoded, or the end.
using Read = Lookup<std::optional<json::Document>>;

std::int64_t op_of(const json::Document& event) {
  return json::get_integer(event, {"op"}).value_or(0);
}

}  // namespace

struct Gateway::Impl {
  explicit Impl(GatewayConfig c) : config(std::move(c)) {
    thread = std::thread([this] { run(); });
  }
  ~Impl() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    current.reset();
    pending.reset();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  GatewayConfig config;
  std::thread thread;

  // Touched on the gateway's thread only.
  std::string address;
  std::string session_id;
  std::optional<std::int64_t> sequence;
  ConnectionPtr current;  // the established connection
  ConnectionPtr pending;  // a connection being made
  asio::steady_timer reconnect_timer{io};
  bool opened = false;
  bool closing = false;

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log_error(e.what());
      }
    }
  }

  // Ends a connection at once: its tasks stop and the socket closes.
  static void end(const ConnectionPtr& c) {
    c->finished = true;
    c->heartbeat_timer.cancel();
    beast::get_lowest_layer(c->socket).close();
  }

  // A close frame with `code`; the reader sees the end once the gateway answers or close_linger
  // passes, and the supervisor then reconnects (unless the whole gateway is closing).
  void begin_close(const ConnectionPtr& c, int code) {
    if (c->finished) return;
    c->finished = true;
    c->heartbeat_timer.cancel();
    asio::co_spawn(io, finish_close(c, code), asio::detached);
  }

  static Task<void> finish_close(ConnectionPtr c, int code) {
    co_await c->socket.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                                   use_tuple);
    beast::get_lowest_layer(c->socket).close();
  }

  void send(const ConnectionPtr& c, std::string text) {
    if (c->finished) return;
    c->outbox.push_back(std::move(text));
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(io, drain(c), asio::detached);
  }

  Task<void> drain(ConnectionPtr c) {
    while (!c->outbox.empty() && !c->finished) {
      c->socket.text(true);
      auto [error, written] =
          co_await c->socket.async_write(asio::buffer(c->outbox.front()), use_tuple);
      c->outbox.pop_front();
      if (error) {
        if (!c->finished)
          log_error("writing to the gateway failed: " + error.message() + "; reconnecting");
        begin_close(c, settings::heartbeat_failure_close_code);
        break;
      }
    }
    c->writing = false;
  }

  Task<Read> read_event(const ConnectionPtr& c) {
    c->buffer.clear();
    auto [error, size] = co_await c->socket.async_read(c->buffer, use_tuple);
    if (error) {
      if (error == websocket::error::closed)
        co_return Read::failure(closed_text(c->socket.reason()));
      co_return Read::failure("reading from the gateway failed: " + error.message());
    }
    const std::string_view frame(static_cast<const char*>(c->buffer.cdata().data()),
                                 c->buffer.size());
    auto document = decode_frame(frame, c->socket.got_binary());
    if (!document) {
      log_error("undecodable frame: " + document.error());
      co_return std::optional<json::Document>{};
    }
    co_return std::optional<json::Document>(std::move(document).value());
  }

  enum class Step { more, established };

  Task<Step> handle(const ConnectionPtr& c, const json::Document& event) {
    switch (op_of(event)) {
      case 0: {
        if (auto s = json::get_integer(event, {"s"})) sequence = s.value();
        const auto type = json::get_text(event, {"t"}).value_or("");
        if (type == "READY") session_id = json::get_text(event, {"d", "session_id"}).value_or("");
        if (config.on_dispatch) config.on_dispatch(type, event);
        co_return type == "READY" || type == "RESUMED" ? Step::established : Step::more;
      }
      case 1:
        send(c, heartbeat_payload(sequence));
        break;
      case 11:
        c->last_ack = Clock::now();
        break;
      case 7:
        begin_close(c, 1012);
        break;
      case 9: {
        // The session is gone; identifying at once would be refused, so pause first.
        session_id.clear();
        sequence.reset();
        const auto low = config.timings.invalid_session_pause_min.count();
        const auto high = std::max(low, config.timings.invalid_session_pause_max.count());
        asio::steady_timer pause(io);
        pause.expires_after(milliseconds(low + random::below(high - low + 1)));
        co_await pause.async_wait(use_tuple);
        send(c, identify_payload(config.authorization));
        break;
      }
      default:
        break;
    }
    co_return Step::more;
  }

  Task<void> heartbeat(ConnectionPtr c) {
    while (!c->finished) {
      if (Clock::now() - c->last_ack > c->interval * settings::heartbeat_intervals_without_ack) {
        log_error("no heartbeat acknowledgement for more than " +
                  std::to_string(settings::heartbeat_intervals_without_ack) +
                  " intervals; reconnecting");
        begin_close(c, settings::heartbeat_failure_close_code);
        co_return;
      }
      send(c, heartbeat_payload(sequence));
      c->heartbeat_timer.expires_after(c->interval);
      co_await c->heartbeat_timer.async_wait(use_tuple);
    }
  }

  static Outcome failed(std::string text) { return Outcome::failure(std::move(text)); }

  // TCP (through the proxy's tunnel when one applies), TLS and the WebSocket handshake.
  Task<Outcome> connect_transport(const ConnectionPtr& c, const GatewayAddress& where) {
    auto& tcp_layer = beast::get_lowest_layer(c->socket);
    std::string proxy_error;
    const auto proxy = net::https_proxy_for(where.host, proxy_error);
    if (!proxy_error.empty()) co_return failed(proxy_error);
    const std::string& connect_host = proxy ? proxy->host : where.host;
    const std::string& connect_port = proxy ? proxy->port : where.port;

    // One limit for the whole road to an open WebSocket: connect, tunnel, TLS and the upgrade.
    const auto deadline = Clock::now() + config.timings.handshake_timeout;
    tcp::resolver resolver(io);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(connect_host, connect_port, use_tuple);
    if (resolve_error)
      co_return failed("cannot resolve " + connect_host + ": " + resolve_error.message());
    tcp_layer.expires_at(deadline);
    auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (connect_error)
      co_return failed("cannot connect to " + connect_host + ": " + connect_error.message());

    if (proxy) {
      const std::string authority = where.host + ":" + where.port;
      http::request<http::empty_body> request{http::verb::connect, authority, 11};
      request.set(http::field::host, authority);
      if (!proxy->authorization.empty())
        request.set(http::field::proxy_authorization, proxy->authorization);
      auto [write_error, sent] = co_await http::async_write(tcp_layer, request, use_tuple);
      if (write_error) co_return failed("proxy tunnel request failed: " + write_error.message());
      beast::flat_buffer buffer;
      http::response_parser<http::empty_body> answer;
      answer.skip(true);  // a tunnel's answer has no body
      auto [read_error, got] =
          co_await http::async_read_header(tcp_layer, buffer, answer, use_tuple);
      if (read_error) co_return failed("proxy tunnel answer failed: " + read_error.message());
      if (answer.get().result_int() != 200) {
        co_return failed("the proxy refused the tunnel: HTTP " +
                         std::to_string(answer.get().result_int()));
      }
    }

    auto& tls_layer = c->socket.next_layer();
    tls_layer.set_verify_callback(asio::ssl::host_name_verification(where.host));
    SSL_set_tlsext_host_name(tls_layer.native_handle(), where.host.c_str());
    auto [tls_error] =
        co_await tls_layer.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_error)
      co_return failed("TLS handshake with " + where.host + " failed: " + tls_error.message());

    tcp_layer.expires_never();  // the WebSocket's own time limits take over
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), milliseconds(1));
    c->socket.set_option(
        websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    c->socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::accept_encoding, "zlib");
      request.set(http::field::user_agent, user_agent());
    }));
    c->socket.read_message_max(settings::gateway_message_limit);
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

  // Connect, Hello, identify or resume, and every event up to READY or RESUMED.
  Task<Outcome> establish(ConnectionPtr c) {
    if (address.empty()) {
      auto fetched = config.fetch_address();
      if (!fetched) co_return failed(fetched.error());
      address = std::move(fetched).value();
    }
    const auto where = parse_gateway_address(address);
    if (!where) {
      address.clear();
      co_return failed(where.error());
    }
    auto transport = co_await connect_transport(c, where.value());
    if (!transport) {
      address.clear();  // the address may have moved
      co_return transport;
    }

    const auto hello = co_await read_event(c);
    if (!hello) co_return failed(hello.error());
    const std::int64_t op = hello.value() ? op_of(*hello.value()) : 0;
    if (op != 10) {
      char text[64];
      std::snprintf(text, sizeof text, "expecting Op 10, got Op %lld instead",
                    static_cast<long long>(op));
      co_return failed(text);
    }
    const auto interval = json::get_integer(*hello.value(), {"d", "heartbeat_interval"});
    if (!interval || interval.value() <= 0) co_return failed("Hello carries no heartbeat interval");
    c->interval = milliseconds(interval.value());
    c->last_ack = Clock::now();

    send(c, session_id.empty() ? identify_payload(config.authorization)
                               : resume_payload(config.authorization, session_id, sequence));
    asio::co_spawn(io, heartbeat(c), asio::detached);
    for (;;) {  // ends with READY, RESUMED or the connection's end
      auto event = co_await read_event(c);
      if (!event) co_return failed(event.error());
      if (event.value() && co_await handle(c, *event.value()) == Step::established)
        co_return Done{};
    }
  }

  Task<void> read_until_end(ConnectionPtr c) {
    for (;;) {  // ends with the connection
      auto event = co_await read_event(c);
      if (!event) {
        if (!c->finished && !closing)
          log_error("connection lost: " + event.error() + "; reconnecting");
        end(c);
        co_return;
      }
      if (event.value()) co_await handle(c, *event.value());
    }
  }

  // Keeps the session alive from the first open until close: reconnects after every end, the first
  // attempt at once, then after waits doubling up to the longest.
  Task<void> supervise() {
    for (;;) {  // one pass per connection
      co_await read_until_end(current);
      if (closing) co_return;
      milliseconds wait{0};
      for (;;) {  // attempts until one succeeds or the gateway closes
        if (wait.count() > 0) {
          reconnect_timer.expires_after(wait);
          co_await reconnect_timer.async_wait(use_tuple);
        }
        if (closing) co_return;
        auto next = std::make_shared<Connection>(io);
        pending = next;
        auto outcome = co_await establish(next);
        pending.reset();
        if (closing || !outcome) end(next);
        if (closing) co_return;
        if (outcome) {
          current = next;
          break;
        }
        log_error("reconnecting failed: " + outcome.error());
        wait = wait.count() == 0 ? config.timings.first_reconnect_wait
                                 : std::min(wait * 2, config.timings.longest_reconnect_wait);
      }
    }
  }

  Task<void> open_first(std::shared_ptr<std::promise<Outcome>> result) {
    if (opened || closing) {
      result->set_value(failed("the gateway was opened already"));
      co_return;
    }
    opened = true;
    auto first = std::make_shared<Connection>(io);
    pending = first;
    auto outcome = co_await establish(first);
    pending.reset();
    if (outcome && !closing) {
      current = first;
      asio::co_spawn(io, supervise(), asio::detached);
    } else {
      end(first);
      if (outcome) outcome = failed("the gateway was closed while opening");
    }
    result->set_value(std::move(outcome));
  }

  Task<void> shut(int code, std::shared_ptr<std::promise<void>> done) {
    closing = true;
    reconnect_timer.cancel();
    if (pending) end(pending);
    if (current && !current->finished) {
      auto c = current;
      c->finished = true;
      c->heartbeat_timer.cancel();
      co_await c->socket.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                                     use_tuple);
      beast::get_lowest_layer(c->socket).close();
    }
    done->set_value();
  }
};

Gateway::Gateway(GatewayConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Gateway::~Gateway() = default;

Outcome Gateway::open() {
  auto result = std::make_shared<std::promise<Outcome>>();
  auto answer = result->get_future();
  asio::co_spawn(impl_->io, impl_->open_first(result), asio::detached);
  return answer.get();
}

void Gateway::close(int code) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(impl_->io, impl_->shut(code, done), asio::detached);
  // The close handshake is bounded by close_linger; the margin covers a REST call in progress.
  finished.wait_for(impl_->config.timings.close_linger + impl_->config.timings.rest_timeout);
}

}  // namespace marzipan::discord
