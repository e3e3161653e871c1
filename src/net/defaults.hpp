#pragma once
// The net layer's defaults: the values its components take unless given others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marzipan::net::defaults {

using namespace std::chrono_literals;

inline constexpr auto rate_limit_wait_ceiling = 1h;  // every rate-limit wait is cut to this
// The status and interactions listener: plain HTTP on the loop. A request must be whole (head and
// body) within the limit of its first byte, and answered within the deadline of its last; a new
// connection has the deadline for its first byte. At the cap a newcomer closes the connection
// longest without a complete request.
inline constexpr auto listener_request_limit = 10s;
inline constexpr auto listener_request_deadline = 5s;
inline constexpr std::size_t listener_head_limit = 8 * 1024;  // request line and headers
inline constexpr std::size_t status_connections_limit = 64;
// A kept connection waits this long for its next request: longer than the idle time of the
// proxies in front (nginx's 60 s), so the proxy, not the bot, closes an idle one and never
// sends a request into a connection the bot is closing.
inline constexpr auto listener_idle_timeout = 75s;
// Descriptors the process keeps for itself beyond its listeners' connections: the HTTPS
// connections (up to 16 per host), Redis, cache files and the loop's own. The listeners' caps are
// cut to fit the rest of the descriptor limit.
inline constexpr std::size_t descriptors_kept = 256;
// The least a cut keeps of a listener's cap, so that it still serves; running out of
// descriptors then closes connections as the cap does.
inline constexpr std::size_t listener_connections_floor = 8;
// HTTPS connections open at once to one host, idle pooled ones included; more requests wait.
inline constexpr std::size_t connections_per_host_limit = 16;
// The most bytes of any HTTPS answer's body, after gzip decoding; a cache entry past it counts
// as not cached.
inline constexpr std::size_t response_body_limit = 8u << 20;
// A request's limit for its whole exchange, and the redirects it follows, unless it says otherwise.
inline constexpr auto request_timeout = 5s;
inline constexpr long max_redirects = 9;

}  // namespace marzipan::net::defaults
