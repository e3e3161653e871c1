#pragma once
// Reddit's API for a registered app: listings from the OAuth host with an
// application-only bearer token (client-credentials grant). One token serves
// every request until shortly before it expires, and one fetch of it serves
// every request waiting at that moment. Reddit's rate-limit headers hold back
// requests for the whole process until the window resets.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "images/images.hpp"
#include "images/reddit_app.hpp"
#include "net/https.hpp"
#include "util/loop.hpp"
#include "util/pending.hpp"
#include "util/result.hpp"
#include "util/shared_fetch.hpp"

namespace marzipan::images {

// What X-Ratelimit-Remaining, -Used and -Reset say, each only when it is a
// finite number; without a reset, what Retry-After asks (delta-seconds or an
// HTTP date, against `now`).
struct RateLimitHeaders {
  std::optional<double> remaining;            // requests left in the window, at least 0
  std::optional<double> used;                 // requests made in it, at least 0
  std::optional<std::chrono::seconds> reset;  // until the window ends, within the wait ceiling
};
RateLimitHeaders read_rate_limit(
    const net::Response& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What Retry-After asks, from `now`: delta-seconds, or an HTTP date (0 once
// passed); nothing when absent or unreadable. Not bounded.
std::optional<std::chrono::seconds> retry_after(const net::Response& response,
                                                std::chrono::system_clock::time_point now);

// Until when `response`, arriving at `now`, forbids further requests; nothing
// when it does not.
std::optional<std::chrono::steady_clock::time_point> blocked_until(
    const net::Response& response, std::chrono::steady_clock::time_point now);

// The User-Agent Reddit's API rules ask for: "linux:marzipan:VERSION (by
// /u/NAME)".
std::string api_user_agent(const RedditApp& app);

struct BearerToken {
  std::string value;
  std::chrono::seconds life;  // how long it may still be used; 0: only by the
                              // requests waiting now
};
// The token endpoint's answer read: a 200 with a usable access_token and its
// expires_in, less the refresh margin.
Result<BearerToken> read_token(const net::Response& response);

// Where the API stands for every lookup of one `Images`: its token, the token fetch under way,
// and the holds.
struct RedditApi {
  using Clock = std::chrono::steady_clock;
  std::string token;
  Clock::time_point token_good_until{};
  // The token fetch under way, whose answer the requests coming meanwhile wait for: of the one
  // token the bot fetches, the application-only one.
  enum class Token { app_only };
  using Fetches = util::SharedFetches<Token, Result<std::string>>;
  Fetches fetching;
  Clock::time_point blocked_until{};
  // After a failed token fetch, none is tried before this: refused credentials would otherwise
  // send one to the token endpoint for every lookup.
  Clock::time_point next_token_fetch{};
  // The last token Reddit refused: the shared cache's copy of it is replaced, never taken again.
  std::string refused;
};

// The answer of the OAuth listing of `sub` for the app of `images`' configuration, whatever
// its status; a 401 is answered by one retry with a new token. Nothing when no
// request could go (no app, rate limit, no token) or none came back.
util::loop::Task<std::optional<net::Response>> api_listing_answer(
    std::shared_ptr<Images::State> images, std::string sub);

}  // namespace marzipan::images
