#include "net/https.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "net/environment.hpp"
#include "net/tls.hpp"
#include "util/inflate.hpp"
#include "util/loop.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower_case(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_host_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

void append_escaped(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[byte >> 4];
  out += hex[byte & 15];
}

// A quoted copy of hostile text for an error message: bounded, control characters escaped.
std::string shown(std::string_view text) {
  constexpr std::size_t most = 200;
  std::string out = "\"";
  for (char c : text.substr(0, most)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      append_escaped(out, byte);
    else
      out += c;
  }
  out += text.size() > most ? "...\"" : "\"";
  return out;
}

// ---- Addresses ----

struct Url {
  std::string host;    // lower-cased; an IPv6 literal without its brackets
  std::string port;    // "443" unless named
  std::string target;  // path and query as sent, "/" at least
};

Lookup<Url> url_failure(std::string text) { return Lookup<Url>::failure(std::move(text)); }

// Path and query as sent: the fragment stays local, spaces and bytes beyond ASCII are
// percent-encoded as browsers do, control characters are refused.
std::optional<std::string> request_target(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  std::string target;
  target.reserve(rest.size() + 1);
  if (rest.empty() || rest.front() == '?') target += '/';
  for (char c : rest) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (byte == ' ' || byte > 0x7F)
      append_escaped(target, byte);
    else
      target += c;
  }
  return target;
}

// https://host[:port][/path][?query][#fragment], host a name or an address (IPv6 in brackets);
// nothing else, user information included, is accepted.
Lookup<Url> parse_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size() || !same_name(text.substr(0, scheme.size()), scheme))
    return url_failure("not an https address: " + shown(text));
  std::string_view rest = text.substr(scheme.size());
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  Url url;
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return url_failure("bad address: " + shown(text));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return url_failure("bad address: " + shown(text));
    if (!after.empty()) port = after.substr(1);
    boost::system::error_code not_v6;
    asio::ip::make_address_v6(std::string(host), not_v6);
    if (not_v6) return url_failure("bad IPv6 address in " + shown(text));
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char))
      return url_failure("bad host name in " + shown(text));
  }
  url.host = lower_case(host);
  url.port = "443";
  if (port) {
    const bool digits =
        !port->empty() && port->size() <= 5 &&
        std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    const long number = digits ? std::stol(std::string(*port)) : 0;
    if (number < 1 || number > 65535) return url_failure("bad port in " + shown(text));
    url.port = std::to_string(number);
  }
  auto target = request_target(rest);
  if (!target) return url_failure("control characters in " + shown(text));
  url.target = std::move(*target);
  return url;
}

// A scheme ends at the first ':' before any '/', '?' or '#', and starts with a letter.
bool has_scheme(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > reference.find_first_of("/?#"))
    return false;
  return std::isalpha(static_cast<unsigned char>(reference.front())) != 0 &&
         std::all_of(reference.begin(), reference.begin() + static_cast<long>(colon),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Where a Location leads from `base`: an absolute https address, one without its scheme, an
// absolute path, a query, or a path relative to the base's directory.
Lookup<Url> resolve_location(const Url& base, std::string_view location) {
  location = trim(location);
  if (has_scheme(location)) {
    if (!same_name(location.substr(0, 6), "https:"))
      return url_failure("a redirect leads away from https: " + shown(location));
    return parse_url(location);
  }
  if (location.starts_with("//")) return parse_url("https:" + std::string(location));
  std::string joined;
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (location.empty() || location.front() == '#') {
    joined = base.target;
  } else if (location.front() == '/') {
    joined = location;
  } else if (location.front() == '?') {
    joined = std::string(base_path) + std::string(location);
  } else {
    joined = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(location);
  }
  auto target = request_target(joined);
  if (!target) return url_failure("control characters in the redirect " + shown(location));
  return Url{base.host, base.port, std::move(*target)};
}

std::string host_header(const Url& url) {
  const bool literal_v6 = url.host.find(':') != std::string::npos;
  std::string value = literal_v6 ? "[" + url.host + "]" : url.host;
  if (url.port != "443") value += ":" + url.port;
  return value;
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

struct Connection {
  explicit Connection(std::shared_ptr<asio::ssl::context> tls)
      : context(std::move(tls)), stream(loop::executor(), *context) {
    buffer.reserve(read_buffer_size);
  }
  std::shared_ptr<asio::ssl::context> context;  // outlives the stream made from it
  TlsStream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Touched on the loop's thread only. Idle streams in the order they were returned, newest last.
struct Pool {
  std::map<PoolKey, std::vector<ConnectionPtr>> idle;
  Clock::time_point last_sweep = Clock::now();
};

// Never destroyed: idle streams may still be referenced by the loop as the process ends.
Pool& the_pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void drop_expired(std::vector<ConnectionPtr>& streams, Clock::time_point now) {
  const auto fresh = std::find_if(streams.begin(), streams.end(), [now](const ConnectionPtr& c) {
    return now - c->idle_since < idle_lifetime;
  });
  streams.erase(streams.begin(), fresh);
}

// At most once per lifetime every host's expired streams go, so a host visited once does not
// keep its streams open for ever.
void sweep(Pool& pool, Clock::time_point now) {
  if (now - pool.last_sweep < idle_lifetime) return;
  pool.last_sweep = now;
  for (auto entry = pool.idle.begin(); entry != pool.idle.end();) {
    drop_expired(entry->second, now);
    entry = entry->second.empty() ? pool.idle.erase(entry) : std::next(entry);
  }
}

ConnectionPtr take(const PoolKey& key) {
  Pool& pool = the_pool();
  const auto now = Clock::now();
  sweep(pool, now);
  const auto entry = pool.idle.find(key);
  if (entry == pool.idle.end()) return nullptr;
  drop_expired(entry->second, now);
  ConnectionPtr connection;
  if (!entry->second.empty()) {
    connection = std::move(entry->second.back());
    entry->second.pop_back();
  }
  if (entry->second.empty()) pool.idle.erase(entry);
  return connection;
}

void give_back(const PoolKey& key, ConnectionPtr connection) {
  Pool& pool = the_pool();
  const auto now = Clock::now();
  sweep(pool, now);
  connection->idle_since = now;
  if (connection->buffer.capacity() > read_buffer_kept) {
    connection->buffer.shrink_to_fit();
    connection->buffer.reserve(read_buffer_size);
  }
  auto entry = pool.idle.find(key);
  if (entry == pool.idle.end()) {
    if (pool.idle.size() >= pooled_hosts) {
      // The host whose newest stream has waited longest makes room.
      const auto stalest =
          std::min_element(pool.idle.begin(), pool.idle.end(), [](const auto& a, const auto& b) {
            return a.second.back()->idle_since < b.second.back()->idle_since;
          });
      pool.idle.erase(stalest);
    }
    entry = pool.idle.emplace(key, std::vector<ConnectionPtr>{}).first;
  }
  auto& streams = entry->second;
  if (streams.size() >= idle_streams_per_host) streams.erase(streams.begin());
  streams.push_back(std::move(connection));
}

// A server that closed one idle stream has most likely closed the older ones too.
void forget_idle(const PoolKey& key) { the_pool().idle.erase(key); }

// ---- One request and its answer ----

Response failed(Failure failure, std::string error, long status = 0) {
  Response response;
  response.failure = failure;
  response.error = std::move(error);
  response.status = status;
  return response;
}

// Ends an exchange at its deadline by closing the stream. One timer for the whole exchange: the
// stream's own per-operation timeouts would re-arm the loop's timer on every record read.
class Watchdog {
 public:
  Watchdog(Connection& connection, Deadline deadline) : timer_(loop::executor(), deadline) {
    timer_.async_wait([&connection, state = state_](const boost::system::error_code& error) {
      if (error || !state->armed) return;
      state->fired = true;
      connection.stream.next_layer().close();
    });
  }
  ~Watchdog() {
    state_->armed = false;  // a handler already queued must leave the connection alone
    timer_.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() const { return state_->fired; }
  std::string describe(const boost::system::error_code& error) const {
    return fired() || error == beast::error::timeout ? "timed out" : error.message();
  }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

bool followed_redirect(long status) { return status >= 300 && status < 400 && status != 304; }

bool is_gzip(std::string_view encoding) {
  encoding = trim(encoding);
  return same_name(encoding, "gzip") || same_name(encoding, "x-gzip");
}

bool body_expected(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What one hop sends: the method and body change on some redirects, the rest stays.
struct Hop {
  const Request& request;
  std::string_view method;
  std::string_view body;
  const Url& url;
  Deadline deadline;
  bool redirects_followed;
};

struct Answer {
  Response response;
  bool keep_alive = false;
  bool nothing_arrived = false;  // failed before a byte of the answer came: a stale stream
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
  message.set(http::field::host, host_header(hop.url));
  bool asks_encoding = false;
  for (const Header& header : hop.request.headers) {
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
  return failed(Failure::no_response,
                "the answer from " + std::string(from) + " has no usable status (" +
                    std::to_string(status) + ")");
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

// The answer as the caller sees it: header names lower-cased, a gzip body inflated up to the
// limit.
Response decoded(http::response<http::string_body> received, Failure body_failure,
                 std::string_view from, std::size_t limit) {
  Response response;
  response.status = received.result_int();
  response.headers.reserve(
      static_cast<std::size_t>(std::distance(received.begin(), received.end())));
  bool gzip = false;
  for (const auto& field : received) {
    response.headers.push_back({lower_case(field.name_string()), std::string(field.value())});
    gzip |= field.name() == http::field::content_encoding && is_gzip(field.value());
  }
  if (gzip && !received.body().empty()) {
    auto inflated = compression::inflate_whole(received.body(), compression::Wrapping::gzip, limit);
    if (!inflated) {
      response.failure = body_failure;
      response.error = "the gzip body from " + std::string(from) + " is unusable (at most " +
                       std::to_string(limit) + " bytes accepted): " + inflated.error();
      return response;
    }
    response.body = std::move(inflated).value();
  } else {
    response.body = std::move(received.body());
  }
  return response;
}

asio::awaitable<Answer> exchange(Connection& connection, const Hop& hop) {
  auto& stream = connection.stream;
  stream.next_layer().expires_never();
  const Watchdog watchdog(connection, hop.deadline);
  const std::string& host = hop.url.host;
  const auto message = request_message(hop);

  Answer answer;
  auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
  if (write_error) {
    answer.nothing_arrived = !watchdog.fired();
    answer.response =
        failed(Failure::no_response,
               "sending the request to " + host + " failed: " + watchdog.describe(write_error));
    co_return answer;
  }

  std::optional<ResponseParser> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    prepare_for_header(*parser, hop.method == "HEAD");
    auto [read_error, got] =
        co_await http::async_read_header(stream, connection.buffer, *parser, use_tuple);
    if (read_error) {
      answer.nothing_arrived =
          interim == 0 && !parser->got_some() && connection.buffer.size() == 0 && !watchdog.fired();
      answer.response = failed(Failure::no_response,
                               "no response from " + host + ": " + watchdog.describe(read_error));
      co_return answer;
    }
    if (!interim_status(parser->get().result_int())) break;
    if (interim == interim_answer_limit) {
      answer.response = failed(Failure::no_response, "endless interim answers from " + host);
      co_return answer;
    }
  }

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
  auto [body_error, got] = co_await http::async_read(stream, connection.buffer, *parser, use_tuple);
  if (body_error) {
    answer.response =
        body_error == http::error::body_limit
            ? body_too_long(body_failure, host, limit, status)
            : failed(body_failure,
                     "reading the body from " + host + " failed: " + watchdog.describe(body_error),
                     status);
    co_return answer;
  }

  // Bytes past the answer would be taken for the next one.
  answer.keep_alive = parser->keep_alive() && !parser->need_eof() && connection.buffer.size() == 0;
  answer.response = decoded(parser->release(), body_failure, host, limit);
  co_return answer;
}

// Hands `rest` to the parser until it has the header (or the whole message), taking what it used
// off `rest`; the end of `rest` is the end of the stream. Every turn uses bytes or ends.
void feed(ResponseParser& parser, std::string_view& rest, bool header_only,
          beast::error_code& error) {
  const auto finished = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  while (!finished()) {
    std::size_t used = 0;
    if (!rest.empty()) {
      used = parser.put(asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (error && error != http::error::need_more) return;
      error = {};
    }
    if (used == 0) {  // nothing more to give: the stream ends here
      if (!parser.got_some()) {
        error = http::error::end_of_stream;
        return;
      }
      parser.put_eof(error);
      if (!error && !finished()) error = http::error::partial_message;
      return;
    }
  }
}

// One hop on a pooled stream when there is one; a pooled stream the server closed while it was
// idle is replaced by a fresh one once.
asio::awaitable<Response> exchange_pooled(const Hop& hop) {
  std::string proxy_error;
  const auto proxy = https_proxy_for(hop.url.host, proxy_error);
  if (!proxy_error.empty()) co_return failed(Failure::no_response, proxy_error);
  TrustStore store = trust_store();
  PoolKey key{hop.url.host, hop.url.port,
              proxy ? proxy->host + ":" + proxy->port + " " + proxy->authorization : "",
              std::move(store.ca_file), std::move(store.ca_dir)};

  ConnectionPtr connection = take(key);
  bool reused = connection != nullptr;
  for (;;) {
    if (!connection) {
      connection = std::make_unique<Connection>(tls_context({key.ca_file, key.ca_dir}));
      const auto connected =
          co_await connect_tls(connection->stream, hop.url.host, hop.url.port, hop.deadline);
      if (!connected) co_return failed(Failure::no_response, connected.error());
    }
    Answer answer = co_await exchange(*connection, hop);
    if (answer.nothing_arrived && reused) {
      forget_idle(key);
      connection.reset();
      reused = false;
      continue;
    }
    if (answer.response.ok() && answer.keep_alive) give_back(key, std::move(connection));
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

asio::awaitable<Response> follow_redirects(const Request& request) {
  // A limit past a day is no limit a caller means; it would only overflow the clock.
  const Deadline deadline =
      Clock::now() + std::clamp(request.timeout, std::chrono::milliseconds::zero(),
                                std::chrono::milliseconds(std::chrono::hours(24)));
  if (Response bad = invalid_request(request); !bad.ok()) co_return bad;
  auto url = parse_url(request.url);
  if (!url) co_return failed(Failure::no_response, url.error());
  std::string method = request.method;
  bool with_body = true;
  const bool redirects_followed = request.max_redirects > 0;
  for (long redirects = 0;; ++redirects) {
    const Hop hop{request,     method,   with_body ? std::string_view(request.body) : "",
                  url.value(), deadline, redirects_followed};
    Response response = co_await exchange_pooled(hop);
    if (!response.ok() || !redirects_followed || !followed_redirect(response.status))
      co_return response;
    const auto location = response.header("location");
    if (!location) co_return response;
    if (redirects == request.max_redirects) {
      co_return failed(Failure::no_response,
                       "more than " + std::to_string(request.max_redirects) + " redirects");
    }
    url = resolve_location(url.value(), *location);
    if (!url) co_return failed(Failure::no_response, url.error());
    // As browsers do: 303 always, and 301 and 302 after a POST, continue as a GET.
    const bool to_get = (response.status == 303 && method != "HEAD") ||
                        ((response.status == 301 || response.status == 302) && method == "POST");
    if (to_get) {
      method = "GET";
      with_body = false;
    }
  }
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& candidate : headers)
    if (same_name(candidate.name, name)) return std::string_view(candidate.value);
  return std::nullopt;
}

asio::awaitable<Response> fetch(Request request) {
  // The pool belongs to the loop's thread: a caller elsewhere has its exchange run there.
  if (!loop::on_loop_thread())
    co_return co_await asio::co_spawn(loop::executor(), fetch(std::move(request)),
                                      asio::use_awaitable);
  try {
    co_return co_await follow_redirects(request);
  } catch (const std::exception& fault) {
    co_return failed(Failure::no_response, std::string("the request failed: ") + fault.what());
  }
}

Response decode_response_for_fuzzing(std::string_view raw_bytes, std::size_t body_limit) {
  constexpr std::string_view from = "the server";
  std::optional<ResponseParser> parser;
  beast::error_code error;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    prepare_for_header(*parser, false);
    feed(*parser, raw_bytes, true, error);
    if (error)
      return failed(Failure::no_response, "no response from the server: " + error.message());
    if (!interim_status(parser->get().result_int())) break;
    if (interim == interim_answer_limit)
      return failed(Failure::no_response, "endless interim answers from the server");
  }
  const long status = parser->get().result_int();
  if (!usable_status(status)) return unusable_status(from, status);
  if (announced_too_long(*parser, body_limit))
    return body_too_long(Failure::reading_body, from, body_limit, status);
  parser->body_limit(body_limit);
  parser->eager(true);
  feed(*parser, raw_bytes, false, error);
  if (error == http::error::body_limit)
    return body_too_long(Failure::reading_body, from, body_limit, status);
  if (error)
    return failed(Failure::reading_body,
                  "reading the body from the server failed: " + error.message(), status);
  return decoded(parser->release(), Failure::reading_body, from, body_limit);
}

Response perform(const Request& request) {
  // Blocking the loop's thread on its own work would never return.
  if (loop::on_loop_thread())
    return failed(Failure::no_response, "a blocking request was made on the event loop's thread");
  return loop::run_blocking(fetch(request));
}

Outcome check_https_address(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return Outcome::failure(parsed.error());
  return Done{};
}

std::string encode_path_segment(std::string_view segment) {
  // Only unreserved characters stay as they are: '/', '?', '#', '%' and spaces are encoded. A
  // segment of dots alone would be taken as "here" or "up", so its dots are encoded too.
  const bool dots_only =
      !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string encoded;
  encoded.reserve(segment.size());
  for (char c : segment) {
    if (is_unreserved(c) && !dots_only)
      encoded += c;
    else
      append_escaped(encoded, static_cast<unsigned char>(c));
  }
  return encoded;
}

}  // namespace marzipan::net
