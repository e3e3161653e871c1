#pragma once
// The operator's settings: MARZIPAN_* environment variables, read once at start-up. With none set
// the bot behaves as it always has; an empty variable counts as unset.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bot/settings.hpp"
#include "discord/defaults.hpp"
#include "discord/event.hpp"
#include "discord/sharding.hpp"
#include "net/redis.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace marzipan::app {

struct ListenAddress {
  std::string host;        // an IP address literal, IPv6 without brackets
  std::uint16_t port = 0;  // 0: any free port
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// How commands arrive: prefix messages only; application (slash) commands and mention commands;
// or all three.
enum class CommandMode { prefix, slash, both };

// Where age-restricted pictures may go: only to channels Discord marks age-restricted (and their
// threads), or nowhere at all.
enum class AgeRestricted { channels, nowhere };

struct Options {
  // MARZIPAN_DISCORD_API: 6 or 10.
  discord::ApiVersion discord_api = discord::defaults::api_version;
  std::optional<discord::Shard>
      shard;  // MARZIPAN_SHARD=ID/COUNT; absent: one shard, none announced
  // MARZIPAN_DISCORD_REST: the REST base address, ending in "/"; empty: Discord's own base for
  // the API version.
  std::string discord_rest;
  std::optional<ListenAddress> metrics_address;  // MARZIPAN_METRICS_ADDR=HOST:PORT
  // MARZIPAN_GATEWAY_COMPRESSION: payload (zlib per frame), zlib-stream, or zstd-stream (API 10).
  discord::Compression gateway_compression = discord::Compression::payload;
  CommandMode commands = CommandMode::prefix;  // MARZIPAN_COMMANDS: prefix, slash or both (API 10)
  // MARZIPAN_INTERACTIONS_ADDR=HOST:PORT, where Discord posts interactions (needs slash or both);
  // at the metrics address too, one listener serves both.
  std::optional<ListenAddress> interactions_address;
  // MARZIPAN_INTERACTIONS_PATH
  std::string interactions_path{discord::defaults::interactions_path};
  bool gateway = true;  // MARZIPAN_GATEWAY=on|off; off needs MARZIPAN_INTERACTIONS_ADDR
  // MARZIPAN_STATE_DIR: where a stop saves the gateway session for the next start to resume;
  // empty: a stop closes the session (1000) at once, as without it.
  std::string state_dir;
  // MARZIPAN_STOP_GRACE: how long a graceful stop lets the answers in flight finish.
  std::chrono::seconds stop_grace{bot::settings::stop_grace};
  // MARZIPAN_RESUME_WITHIN: how old a saved session may be and still be resumed.
  std::chrono::seconds resume_within{bot::settings::resume_within};
  AgeRestricted age_restricted = AgeRestricted::channels;  // MARZIPAN_AGE_RESTRICTED
  // MARZIPAN_CACHE_URL=redis://[:PASSWORD@]HOST[:PORT][/DB] (rediss:// for TLS): the cache
  // shared with other processes, in place of the cache directory.
  std::optional<net::RedisEndpoint> cache_url;
  std::string cache_prefix{"marzipan:"};  // MARZIPAN_CACHE_PREFIX: before every shared key
  // MARZIPAN_CACHE_STALE_IF_ERROR: how long past its freshness a listing answers when its
  // refresh fails; 0: never.
  std::chrono::seconds cache_stale_if_error{0};
  // MARZIPAN_LOG_LEVEL: the least important diagnostics written to standard error; by default
  // only errors.
  LogLevel log_level = LogLevel::error;
  // MARZIPAN_IDENTIFY_RESERVE: identifies of the day's budget a sharded bot keeps back, waiting
  // for Discord's reset instead of spending them.
  std::int64_t identify_reserve = discord::defaults::identify_reserve;
};

// Reads every setting through `variable` (getenv in the bot). The error is one line naming the
// variable and what it must hold.
using EnvironmentReader = std::function<const char*(const char* name)>;
Result<Options> read_options(const EnvironmentReader& variable);

// The settings of the process's environment, read once at start-up; or the process stops with
// status 2.
Options build_options();

}  // namespace marzipan::app
