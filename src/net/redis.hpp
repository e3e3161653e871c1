#pragma once
// A Redis client for state shared between processes: RESP through hiredis's reader and command
// formatting, over a stream on the one loop, plain TCP or TLS, tunnelled through the
// environment's HTTPS proxy unless NO_PROXY exempts the host. A few connections are pooled. Every
// command has one deadline for its whole exchange; a connection an exchange failed on is closed.
// After a failed connection none is tried until a back-off has passed, so a Redis that is gone
// costs a caller nothing but the failure.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/loop.hpp"
#include "util/result.hpp"

namespace marzipan::net {

struct RedisEndpoint {
  bool tls = false;  // rediss://
  std::string host;  // a name or an address, IPv6 without brackets
  std::string port = "6379";
  std::string password;  // empty: no AUTH
  long database = 0;     // SELECTed when not 0
};

// redis://[:PASSWORD@]HOST[:PORT][/DB] or rediss://...; the error never shows the password.
Result<RedisEndpoint> parse_redis_address(std::string_view address);
// `address` with its password blanked, for an error line.
std::string redis_address_shown(std::string_view address);

struct RedisReply {
  enum class Kind { nil, text, status, error, integer, array };
  Kind kind = Kind::nil;
  std::string text;  // of a bulk string, a status or an error
  long long integer = 0;
  std::vector<RedisReply> elements;
};

// What one reply may cost; a reply past them fails its command and closes its connection.
struct RedisLimits {
  std::chrono::milliseconds operation{250};  // a command's whole exchange, connecting included
  std::size_t reply_bytes = 16u << 20;       // a longer reply fails the command
  std::size_t array_elements = 1024;         // elements of one reply, its nested arrays' included
  std::size_t nesting = 2;                   // arrays within arrays, the outermost counted
  std::size_t connections = 4;               // open at once; more commands wait their turn
  std::chrono::milliseconds first_back_off{200};  // after a failed connection, doubled each time
  std::chrono::milliseconds longest_back_off{10000};
};

// Whether the error reply `text` is about the key's value (WRONGTYPE, ERR ...), which a write
// of the key mends, rather than the server's state (READONLY, NOAUTH, OOM, LOADING ...).
bool redis_key_error(std::string_view text);

// A Lua script run by its SHA1 digest, sent whole only when the server does not know it yet.
struct RedisScript {
  explicit RedisScript(std::string source);
  std::string text;
  std::string sha1;  // lower-case hex
};

// The first whole reply in `bytes`, for fuzzing the reader as the client sets it up: a failure
// when `bytes` hold none or a malformed one.
Result<RedisReply> decode_redis_reply(std::string_view bytes, const RedisLimits& limits);

class RedisClient {
 public:
  // Its connections live on `executor`'s loop.
  RedisClient(const boost::asio::any_io_executor& executor, RedisEndpoint endpoint,
              RedisLimits limits);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The reply to one command, given as its arguments. A failure when no whole reply came in
  // time, no connection could be had (or one is not tried yet), or Redis answered with an error
  // (READONLY, NOAUTH, OOM...): its text then starts with the error's. On the loop.
  util::loop::Task<Result<RedisReply>> command(std::vector<std::string> arguments) const;
  // The same, but an error reply is a reply (of kind error, its text bounded): the failure is
  // then only the exchange's, and the connection stays in use.
  util::loop::Task<Result<RedisReply>> reply(std::vector<std::string> arguments) const;
  // `script` on `keys` and `arguments`: EVALSHA, then EVAL when Redis answers NOSCRIPT. Replies
  // as reply() does.
  util::loop::Task<Result<RedisReply>> run_script(const RedisScript& script,
                                                  std::vector<std::string> keys,
                                                  std::vector<std::string> arguments) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace marzipan::net
