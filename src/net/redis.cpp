#include "net/redis.hpp"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/environment.hpp"
#include "net/idle_socket.hpp"
#include "net/tls.hpp"
#include "util/async_semaphore.hpp"
#include "util/back_off.hpp"
#include "util/text.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t read_chunk = 16 * 1024;
constexpr long database_limit = 1 << 20;
constexpr std::size_t shown_error_limit = 200;

// ---- Replies, built by hiredis's reader through these functions ----

// What the reply being read may still allocate, in the reader's private data (hiredis copies it
// into each task): hiredis allocates an array's elements before a byte of them has come, so a
// reply is refused as its arrays are announced.
struct ReplyBudget {
  const RedisLimits* limits = nullptr;
  std::size_t elements = 0;  // announced so far in the reply being read
  // Why the reply was refused, when it was; set from within hiredis, where nothing may throw.
  enum class Refusal { none, negative, nesting, elements } refused = Refusal::none;
};

ReplyBudget& budget_of(const redisReadTask* task) {
  return *static_cast<ReplyBudget*>(task->privdata);
}

// Where the reply of `task` goes: a new tree at the top, else its place in the parent array.
RedisReply* place(const redisReadTask* task) {
  if (task->parent == nullptr) {
    budget_of(task).elements = 0;
    return new RedisReply;
  }
  auto* parent = static_cast<RedisReply*>(task->parent->obj);
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* create_string(const redisReadTask* task, char* text, size_t length) {
  RedisReply* reply = place(task);
  reply->kind = task->type == REDIS_REPLY_ERROR    ? RedisReply::Kind::error
                : task->type == REDIS_REPLY_STATUS ? RedisReply::Kind::status
                                                   : RedisReply::Kind::text;
  reply->text.assign(text, length);
  return reply;
}

void* create_array(const redisReadTask* task, int elements) {
  ReplyBudget& budget = budget_of(task);
  std::size_t depth = 1;
  for (const redisReadTask* up = task->parent; up != nullptr; up = up->parent) ++depth;
  const std::size_t announced = task->parent == nullptr ? 0 : budget.elements;
  using Refusal = ReplyBudget::Refusal;
  if (elements < 0) {
    budget.refused = Refusal::negative;
  } else if (depth > budget.limits->nesting) {
    budget.refused = Refusal::nesting;
  } else if (static_cast<std::size_t>(elements) > budget.limits->array_elements - announced) {
    budget.refused = Refusal::elements;
  }
  if (budget.refused != Refusal::none) return nullptr;  // the reader fails the reply
  RedisReply* reply = place(task);
  budget.elements = announced + static_cast<std::size_t>(elements);
  reply->kind = RedisReply::Kind::array;
  reply->elements.resize(static_cast<std::size_t>(elements));
  return reply;
}

void* create_integer(const redisReadTask* task, long long value) {
  RedisReply* reply = place(task);
  reply->kind = RedisReply::Kind::integer;
  reply->integer = value;
  return reply;
}

void* create_nil(const redisReadTask* task) {
  RedisReply* reply = place(task);
  reply->kind = RedisReply::Kind::nil;
  return reply;
}

// Only a whole tree is ever freed: elements belong to their array.
void free_reply(void* reply) { delete static_cast<RedisReply*>(reply); }

redisReplyObjectFunctions reply_functions = {create_string, create_array, create_integer,
                                             create_nil, free_reply};

struct ReaderFree {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
using ReaderHandle = std::unique_ptr<redisReader, ReaderFree>;

// A reader with the budget its tasks read; the budget's address never changes.
struct Reader {
  ReaderHandle reader;
  std::unique_ptr<ReplyBudget> budget;
  redisReader* get() const { return reader.get(); }
  explicit operator bool() const { return reader != nullptr; }
};

Reader make_reader(const RedisLimits* limits) {
  Reader made{ReaderHandle(redisReaderCreateWithFunctions(&reply_functions)),
              std::make_unique<ReplyBudget>()};
  made.budget->limits = limits;
  if (made.reader) made.reader->privdata = made.budget.get();
  return made;
}

// Why `reader` failed its reply.
std::string reader_error(const Reader& reader) {
  const RedisLimits& limits = *reader.budget->limits;
  switch (reader.budget->refused) {
    case ReplyBudget::Refusal::negative: return "unreadable reply: a negative length";
    case ReplyBudget::Refusal::nesting:
      return "a reply past its bounds: arrays nested more than " + std::to_string(limits.nesting) +
             " deep";
    case ReplyBudget::Refusal::elements:
      return "a reply past its bounds: more than " + std::to_string(limits.array_elements) +
             " elements in one reply";
    case ReplyBudget::Refusal::none: break;
  }
  return std::string("unreadable reply: ") +
         util::text::scrubbed(redisReaderGetError(reader.get()));
}

// The next whole reply the reader holds, nothing when it needs more bytes, or the reader's error.
Result<std::optional<RedisReply>> next_reply(const Reader& reader) {
  void* reply = nullptr;
  if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK)
    return Result<std::optional<RedisReply>>::failure(reader_error(reader));
  if (reply == nullptr) return std::optional<RedisReply>{};
  std::unique_ptr<RedisReply> owned(static_cast<RedisReply*>(reply));
  return std::optional<RedisReply>(std::move(*owned));
}

std::size_t buffered(const redisReader* reader) { return reader->len - reader->pos; }

// The bytes of one command as RESP.
std::string formatted(const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  for (const auto& argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* bytes = nullptr;
  const int length = redisFormatCommandArgv(&bytes, static_cast<int>(arguments.size()),
                                            pointers.data(), lengths.data());
  if (length < 0 || bytes == nullptr) return {};
  std::string out(bytes, static_cast<std::size_t>(length));
  redisFreeCommand(bytes);
  return out;
}

// An error reply's text, bounded and on one line.
std::string error_text(std::string_view text) {
  return util::text::scrubbed(text.substr(0, shown_error_limit));
}

// ---- Connections ----

struct Connection {
  std::variant<std::monostate, beast::tcp_stream, TlsStream> stream;
  Reader reader;

  int native_handle() {
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream))
      return plain->socket().native_handle();
    if (auto* secure = std::get_if<TlsStream>(&stream))
      return secure->next_layer().socket().native_handle();
    return -1;
  }
};
using ConnectionPtr = std::unique_ptr<Connection>;

// A pooled connection Redis closed (a restart) or wrote to unasked while it sat idle: readable
// now, so it is never used again.
bool gone_stale(Connection& connection) {
  return idle_socket_gone_stale(connection.native_handle());
}

template <class Stream>
util::loop::Task<Result<Done>> write_on(Stream* stream, std::string bytes, Deadline deadline) {
  auto [error, written] = co_await before(
      deadline, asio::async_write(*stream, asio::buffer(bytes), util::loop::use_tuple));
  if (error) co_return Result<Done>::failure("sending failed: " + described(error));
  co_return Done{};
}

template <class Stream>
util::loop::Task<Result<std::size_t>> read_on(Stream* stream, std::vector<char>* chunk,
                                              Deadline deadline) {
  auto [error, got] = co_await before(
      deadline, stream->async_read_some(asio::buffer(*chunk), util::loop::use_tuple));
  if (error) co_return Result<std::size_t>::failure("no reply: " + described(error));
  co_return got;
}

util::loop::Task<Result<Done>> write_all(Connection* connection, std::string bytes,
                                         Deadline deadline) {
  if (auto* plain = std::get_if<beast::tcp_stream>(&connection->stream))
    co_return co_await write_on(plain, std::move(bytes), deadline);
  co_return co_await write_on(&std::get<TlsStream>(connection->stream), std::move(bytes), deadline);
}

util::loop::Task<Result<std::size_t>> read_some(Connection* connection, std::vector<char>* chunk,
                                                Deadline deadline) {
  if (auto* plain = std::get_if<beast::tcp_stream>(&connection->stream))
    co_return co_await read_on(plain, chunk, deadline);
  co_return co_await read_on(&std::get<TlsStream>(connection->stream), chunk, deadline);
}

// `count` replies to what was just sent, in order; bounded in bytes.
util::loop::Task<Result<std::vector<RedisReply>>> read_replies(Connection* connection,
                                                               std::size_t count,
                                                               std::size_t byte_limit,
                                                               Deadline deadline) {
  using Read = Result<std::vector<RedisReply>>;
  std::vector<RedisReply> replies;
  std::vector<char> chunk(read_chunk);
  std::size_t received = 0;
  while (replies.size() < count) {
    auto next = next_reply(connection->reader);
    if (!next) co_return Read::failure(next.error());
    if (next.value()) {
      replies.push_back(std::move(*next.value()));
      continue;
    }
    auto got = co_await read_some(connection, &chunk, deadline);
    if (!got) co_return Read::failure(got.error());
    received += got.value();
    if (received > byte_limit)
      co_return Read::failure("a reply longer than " + std::to_string(byte_limit) + " bytes");
    if (redisReaderFeed(connection->reader.get(), chunk.data(), got.value()) != REDIS_OK)
      co_return Read::failure("unreadable reply");
  }
  co_return replies;
}

}  // namespace

// ---- Addresses ----

Result<RedisEndpoint> parse_redis_address(std::string_view address) {
  const auto failure = [] {
    return Result<RedisEndpoint>::failure(
        "must be redis://[:PASSWORD@]HOST[:PORT][/DB] or rediss://..., such as "
        "redis://redis:6379/0");
  };
  if (util::text::has_control(address)) return failure();
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return failure();
  const auto& url = *parsed;
  const std::string scheme = util::text::ascii_lower(url.scheme());
  if ((scheme != "redis" && scheme != "rediss") || !url.has_authority() || url.has_query() ||
      url.has_fragment())
    return failure();
  RedisEndpoint endpoint;
  endpoint.tls = scheme == "rediss";
  // A name or an address literal, by the rules of every other address: checked as an https one.
  std::string authority(url.encoded_host_and_port());
  auto host = parse_address("https://" + authority + "/", "https");
  if (!host || url.host().empty()) return failure();
  endpoint.host = host.value().host;
  endpoint.port = url.has_port() ? host.value().port : "6379";
  if (url.has_password()) {
    if (!url.user().empty()) return failure();  // only :PASSWORD@, as the address's form says
    endpoint.password = url.password();
  } else if (url.has_userinfo()) {
    return failure();
  }
  std::string_view path = url.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    long database = 0;
    if (path.size() > 7 ||
        !std::all_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return failure();
    for (char c : path) database = database * 10 + (c - '0');
    if (database > database_limit) return failure();
    endpoint.database = database;
  }
  return endpoint;
}

std::string redis_address_shown(std::string_view address) {
  return without_user_information(address);
}

bool redis_key_error(std::string_view text) {
  // The codes of a server that cannot serve any key now: its state, its access rules, its cluster.
  static constexpr std::string_view server_codes[] = {
      "NOAUTH",   "WRONGPASS",   "NOPERM",     "READONLY",   "LOADING", "BUSY",
      "OOM",      "MISCONF",     "MASTERDOWN", "NOREPLICAS", "MOVED",   "ASK",
      "TRYAGAIN", "CLUSTERDOWN", "NOSCRIPT",   "EXECABORT"};
  const std::string_view code = text.substr(0, text.find(' '));
  return !code.empty() && std::find(std::begin(server_codes), std::end(server_codes), code) ==
                              std::end(server_codes);
}

RedisScript::RedisScript(std::string source) : text(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    sha1 += hex[digest[i] >> 4];
    sha1 += hex[digest[i] & 0xf];
  }
}

Result<RedisReply> decode_redis_reply(std::string_view bytes, const RedisLimits& limits) {
  const Reader reader = make_reader(&limits);
  if (!reader || redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK)
    return Result<RedisReply>::failure("unreadable reply");
  auto next = next_reply(reader);
  if (!next) return Result<RedisReply>::failure(next.error());
  if (!next.value()) return Result<RedisReply>::failure("no whole reply");
  return std::move(*next.value());
}

// ---- The client ----

struct RedisClient::State {
  State(const asio::any_io_executor& executor, RedisEndpoint where, RedisLimits bounds)
      : endpoint(std::move(where)),
        limits(bounds),
        permits(executor, std::max<std::size_t>(bounds.connections, 1)),
        back_off(bounds.first_back_off) {}
  RedisEndpoint endpoint;
  RedisLimits limits;
  util::AsyncSemaphore permits;
  std::vector<ConnectionPtr> idle;
  Clock::time_point next_connection{};
  std::chrono::milliseconds back_off;
};

namespace {

using State = RedisClient::State;

util::loop::Task<std::tuple<boost::system::error_code, std::optional<util::AsyncSemaphore::Permit>>>
acquire(util::AsyncSemaphore* permits) {
  auto permit = co_await permits->acquire();
  co_return std::make_tuple(boost::system::error_code(), std::move(permit));
}

// A new connection, authenticated and on its database, before `deadline`.
util::loop::Task<Result<ConnectionPtr>> connect(std::shared_ptr<State> state, Deadline deadline) {
  using Made = Result<ConnectionPtr>;
  const RedisEndpoint& endpoint = state->endpoint;
  const auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_unique<Connection>();
  connection->reader = make_reader(&state->limits);
  if (!connection->reader) co_return Made::failure("no memory for a reply reader");
  if (endpoint.tls) {
    auto& stream =
        connection->stream.emplace<TlsStream>(executor, *tls_context(executor, trust_store()));
    auto connected = co_await connect_tls(&stream, endpoint.host, endpoint.port, deadline);
    if (!connected) co_return Made::failure(connected.error());
    stream.next_layer().expires_never();  // each exchange has its own deadline
  } else {
    auto& stream = connection->stream.emplace<beast::tcp_stream>(executor);
    auto connected = co_await connect_tcp(&stream, endpoint.host, endpoint.port, deadline);
    if (!connected) co_return Made::failure(connected.error());
  }
  std::string greeting;
  std::size_t replies = 0;
  if (!endpoint.password.empty()) {
    greeting += formatted({"AUTH", endpoint.password});
    ++replies;
  }
  if (endpoint.database != 0) {
    greeting += formatted({"SELECT", std::to_string(endpoint.database)});
    ++replies;
  }
  if (replies == 0) co_return connection;
  auto sent = co_await write_all(connection.get(), std::move(greeting), deadline);
  if (!sent) co_return Made::failure(sent.error());
  auto answers =
      co_await read_replies(connection.get(), replies, state->limits.reply_bytes, deadline);
  if (!answers) co_return Made::failure(answers.error());
  for (const RedisReply& answer : answers.value())
    if (answer.kind == RedisReply::Kind::error) co_return Made::failure(error_text(answer.text));
  co_return connection;
}

// A connection for one command: a pooled one still open, else a new one unless the last
// attempt failed less than the back-off ago.
util::loop::Task<Result<ConnectionPtr>> connection_for(std::shared_ptr<State> state,
                                                       Deadline deadline) {
  while (!state->idle.empty()) {
    ConnectionPtr pooled = std::move(state->idle.back());
    state->idle.pop_back();
    if (!gone_stale(*pooled)) co_return pooled;
  }
  const auto now = Clock::now();
  if (now < state->next_connection)
    co_return Result<ConnectionPtr>::failure("not connected (the last connection failed)");
  auto made = co_await connect(state, deadline);
  if (!made) {
    state->next_connection = Clock::now() + state->back_off;
    state->back_off = util::doubled(state->back_off, state->limits.longest_back_off);
    co_return made;
  }
  state->back_off = state->limits.first_back_off;
  co_return made;
}

// The reply to `arguments`, an error reply included; a failure only when the exchange failed.
util::loop::Task<Result<RedisReply>> run_command(std::shared_ptr<State> state,
                                                 std::vector<std::string> arguments) {
  using Reply = Result<RedisReply>;
  const Deadline deadline = Clock::now() + state->limits.operation;
  auto [waited, permit] = co_await before(deadline, acquire(&state->permits));
  if (waited || !permit) co_return Reply::failure("timed out waiting for a connection");
  auto leased = co_await connection_for(state, deadline);
  if (!leased) co_return Reply::failure(leased.error());
  ConnectionPtr connection = std::move(leased).value();
  auto sent = co_await write_all(connection.get(), formatted(arguments), deadline);
  if (!sent) {
    state->idle.clear();  // a Redis that dropped one connection most likely dropped them all
    co_return Reply::failure(sent.error());
  }
  auto replies = co_await read_replies(connection.get(), 1, state->limits.reply_bytes, deadline);
  if (!replies) {
    state->idle.clear();
    co_return Reply::failure(replies.error());
  }
  RedisReply reply = std::move(replies.value().front());
  // Bytes past the one reply asked for would be taken for the next command's.
  if (buffered(connection->reader.get()) == 0 && !gone_stale(*connection))
    state->idle.push_back(std::move(connection));
  if (reply.kind == RedisReply::Kind::error) reply.text = error_text(reply.text);
  co_return reply;
}

util::loop::Task<Result<RedisReply>> refuse_errors(std::shared_ptr<State> state,
                                                   std::vector<std::string> arguments) {
  auto reply = co_await run_command(std::move(state), std::move(arguments));
  if (reply && reply.value().kind == RedisReply::Kind::error)
    co_return Result<RedisReply>::failure(std::move(reply.value().text));
  co_return reply;
}

util::loop::Task<Result<RedisReply>> evaluate(std::shared_ptr<State> state, RedisScript script,
                                              std::vector<std::string> keys,
                                              std::vector<std::string> arguments) {
  std::vector<std::string> command{"EVALSHA", script.sha1, std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto reply = co_await run_command(state, command);
  if (!reply || reply.value().kind != RedisReply::Kind::error ||
      !reply.value().text.starts_with("NOSCRIPT"))
    co_return reply;
  // Not loaded yet (a new or restarted server): sent whole, which also loads it.
  command[0] = "EVAL";
  command[1] = std::move(script.text);
  co_return co_await run_command(std::move(state), std::move(command));
}

}  // namespace

RedisClient::RedisClient(const asio::any_io_executor& executor, RedisEndpoint endpoint,
                         RedisLimits limits)
    : state_(std::make_shared<State>(executor, std::move(endpoint), limits)) {}

RedisClient::~RedisClient() = default;

util::loop::Task<Result<RedisReply>> RedisClient::command(
    std::vector<std::string> arguments) const {
  return refuse_errors(state_, std::move(arguments));
}

util::loop::Task<Result<RedisReply>> RedisClient::reply(std::vector<std::string> arguments) const {
  return run_command(state_, std::move(arguments));
}

util::loop::Task<Result<RedisReply>> RedisClient::run_script(
    const RedisScript& script, std::vector<std::string> keys,
    std::vector<std::string> arguments) const {
  return evaluate(state_, script, std::move(keys), std::move(arguments));
}

}  // namespace marzipan::net
