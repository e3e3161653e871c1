#include "images/reddit_oauth.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "images/cache.hpp"
#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/shared_cache.hpp"
#include "images/state.hpp"
#include "net/defaults.hpp"
#include "util/defaults.hpp"
#include "util/json_path.hpp"
#include "util/log.hpp"
#include "util/pending.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

using Clock = std::chrono::steady_clock;
using TokenAnswer = Result<std::string>;

std::optional<double> header_number(const net::Response& response, std::string_view name) {
  const auto field = response.header(name);
  if (!field) return std::nullopt;
  const auto number = util::text::finite_number(util::text::trim(*field));
  if (!number) return std::nullopt;
  return std::max(*number, 0.0);
}

// Redirects are not followed: the credentials and the token go to Reddit's own
// address only.
net::Request api_request(const Config& config, const RedditApp& app, std::string url) {
  net::Request request;
  request.url = std::move(url);
  request.headers.push_back({"User-Agent", api_user_agent(app)});
  request.timeout = config.request_timeout;
  request.max_redirects = 0;
  return request;
}

net::Request token_request(const Config& config, const RedditApp& app) {
  net::Request request = api_request(
      config, app, "https://" + config.reddit_web_host + std::string(defaults::reddit_token_path));
  request.method = "POST";
  request.headers.push_back(
      {"Authorization", "Basic " + util::text::base64(app.client_id + ":" + app.client_secret)});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = "grant_type=client_credentials";
  return request;
}

net::Request listing_request(const Config& config, const RedditApp& app, std::string_view sub,
                             std::string_view token) {
  net::Request request =
      api_request(config, app,
                  "https://" + config.reddit_oauth_host + "/r/" + net::encode_path_segment(sub) +
                      "/hot?limit=100&show=all&raw_json=1");
  request.headers.push_back({"Authorization", "bearer " + std::string(token)});
  return request;
}

bool usable_token(std::string_view token) {
  return !token.empty() && token.size() <= defaults::reddit_token_length_limit &&
         util::text::visible_ascii(token);
}

using SystemClock = std::chrono::system_clock;

// How often a process waiting for another's token fetch looks for the stored token.
constexpr auto shared_poll_interval = std::chrono::milliseconds(50);
// The longest hold a rate limit puts on every process sharing the cache.
constexpr auto shared_hold_ceiling = std::chrono::minutes(10);

std::int64_t unix_milliseconds(SystemClock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// "UNTIL TEXT" as stored, UNTIL in Unix milliseconds: the steady time it stands for, and TEXT.
std::optional<std::pair<Clock::time_point, std::string>> read_stamped(std::string_view stored) {
  const std::size_t space = stored.find(' ');
  const auto until = util::text::finite_number(stored.substr(0, space));
  if (!until || *until < 0) return std::nullopt;
  const auto left = std::chrono::milliseconds(static_cast<std::int64_t>(*until)) -
                    std::chrono::milliseconds(unix_milliseconds(SystemClock::now()));
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  const std::string rest(space == std::string_view::npos ? "" : stored.substr(space + 1));
  const auto bounded = std::min<std::chrono::milliseconds>(
      left,
      std::chrono::duration_cast<std::chrono::milliseconds>(defaults::reddit_token_longest_life));
  return std::pair{Clock::now() + bounded, rest};
}

std::string stamped(std::chrono::milliseconds life, std::string_view text) {
  return std::to_string(unix_milliseconds(SystemClock::now()) + life.count()) + " " +
         std::string(text);
}

// The fleet's token, when one is stored, unexpired, usable and not the one Reddit refused here.
util::loop::Task<bool> adopt_stored_token(std::shared_ptr<Images::State> images) {
  const auto& cache = images->config.shared;
  const auto stored = co_await cache->value(cache->key("reddit:token"));
  if (!stored) co_return false;
  RedditApi& api = images->reddit;

  const auto token = read_stamped(*stored);
  if (!token || !usable_token(token->second) || token->second == api.refused) co_return false;
  api.token = token->second;
  api.token_good_until = token->first;
  co_return true;
}

// With a shared cache: the stored token, else leave to fetch one (`locked` when this process
// took the fetch's lock and stores what it gets), waiting for another process's fetch meanwhile.
util::loop::Task<bool> shared_token(std::shared_ptr<Images::State> images, bool* locked) {
  if (co_await adopt_stored_token(images)) co_return true;
  const auto& cache = images->config.shared;
  const std::chrono::milliseconds limit = images->config.request_timeout;
  const std::string lock_key = cache->key("reddit:token-lock");
  SharedCache::Lock lock = co_await cache->lock(lock_key, limit);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = Clock::now() + limit;
  while (lock == SharedCache::Lock::held && Clock::now() < give_up) {
    timer.expires_after(shared_poll_interval);
    co_await timer.async_wait(util::loop::use_tuple);
    if (co_await adopt_stored_token(images)) co_return true;
    lock = co_await cache->lock(lock_key, limit);
  }
  *locked = lock == SharedCache::Lock::taken;
  co_return false;
}

util::loop::Task<TokenAnswer> fetch_token(std::shared_ptr<Images::State> images, RedditApp app) {
  const Config& config = images->config;
  RedditApi& api = images->reddit;
  const RedditApi::Fetches::Leader waiters(
      api.fetching, RedditApi::Token::app_only,
      TokenAnswer::failure("the token fetch ended without an answer"));
  bool locked = false;
  if (config.shared && co_await shared_token(images, &locked)) {
    waiters.give(api.token);
    co_return api.token;
  }
  const net::Response response = co_await net::fetch(token_request(config, app));
  Result<BearerToken> token =
      response.ok() ? read_token(response) : Result<BearerToken>::failure(response.error);
  if (!token) {
    if (locked) co_await config.shared->unlock(config.shared->key("reddit:token-lock"));
    log_error("reddit", "getting a token failed: " + token.error());
    api.next_token_fetch = Clock::now() + defaults::reddit_token_retry_pause;
    const auto failure = TokenAnswer::failure(token.error());
    waiters.give(failure);
    co_return failure;
  }
  api.token = token.value().value;
  api.token_good_until = Clock::now() + token.value().life;
  waiters.give(api.token);
  if (config.shared) {
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(token.value().life);
    if (life.count() > 0)
      co_await config.shared->set_value(config.shared->key("reddit:token"),
                                        stamped(life, api.token), life);
    if (locked) co_await config.shared->unlock(config.shared->key("reddit:token-lock"));
  }
  co_return api.token;
}

util::loop::Task<TokenAnswer> wait_for_token(std::shared_ptr<Images::State> images) {
  const auto request_timeout = images->config.request_timeout;
  const util::loop::Pending<TokenAnswer> fetch =
      images->reddit.fetching.result_of(RedditApi::Token::app_only);
  // The fetch ends within its own time limit; this bound only guards against its loss.
  if (co_await fetch.ready_by(Clock::now() + 2 * request_timeout)) co_return fetch.value();
  co_return TokenAnswer::failure("no token came in time");
}

util::loop::Task<TokenAnswer> bearer_token(std::shared_ptr<Images::State> images, RedditApp app) {
  RedditApi& api = images->reddit;
  if (!api.token.empty() && Clock::now() < api.token_good_until) co_return api.token;
  if (api.fetching.running(RedditApi::Token::app_only))
    co_return co_await wait_for_token(std::move(images));
  if (Clock::now() < api.next_token_fetch)
    co_return TokenAnswer::failure("the last token fetch failed moments ago");
  co_return co_await fetch_token(std::move(images), std::move(app));
}

// A rate limit holds this process until its reset; the time until then, if it holds.
std::optional<Clock::duration> note_rate_limit(RedditApi& api, const net::Response& response) {
  const auto now = Clock::now();
  const auto until = blocked_until(response, now);
  if (!until) return std::nullopt;
  api.blocked_until = std::max(api.blocked_until, *until);
  return *until - now;
}

// The hold of a rate limit, for every process sharing the cache.
util::loop::Task<void> share_hold(std::shared_ptr<Images::State> images, Clock::duration left) {
  const Config& config = images->config;
  const auto hold = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(left, shared_hold_ceiling));
  if (hold.count() > 0)
    co_await config.shared->set_value(config.shared->key("reddit:hold"), stamped(hold, ""), hold);
}

// Whether Reddit may not be asked now: this process's hold, or the fleet's.
util::loop::Task<bool> held(std::shared_ptr<Images::State> images) {
  const Config& config = images->config;
  RedditApi& api = images->reddit;
  if (Clock::now() < api.blocked_until) co_return true;
  if (!config.shared) co_return false;
  const auto stored = co_await config.shared->value(config.shared->key("reddit:hold"));
  const auto hold = stored ? read_stamped(*stored) : std::nullopt;
  if (!hold) co_return false;
  api.blocked_until =
      std::max(api.blocked_until, std::min(hold->first, Clock::now() + shared_hold_ceiling));
  co_return true;
}

}  // namespace

std::optional<std::chrono::seconds> retry_after(const net::Response& response,
                                                SystemClock::time_point now) {
  const auto field = response.header("retry-after");
  if (!field) return std::nullopt;
  const std::string value(util::text::trim(*field));
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Past any wait that is kept, it is only a long one.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(value));
  }
  // The date's three forms: IMF-fixdate, RFC 850's, asctime's.
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm parts{};
    const char* end = ::strptime(value.c_str(), form, &parts);
    if (end == nullptr || *end != '\0') continue;
    const std::time_t at = ::timegm(&parts);
    if (at == -1) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(SystemClock::from_time_t(at) - now);
    return std::max(left, std::chrono::seconds(0));
  }
  return std::nullopt;
}

RateLimitHeaders read_rate_limit(const net::Response& response, SystemClock::time_point now) {
  RateLimitHeaders limits;
  limits.remaining = header_number(response, "x-ratelimit-remaining");
  limits.used = header_number(response, "x-ratelimit-used");
  const double ceiling =
      std::chrono::duration<double>(net::defaults::rate_limit_wait_ceiling).count();
  if (auto reset = header_number(response, "x-ratelimit-reset")) {
    limits.reset =
        std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::min(*reset, ceiling))));
  } else if (auto asked = retry_after(response, now)) {
    limits.reset = std::min<std::chrono::seconds>(
        *asked,
        std::chrono::duration_cast<std::chrono::seconds>(net::defaults::rate_limit_wait_ceiling));
  }
  return limits;
}

std::optional<Clock::time_point> blocked_until(const net::Response& response,
                                               Clock::time_point now) {
  const RateLimitHeaders limits = read_rate_limit(response);
  const bool exhausted = response.status == 429 || (limits.remaining && *limits.remaining < 1);
  if (!exhausted) return std::nullopt;
  return now + limits.reset.value_or(defaults::reddit_rate_limit_window);
}

std::string api_user_agent(const RedditApp& app) {
  std::string agent = "linux:marzipan:" + std::string(util::defaults::version);
  if (!app.username.empty()) agent += " (by /u/" + app.username + ")";
  return agent;
}

Result<BearerToken> read_token(const net::Response& response) {
  using Read = Result<BearerToken>;
  if (response.status != 200)
    return Read::failure("the token endpoint answered with status " +
                         std::to_string(response.status));
  const util::json::Document answer = util::json::parse(response.body);
  auto token = util::json::get_text(answer, {"access_token"});
  if (!token || !usable_token(token.value()))
    return Read::failure("the token endpoint's answer holds no usable access_token");
  // A hostile expires_in is cut to a day; a missing one serves only the
  // requests waiting now.
  const std::chrono::seconds longest = defaults::reddit_token_longest_life;
  const std::chrono::seconds expires_in(std::clamp<std::int64_t>(
      util::json::get_integer(answer, {"expires_in"}).value_or(0), 0, longest.count()));
  const std::chrono::seconds margin = defaults::reddit_token_refresh_margin;
  return BearerToken{std::move(token).value(),
                     std::max(expires_in - margin, std::chrono::seconds(0))};
}

util::loop::Task<std::optional<net::Response>> api_listing_answer(
    std::shared_ptr<Images::State> images, std::string sub) {
  const Config& config = images->config;
  if (!config.reddit) co_return std::nullopt;
  const RedditApp app = *config.reddit;
  RedditApi& api = images->reddit;
  for (int attempt = 0;; ++attempt) {
    if (co_await held(images)) co_return std::nullopt;
    const TokenAnswer token = co_await bearer_token(images, app);
    if (!token) co_return std::nullopt;
    auto response = co_await answer_to(listing_request(config, app, sub, token.value()),
                                       "Error reading response from reddit, ");
    if (!response) co_return std::nullopt;
    if (const auto left = note_rate_limit(api, *response); left && config.shared)
      co_await share_hold(images, *left);
    if (response->status != 401 || attempt > 0) co_return response;
    // Refused: the token is dropped (unless another request replaced it
    // already) and renewed; a shared copy of it is never taken again.
    api.refused = token.value();
    if (api.token == token.value()) api.token.clear();
  }
}

}  // namespace marzipan::images
