#include "app/options.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "app/console.hpp"
#include "net/address.hpp"
#include "net/https.hpp"
#include "util/text.hpp"

namespace marzipan::app {

namespace {

// The most shards Discord's sharding scheme is ever asked for here; it also keeps ID and COUNT
// far from overflow.
constexpr std::int64_t shard_count_limit = 1 << 16;
constexpr std::int64_t identify_reserve_limit = 1000;  // Discord's daily budget

// Operator text quoted in an error, cut short so one line stays one line.
std::string quoted(std::string_view setting) {
  constexpr std::size_t most = 80;
  return "\"" + util::text::scrubbed(setting.substr(0, most)) +
         (setting.size() > most ? "...\"" : "\"");
}

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18 || !util::text::all_digits(text)) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A duration setting: a whole number and a unit, s, m or h (10s, 5m, 3h), at most a week, or a
// bare 0 (as Go and Kubernetes read durations); `zero` says whether 0 is allowed. The same rule
// for every duration setting.
Result<std::chrono::seconds> duration(std::string_view text, std::string_view variable,
                                      bool zero = true) {
  constexpr auto longest = std::chrono::hours(24 * 7);
  const auto failure = [&] {
    return Result<std::chrono::seconds>::failure(
        std::string(variable) + " must be a whole number and a unit (s, m or h) of at most 168h, " +
        "such as 10s or 5m, not " + quoted(text));
  };
  if (text == "0") return zero ? Result<std::chrono::seconds>(std::chrono::seconds(0)) : failure();
  if (text.size() < 2) return failure();
  const auto number = decimal(text.substr(0, text.size() - 1));
  const char unit = text.back();
  const std::int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
  if (!number || scale == 0 || *number > longest.count() * 3600 / scale) return failure();
  const std::chrono::seconds value(*number * scale);
  if (value > longest || (!zero && value.count() == 0)) return failure();
  return value;
}

Result<discord::ApiVersion> api_version(std::string_view text) {
  if (text == "6") return discord::ApiVersion::v6;
  if (text == "10") return discord::ApiVersion::v10;
  return Result<discord::ApiVersion>::failure("MARZIPAN_DISCORD_API must be 6 or 10, not " +
                                              quoted(text));
}

Result<discord::Shard> shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto id = decimal(text.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : decimal(text.substr(slash + 1));
  if (!id || !count || *count < 1 || *count > shard_count_limit || *id >= *count)
    return Result<discord::Shard>::failure(
        "MARZIPAN_SHARD must be ID/COUNT with 0 <= ID < COUNT <= 65536, such as 3/16, not " +
        quoted(text));
  return discord::Shard{*id, *count};
}

Result<std::string> rest_base(std::string_view text) {
  const bool has_query = text.find_first_of("?#") != std::string_view::npos;
  auto checked = net::check_https_address(text);
  if (!checked || has_query)
    return Result<std::string>::failure(
        "MARZIPAN_DISCORD_REST must be an https address without query or user information, such "
        "as https://rest-proxy.internal/api/v10/, not " +
        quoted(net::without_user_information(text)));
  std::string base(text);
  if (!base.ends_with('/')) base += '/';
  return base;
}

Result<ListenAddress> listen_address(std::string_view text, std::string_view variable,
                                     std::string_view example_port) {
  const auto failure = [&] {
    return Result<ListenAddress>::failure(
        std::string(variable) +
        " must be HOST:PORT with an IP address as HOST, such as 127.0.0.1:" +
        std::string(example_port) + " or [::1]:" + std::string(example_port) + ", not " +
        quoted(text));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return failure();
  std::string_view host = text.substr(0, colon);
  const auto port = decimal(text.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return failure();
  } else if (host.find(':') != std::string_view::npos) {
    return failure();  // an IPv6 address needs its brackets
  }
  boost::system::error_code bad_address;
  boost::asio::ip::make_address(std::string(host), bad_address);
  if (host.empty() || bad_address || !port || *port > 65535) return failure();
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

Result<discord::Compression> gateway_compression(std::string_view text,
                                                 discord::ApiVersion api_version) {
  using discord::Compression;
  if (text == "payload") return Compression::payload;
  if (text == "zlib-stream") return Compression::zlib_stream;
  if (text == "zstd-stream") {
    if (api_version == discord::ApiVersion::v10) return Compression::zstd_stream;
    return Result<Compression>::failure(
        "MARZIPAN_GATEWAY_COMPRESSION must be payload or zlib-stream under API v6: zstd-stream "
        "needs MARZIPAN_DISCORD_API=10");
  }
  return Result<Compression>::failure(
      "MARZIPAN_GATEWAY_COMPRESSION must be payload, zlib-stream or zstd-stream, not " +
      quoted(text));
}

Result<std::string> interactions_path(std::string_view text) {
  // A path of its own: visible ASCII, no query or fragment, and not one of the status paths.
  if (!text.starts_with('/') || !util::text::visible_ascii(text) ||
      text.find_first_of("?#") != std::string_view::npos || text == "/healthz" ||
      text == "/metrics")
    return Result<std::string>::failure(
        "MARZIPAN_INTERACTIONS_PATH must be a path of visible ASCII starting with \"/\", without "
        "a query, other than /healthz and /metrics, such as /interactions, not " +
        quoted(text));
  return std::string(text);
}

Result<bool> gateway_switch(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return Result<bool>::failure("MARZIPAN_GATEWAY must be on or off, not " + quoted(text));
}

// A directory path for the saved session: absolute, so a changed working directory cannot move
// it, and without control characters.
Result<std::string> state_directory(std::string_view text) {
  if (!text.starts_with('/') || util::text::has_control(text) || text.size() > 1024)
    return Result<std::string>::failure(
        "MARZIPAN_STATE_DIR must be an absolute directory path, such as /var/lib/marzipan/state, "
        "not " +
        quoted(text));
  return std::string(text);
}

Result<AgeRestricted> age_restricted(std::string_view text) {
  if (text == "channels") return AgeRestricted::channels;
  if (text == "nowhere") return AgeRestricted::nowhere;
  return Result<AgeRestricted>::failure(
      "MARZIPAN_AGE_RESTRICTED must be channels or nowhere, not " + quoted(text));
}

Result<LogLevel> least_logged(std::string_view text) {
  if (text == "error") return LogLevel::error;
  if (text == "warning") return LogLevel::warning;
  if (text == "info") return LogLevel::info;
  return Result<LogLevel>::failure("MARZIPAN_LOG_LEVEL must be error, warning or info, not " +
                                   quoted(text));
}

Result<std::int64_t> identify_reserve(std::string_view text) {
  if (const auto value = decimal(text); value && *value <= identify_reserve_limit) return *value;
  return Result<std::int64_t>::failure(
      "MARZIPAN_IDENTIFY_RESERVE must be a whole number from 0 "
      "to 1000, not " +
      quoted(text));
}

Result<CommandMode> command_mode(std::string_view text, discord::ApiVersion api_version) {
  const auto mode = text == "prefix"  ? std::optional(CommandMode::prefix)
                    : text == "slash" ? std::optional(CommandMode::slash)
                    : text == "both"  ? std::optional(CommandMode::both)
                                      : std::nullopt;
  if (!mode)
    return Result<CommandMode>::failure("MARZIPAN_COMMANDS must be prefix, slash or both, not " +
                                        quoted(text));
  if (*mode != CommandMode::prefix && api_version != discord::ApiVersion::v10)
    return Result<CommandMode>::failure(
        "MARZIPAN_COMMANDS must be prefix under API v6: slash and both need "
        "MARZIPAN_DISCORD_API=10");
  return *mode;
}

Result<net::RedisEndpoint> cache_url(std::string_view text) {
  auto endpoint = net::parse_redis_address(text);
  if (!endpoint)
    return Result<net::RedisEndpoint>::failure("MARZIPAN_CACHE_URL " + endpoint.error() + ", not " +
                                               quoted(net::redis_address_shown(text)));
  return endpoint;
}

// A prefix of visible ASCII, short beside the keys it begins.
Result<std::string> cache_prefix(std::string_view text) {
  constexpr std::size_t longest = 64;
  if (text.size() > longest || !util::text::visible_ascii(text))
    return Result<std::string>::failure(
        "MARZIPAN_CACHE_PREFIX must be at most 64 characters of visible ASCII, such as "
        "marzipan:, not " +
        quoted(text));
  return std::string(text);
}

}  // namespace

namespace {

using Setting = std::function<std::optional<std::string_view>(const char* name)>;

// `field` from the variable `name` through `parse`, when the variable is set.
template <class Parse, class Field>
Outcome take(const Setting& setting, const char* name, Parse parse, Field& field) {
  const auto text = setting(name);
  if (!text) return Done{};
  auto parsed = parse(*text);
  if (!parsed) return Outcome::failure(parsed.error());
  field = std::move(parsed).value();
  return Done{};
}

// The settings that depend on others, once all are read.
Outcome check_together(const Options& read) {
  if (read.interactions_address && read.commands == CommandMode::prefix)
    return Outcome::failure(
        "MARZIPAN_INTERACTIONS_ADDR must be unset under MARZIPAN_COMMANDS=prefix: interactions "
        "need MARZIPAN_COMMANDS=slash or both");
  if (!read.gateway && !read.interactions_address)
    return Outcome::failure(
        "MARZIPAN_GATEWAY must be on without MARZIPAN_INTERACTIONS_ADDR: with neither the bot "
        "receives no commands");
  return Done{};
}

}  // namespace

Result<Options> read_options(const EnvironmentReader& variable) {
  Options read;
  const Setting setting = [&](const char* name) -> std::optional<std::string_view> {
    const char* value = variable(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
  };
  // In this order: the API version first, which the compression and the commands depend on.
  const discord::ApiVersion& api = read.discord_api;
  const Outcome steps[] = {
      take(setting, "MARZIPAN_DISCORD_API", api_version, read.discord_api),
      take(setting, "MARZIPAN_SHARD", shard, read.shard),
      take(setting, "MARZIPAN_DISCORD_REST", rest_base, read.discord_rest),
      take(
          setting, "MARZIPAN_METRICS_ADDR",
          [](std::string_view text) {
            return listen_address(text, "MARZIPAN_METRICS_ADDR", "9464");
          },
          read.metrics_address),
      take(
          setting, "MARZIPAN_GATEWAY_COMPRESSION",
          [&](std::string_view text) { return gateway_compression(text, api); },
          read.gateway_compression),
      take(
          setting, "MARZIPAN_COMMANDS",
          [&](std::string_view text) { return command_mode(text, api); }, read.commands),
      take(
          setting, "MARZIPAN_INTERACTIONS_ADDR",
          [](std::string_view text) {
            return listen_address(text, "MARZIPAN_INTERACTIONS_ADDR", "8080");
          },
          read.interactions_address),
      take(setting, "MARZIPAN_INTERACTIONS_PATH", interactions_path, read.interactions_path),
      take(setting, "MARZIPAN_GATEWAY", gateway_switch, read.gateway),
      take(setting, "MARZIPAN_STATE_DIR", state_directory, read.state_dir),
      take(
          setting, "MARZIPAN_STOP_GRACE",
          [](std::string_view text) { return duration(text, "MARZIPAN_STOP_GRACE"); },
          read.stop_grace),
      take(
          setting, "MARZIPAN_RESUME_WITHIN",
          [](std::string_view text) { return duration(text, "MARZIPAN_RESUME_WITHIN", false); },
          read.resume_within),
      take(setting, "MARZIPAN_AGE_RESTRICTED", age_restricted, read.age_restricted),
      take(setting, "MARZIPAN_CACHE_URL", cache_url, read.cache_url),
      take(setting, "MARZIPAN_CACHE_PREFIX", cache_prefix, read.cache_prefix),
      take(
          setting, "MARZIPAN_CACHE_STALE_IF_ERROR",
          [](std::string_view text) { return duration(text, "MARZIPAN_CACHE_STALE_IF_ERROR"); },
          read.cache_stale_if_error),
      take(setting, "MARZIPAN_LOG_LEVEL", least_logged, read.log_level),
      take(setting, "MARZIPAN_IDENTIFY_RESERVE", identify_reserve, read.identify_reserve),
  };
  for (const Outcome& step : steps)
    if (!step) return Result<Options>::failure(step.error());
  if (auto together = check_together(read); !together)
    return Result<Options>::failure(together.error());
  return read;
}

Options build_options() {
  auto read = read_options([](const char* name) { return std::getenv(name); });
  if (!read) stop_on_bad_setting(read.error());
  return std::move(read).value();
}

}  // namespace marzipan::app
