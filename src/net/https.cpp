#include "net/https.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/defaults.hpp"
#include "net/environment.hpp"
#include "net/idle_socket.hpp"
#include "net/tls.hpp"
#include "util/inflate.hpp"
#include "util/latch.hpp"
#include "util/loop.hpp"
#include "util/text.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

// The pool keeps a few idle streams per host, forgets them after a minute (servers close idle
// connections themselves well before that), and remembers a bounded number of hosts.
constexpr std::size_t idle_streams_per_host = 8;
constexpr std::size_t pooled_hosts = 32;
constexpr auto idle_lifetime = std::chrono::seconds(60);

constexpr std::uint32_t response_header_limit = 32 * 1024;
constexpr int interim_answer_limit = 8;  // 1xx answers skipped before the real one
// One TLS record: each read of a pooled stream takes a whole record at once.
constexpr std::size_t read_buffer_size = 16 * 1024;
constexpr std::size_t read_buffer_kept = 64 * 1024;
// A gzip body up to this size (compressed) is inflated on the loop; a larger one on the pool.
constexpr std::size_t inline_inflation_limit = 64 * 1024;

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return util::text::is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

// A header value may hold tabs, never another control character.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c != '\t' && util::text::is_control(c); });
}

// A quoted copy of hostile text for an error message: bounded, one line.
std::string shown(std::string_view text) {
  constexpr std::size_t most = 200;
  return "\"" + util::text::scrubbed(text.substr(0, most)) + (text.size() > most ? "...\"" : "\"");
}

// ---- The pool of kept-alive streams ----

// Everything that makes one stream unfit for another request: the environment may name another
// proxy or trust store between requests.
struct PoolKey {
  std::string host;
  std::string port;
  std::string proxy;  // "host:port authorization", empty for a direct connection
  std::string ca_file;
  std::string ca_dir;
  auto operator<=>(const PoolKey&) const = default;
};

// One open connection to a host, busy or idle: it holds one of the host's places for as long as
// it exists, and gives the place back when it goes.
struct Connection {
  Connection(asio::any_io_executor loop_executor, PoolKey pool_key,
             std::shared_ptr<asio::ssl::context> tls)
      : executor(std::move(loop_executor)), key(std::move(pool_key)), context(std::move(tls)) {
    renew();
  }
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A fresh, unconnected stream in the same place.
  void renew() {
    stream.reset();
    buffer.clear();
    stream.emplace(executor, *context);
    buffer.reserve(read_buffer_size);
  }

  const asio::any_io_executor executor;
  const PoolKey key;
  std::shared_ptr<asio::ssl::context> context;  // outlives the stream made from it
  std::optional<TlsStream> stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};
using ConnectionPtr = std::unique_ptr<Connection>;

// A request waiting for one of its host's places: it is handed an idle connection or leave to
// open one, and woken.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  util::Latch wake;  // released when the waiter is served
  ConnectionPtr handed;
  bool may_open = false;
  void serve() { wake.release(); }
};

struct Host {
  std::vector<ConnectionPtr> idle;              // in the order they were returned, newest last
  std::size_t open = 0;                         // connections that exist, idle ones included
  std::deque<std::shared_ptr<Waiter>> waiters;  // first come, first served
};

// Touched on the loop's thread only.
struct Pool {
  std::map<PoolKey, Host> hosts;
  Clock::time_point last_sweep = Clock::now();
  std::size_t connection_limit = defaults::connections_per_host_limit;  // per host
};

// The loop's own pool of connections.
Pool& the_pool(const asio::any_io_executor& executor) {
  return util::loop::of_loop<Pool>(executor);
}

// The connection's place in its host's count is handed on, or given up. The host's entry stays
// (sweep forgets it), so this never changes the map of hosts under a caller.
Connection::~Connection() {
  Pool& pool = the_pool(executor);
  Host& host = pool.hosts[key];
  --host.open;
  // The place goes to the first in line, who opens a connection of its own.
  if (!host.waiters.empty() && host.open < pool.connection_limit) {
    ++host.open;
    const auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    waiter->may_open = true;
    waiter->serve();
  }
}

void drop_expired(std::vector<ConnectionPtr>& streams, Clock::time_point now) {
  const auto fresh = std::find_if(streams.begin(), streams.end(), [now](const ConnectionPtr& c) {
    return now - c->idle_since < idle_lifetime;
  });
  streams.erase(streams.begin(), fresh);
}

// At most once per lifetime every host's expired streams go, so a host visited once does not
// keep its streams open for ever; hosts with nothing left are forgotten.
void sweep(Pool& pool, Clock::time_point now) {
  if (now - pool.last_sweep < idle_lifetime) return;
  pool.last_sweep = now;
  for (auto& [key, host] : pool.hosts) drop_expired(host.idle, now);
  std::erase_if(pool.hosts, [](const auto& entry) {
    const Host& host = entry.second;
    return host.open == 0 && host.idle.empty() && host.waiters.empty();
  });
}

std::size_t hosts_with_idle_streams(const Pool& pool) {
  return static_cast<std::size_t>(
      std::count_if(pool.hosts.begin(), pool.hosts.end(),
                    [](const auto& entry) { return !entry.second.idle.empty(); }));
}

void give_back(ConnectionPtr connection) {
  Pool& pool = the_pool(connection->executor);
  const auto now = Clock::now();
  sweep(pool, now);
  Host& host = pool.hosts[connection->key];
  if (!host.waiters.empty()) {
    const auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    waiter->handed = std::move(connection);
    waiter->serve();
    return;
  }
  connection->idle_since = now;
  if (connection->buffer.capacity() > read_buffer_kept) {
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(read_buffer_size);
  }
  if (host.idle.empty() && hosts_with_idle_streams(pool) >= pooled_hosts) {
    // The host whose newest stream has waited longest makes room.
    Host* stalest = nullptr;
    for (auto& [key, other] : pool.hosts)
      if (!other.idle.empty() &&
          (!stalest || other.idle.back()->idle_since < stalest->idle.back()->idle_since))
        stalest = &other;
    if (stalest) stalest->idle.clear();
  }
  if (host.idle.size() >= idle_streams_per_host) host.idle.erase(host.idle.begin());
  host.idle.push_back(std::move(connection));
}

// A server that closed one idle stream has most likely closed the older ones too.
void forget_idle(const Connection& connection) {
  the_pool(connection.executor).hosts[connection.key].idle.clear();
}

// A pooled stream the server has closed, or sent something unasked on, while it was idle: it is
// readable now. A request written to it would be lost before the server could see it.
bool gone_stale(Connection& connection) {
  return idle_socket_gone_stale(connection.stream->next_layer().socket().native_handle());
}

struct Lease {
  ConnectionPtr connection;
  bool reused = false;  // a kept-alive stream, already connected
};

// A connection for `key`: the newest idle one, else a new one while the host has fewer than the
// limit open, else the first to come free, in the order the requests asked; until `deadline`.
asio::awaitable<Result<Lease>> lease(PoolKey key, TrustStore store, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  Pool& pool = the_pool(executor);
  const auto now = Clock::now();
  sweep(pool, now);
  Host& host = pool.hosts[key];
  if (host.waiters.empty()) {
    drop_expired(host.idle, now);
    if (!host.idle.empty()) {
      ConnectionPtr connection = std::move(host.idle.back());
      host.idle.pop_back();
      co_return Lease{std::move(connection), true};
    }
    if (host.open < pool.connection_limit) {
      ++host.open;
      co_return Lease{
          std::make_unique<Connection>(executor, std::move(key), tls_context(executor, store)),
          false};
    }
  }
  auto waiter = std::make_shared<Waiter>(executor);
  host.waiters.push_back(waiter);
  co_await before(deadline, waiter->wake.wait());
  if (waiter->handed) co_return Lease{std::move(waiter->handed), true};
  if (waiter->may_open)
    co_return Lease{
        std::make_unique<Connection>(executor, std::move(key), tls_context(executor, store)),
        false};
  auto& waiters = pool.hosts[key].waiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  co_return Result<Lease>::failure("timed out waiting for one of the " +
                                   std::to_string(pool.connection_limit) + " connections to " +
                                   key.host + " allowed at once");
}

// ---- One request and its answer ----

Response failed(Failure failure, std::string error, long status = 0) {
  Response response;
  response.failure = failure;
  response.error = std::move(error);
  response.status = status;
  return response;
}

bool followed_redirect(long status) { return status >= 300 && status < 400 && status != 304; }

bool is_gzip(std::string_view encoding) {
  encoding = util::text::trim(encoding);
  return util::text::same_ascii_name(encoding, "gzip") ||
         util::text::same_ascii_name(encoding, "x-gzip");
}

bool body_expected(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Methods that mean the same sent once or twice (RFC 9110, 9.2.2).
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS";
}

// What one hop sends: the method, the body and the credentials change on some redirects, the rest
// stays.
struct Hop {
  const Request& request;
  std::string_view method;
  std::string_view body;
  const std::vector<Header>& headers;
  const Address& url;
  Deadline deadline;
  bool redirects_followed;
};

struct Answer {
  Response response;
  bool keep_alive = false;
  bool nothing_arrived = false;  // failed before a byte of the answer came
  ConnectionPtr connection;      // the exchange's, handed back
};

// The request of one hop; its body stays the caller's, sent from where it is.
http::request<http::span_body<const char>> request_message(const Hop& hop) {
  http::request<http::span_body<const char>> message;
  message.version(11);
  const http::verb verb = http::string_to_verb(hop.method);
  if (verb == http::verb::unknown)
    message.method_string(hop.method);
  else
    message.method(verb);
  message.target(hop.url.target);
  message.set(http::field::host, hop.url.host_header);
  bool asks_encoding = false;
  for (const Header& header : hop.headers) {
    const auto field = http::string_to_field(header.name);
    // What frames the message is the client's to say.
    if (field == http::field::host || field == http::field::content_length ||
        field == http::field::transfer_encoding)
      continue;
    asks_encoding |= field == http::field::accept_encoding;
    message.insert(header.name, header.value);
  }
  if (!asks_encoding) message.set(http::field::accept_encoding, "gzip");
  if (!hop.body.empty() || body_expected(hop.method)) {
    message.body() = {hop.body.data(), hop.body.size()};
    message.content_length(hop.body.size());
  }
  return message;
}

using ResponseParser = http::response_parser<http::string_body>;

void prepare_for_header(ResponseParser& parser, bool head) {
  parser.header_limit(response_header_limit);
  parser.body_limit(
      boost::none);  // checked with the body, so that an overlong body is a body failure
  if (head) parser.skip(true);
}

bool interim_status(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// HTTP's status codes run from 100 to 599; a status of 0 would also read as "no answer at all".
bool usable_status(long status) { return status >= 100 && status <= 599; }

Response unusable_status(std::string_view from, long status) {
  return failed(Failure::no_response, "the answer from " + std::string(from) +
                                          " has no usable status (" + std::to_string(status) + ")");
}

Response body_too_long(Failure failure, std::string_view from, std::size_t limit, long status) {
  return failed(
      failure,
      "the body from " + std::string(from) + " is longer than " + std::to_string(limit) + " bytes",
      status);
}

// The announced length alone may already be past the limit: nothing of the body is read then.
bool announced_too_long(const ResponseParser& parser, std::size_t limit) {
  const auto length = parser.content_length();
  return length && *length > limit;
}

// The answer as the caller sees it, but for a gzip body: header names lower-cased; `gzip` says
// whether the body still needs inflating.
struct Received {
  Response response;
  bool gzip = false;
};

Received received_answer(http::response<http::string_body> message) {
  Received received;
  Response& response = received.response;
  response.status = message.result_int();
  response.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    response.headers.push_back(
        {util::text::ascii_lower(field.name_string()), std::string(field.value())});
    received.gzip |= field.name() == http::field::content_encoding && is_gzip(field.value());
  }
  received.gzip = received.gzip && !message.body().empty();
  response.body = std::move(message.body());
  return received;
}

// The gzip body replaced by its inflated bytes, up to the limit.
Response inflated(Response response, Failure body_failure, std::string from, std::size_t limit) {
  auto bytes =
      util::compression::inflate_whole(response.body, util::compression::Wrapping::gzip, limit);
  if (!bytes) {
    response.failure = body_failure;
    response.error = "the gzip body from " + from + " is unusable (at most " +
                     std::to_string(limit) + " bytes accepted): " + bytes.error();
    response.body.clear();
    return response;
  }
  response.body = std::move(bytes).value();
  return response;
}

// The answer as the caller sees it: headers lowered, a gzip body inflated (a large one on the
// pool, so that the loop goes on meanwhile).
asio::awaitable<Response> decoded_off_the_loop(http::response<http::string_body> message,
                                               Failure body_failure, std::string from,
                                               std::size_t limit) {
  Received received = received_answer(std::move(message));
  if (!received.gzip) co_return std::move(received.response);
  if (received.response.body.size() <= inline_inflation_limit)
    co_return inflated(std::move(received.response), body_failure, std::move(from), limit);
  co_return co_await util::loop::on_pool(inflated, std::move(received.response), body_failure,
                                         std::move(from), limit);
}

// The head of the final answer into `parser`, past the interim ones (1xx); false when none came,
// with why in `answer`.
template <class Stream>
asio::awaitable<bool> read_final_header(Stream* stream, beast::flat_buffer* buffer,
                                        std::optional<ResponseParser>* parser, const Hop* hop,
                                        Answer* answer) {
  const std::string& host = hop->url.host;
  for (int interim = 0;; ++interim) {
    parser->emplace();
    prepare_for_header(**parser, hop->method == "HEAD");
    auto [read_error, got] =
        co_await http::async_read_header(*stream, *buffer, **parser, util::loop::use_tuple);
    if (read_error) {
      answer->nothing_arrived =
          interim == 0 && !(*parser)->got_some() && buffer->size() == 0 && !timed_out(read_error);
      answer->response =
          failed(Failure::no_response, "no response from " + host + ": " + described(read_error));
      co_return false;
    }
    if (!interim_status((*parser)->get().result_int())) co_return true;
    if (interim == interim_answer_limit) {
      answer->response = failed(Failure::no_response, "endless interim answers from " + host);
      co_return false;
    }
  }
}

// One request and its answer over `stream`, whose bytes left over are in `buffer`: the pooled
// connection's TLS stream, or the fuzz target's in-memory one. Every step ends at the stream's own
// expiry, which the caller set to the hop's deadline. Takes `owned` (the connection the two belong
// to) for the exchange and hands it back in the answer.
template <class Stream>
asio::awaitable<Answer> exchange(ConnectionPtr owned, Stream* stream_of, beast::flat_buffer* buffer,
                                 Hop hop) {
  using util::loop::use_tuple;
  Stream& stream = *stream_of;
  beast::flat_buffer& read_buffer = *buffer;
  const std::string& host = hop.url.host;
  const auto message = request_message(hop);

  Answer answer;
  answer.connection = std::move(owned);  // the same connection, whatever the answer
  auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
  if (write_error) {
    answer.nothing_arrived = !timed_out(write_error);
    answer.response = failed(Failure::no_response, "sending the request to " + host +
                                                       " failed: " + described(write_error));
    co_return answer;
  }

  std::optional<ResponseParser> parser;
  if (!co_await read_final_header(&stream, &read_buffer, &parser, &hop, &answer)) co_return answer;

  const long status = parser->get().result_int();
  if (!usable_status(status)) {
    answer.response = unusable_status(host, status);
    co_return answer;
  }
  const auto& fields = parser->get();
  // The body of a redirect hop is no answer yet: its failure is the exchange's as a whole.
  const bool final = !(hop.redirects_followed && followed_redirect(status) &&
                       fields.find(http::field::location) != fields.end());
  const Failure body_failure = final ? Failure::reading_body : Failure::no_response;
  const std::size_t limit = hop.request.body_limit;
  if (announced_too_long(*parser, limit)) {
    answer.response = body_too_long(body_failure, host, limit, status);
    co_return answer;
  }
  parser->body_limit(limit);
  auto [body_error, got] = co_await http::async_read(stream, read_buffer, *parser, use_tuple);
  if (body_error) {
    answer.response =
        body_error == http::error::body_limit
            ? body_too_long(body_failure, host, limit, status)
            : failed(body_failure,
                     "reading the body from " + host + " failed: " + described(body_error), status);
    co_return answer;
  }

  // Bytes past the answer would be taken for the next one.
  answer.keep_alive = parser->keep_alive() && !parser->need_eof() && read_buffer.size() == 0;
  answer.response = co_await decoded_off_the_loop(parser->release(), body_failure, host, limit);
  co_return answer;
}

// One hop on a pooled stream when there is one. A pooled stream the server closed while it sat
// idle is replaced before anything is sent on it. One that takes the request and then ends
// without a byte of answer may have been too late to serve it, or may have acted on it: the
// request goes out once more on a fresh stream only when repeating it is harmless.
asio::awaitable<Response> exchange_pooled(Hop hop) {
  const auto found_proxy = https_proxy_for(hop.url.host);
  if (!found_proxy) co_return failed(Failure::no_response, found_proxy.error());
  const std::optional<ProxyAddress>& proxy = found_proxy.value();
  TrustStore store = trust_store();
  PoolKey key{hop.url.host, hop.url.port,
              proxy ? proxy->host + ":" + proxy->port + " " + proxy->authorization : "",
              store.ca_file, store.ca_dir};

  auto leased = co_await lease(key, std::move(store), hop.deadline);
  if (!leased) co_return failed(Failure::no_response, leased.error());
  ConnectionPtr connection = std::move(leased.value().connection);
  bool reused = leased.value().reused;
  if (reused && gone_stale(*connection)) {
    forget_idle(*connection);
    connection->renew();
    reused = false;
  }
  for (;;) {
    if (!reused) {
      const auto connected =
          co_await connect_tls(&*connection->stream, hop.url.host, hop.url.port, hop.deadline);
      if (!connected) co_return failed(Failure::no_response, connected.error());
    }
    TlsStream* const stream = &*connection->stream;
    beast::flat_buffer* const buffer = &connection->buffer;
    stream->next_layer().expires_at(hop.deadline);
    Answer answer = co_await exchange(std::move(connection), stream, buffer, hop);
    connection = std::move(answer.connection);
    if (answer.nothing_arrived && reused) {
      if (!idempotent(hop.method) && !hop.request.replay_safe) {
        co_return failed(Failure::no_response,
                         "the kept-alive connection to " + hop.url.host + " ended after the " +
                             std::string(hop.method) +
                             " request went out and before any answer; it is not sent again, as "
                             "the server may have acted on it");
      }
      forget_idle(*connection);
      connection->renew();
      reused = false;
      continue;
    }
    if (answer.response.ok() && answer.keep_alive) give_back(std::move(connection));
    co_return std::move(answer.response);
  }
}

Response invalid_request(const Request& request) {
  if (!is_token(request.method))
    return failed(Failure::no_response, "bad request method " + shown(request.method));
  for (const Header& header : request.headers)
    if (!is_token(header.name) || !is_field_value(header.value))
      return failed(Failure::no_response, "bad request header " + shown(header.name));
  return {};
}

// Credentials meant for one origin; a redirect elsewhere leaves them behind, as browsers and
// curl do.
bool is_credential(std::string_view name) {
  return util::text::same_ascii_name(name, "authorization") ||
         util::text::same_ascii_name(name, "proxy-authorization") ||
         util::text::same_ascii_name(name, "cookie");
}

bool is_credential_header(const Header& header) { return is_credential(header.name); }

asio::awaitable<Response> follow_redirects(Request request) {
  // A limit past a day is no limit a caller means; it would only overflow the clock.
  const Deadline deadline =
      Clock::now() + std::clamp(request.timeout, std::chrono::milliseconds::zero(),
                                std::chrono::milliseconds(std::chrono::hours(24)));
  if (Response bad = invalid_request(request); !bad.ok()) co_return bad;
  auto url = parse_address(request.url, "https");
  if (!url) co_return failed(Failure::no_response, url.error());
  std::string method = request.method;
  bool with_body = true;
  // The caller's headers serve every hop until a redirect to another origin drops credentials.
  std::vector<Header> own_headers;
  const std::vector<Header>* headers = &request.headers;
  const bool redirects_followed = request.max_redirects > 0;
  for (long redirects = 0;; ++redirects) {
    const Hop hop{request,           method,      with_body ? std::string_view(request.body) : "",
                  *headers,          url.value(), deadline,
                  redirects_followed};
    Response response = co_await exchange_pooled(hop);
    response.target = url.value().target;
    if (!response.ok() || !redirects_followed || !followed_redirect(response.status))
      co_return response;
    const auto location = response.header("location");
    if (!location) co_return response;
    if (redirects == request.max_redirects) {
      co_return failed(Failure::no_response,
                       "more than " + std::to_string(request.max_redirects) + " redirects");
    }
    auto next = resolve_location(url.value(), *location);
    if (!next) co_return failed(Failure::no_response, next.error());
    if (next.value().host != url.value().host || next.value().port != url.value().port) {
      if (headers != &own_headers) own_headers = request.headers;
      headers = &own_headers;
      std::erase_if(own_headers, is_credential_header);
    }
    url = std::move(next);
    // As browsers do: 303 always, and 301 and 302 after a POST, continue as a GET.
    const bool to_get = (response.status == 303 && method != "HEAD") ||
                        ((response.status == 301 || response.status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      with_body = false;
    }
  }
}

// A GET of the whole exchange over an in-memory stream whose peer has sent `raw` and closed.
asio::awaitable<Response> exchange_in_memory(std::string raw, std::size_t body_limit) {
  beast::test::stream client(co_await asio::this_coro::executor);
  beast::test::stream server(client.get_executor());
  client.connect(server);  // the request goes to the server's side, and stays there unread
  client.append(raw);
  client.close_remote();  // the client reads `raw`, then the end of the stream
  Request request;
  request.body_limit = body_limit;
  auto url = parse_address("https://the.server/", "https");
  beast::flat_buffer buffer;
  const Hop hop{
      request, "GET", "", request.headers, url.value(), Clock::now() + std::chrono::seconds(10),
      false};
  Answer answer = co_await exchange(ConnectionPtr(), &client, &buffer, hop);
  co_return std::move(answer.response);
}

}  // namespace

void limit_connections_per_host(const asio::any_io_executor& executor, std::size_t limit) {
  the_pool(executor).connection_limit = std::max<std::size_t>(limit, 1);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& candidate : headers)
    if (util::text::same_ascii_name(candidate.name, name)) return std::string_view(candidate.value);
  return std::nullopt;
}

asio::awaitable<Response> fetch(Request request) {
  try {
    co_return co_await follow_redirects(std::move(request));
  } catch (const std::exception& fault) {
    co_return failed(Failure::no_response, std::string("the request failed: ") + fault.what());
  }
}

Response decode_response_for_fuzzing(std::string_view raw_bytes, std::size_t body_limit) {
  // An event loop of its own on the caller's thread: the exchange needs none of the bot's, and
  // a fuzzer's inputs then cost no hand-over between threads.
  asio::io_context context;
  auto answer = asio::co_spawn(context, exchange_in_memory(std::string(raw_bytes), body_limit),
                               asio::use_future);
  context.run();
  return answer.get();
}

Outcome check_https_address(std::string_view url) {
  auto parsed = parse_address(url, "https");
  if (!parsed) return Outcome::failure(parsed.error());
  return Done{};
}

std::string encode_path_segment(std::string_view segment) {
  // Only unreserved characters stay as they are: '/', '?', '#', '%' and spaces are encoded. A
  // segment of dots alone would be taken as "here" or "up", so its dots are encoded too.
  const bool dots_only =
      !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  if (dots_only)
    return urls::encode(segment, urls::unreserved_chars - urls::grammar::lut_chars('.'));
  return urls::encode(segment, urls::unreserved_chars);
}

}  // namespace marzipan::net
