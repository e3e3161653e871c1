#include "support/fake_reddit.hpp"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/connect_proxy.hpp"
#include "support/proxied_environment.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace marzipan::testing {
namespace {

constexpr std::string_view hop_prefix = "/__hop/";

std::string without_port(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  return std::string(host);
}

HttpReply to_http(const FakeReply& reply) {
  HttpReply http;
  http.status = reply.status;
  http.headers.emplace_back("Content-Type", reply.content_type);
  http.headers.insert(http.headers.end(), reply.headers.begin(), reply.headers.end());
  http.body = reply.body;
  http.gzip = reply.gzip;
  http.stall_body = reply.stall_body;
  return http;
}

// "/__hop/<number>/<route>/<reply>": the number-th hop before that reply of that route.
HttpReply hop(int number, std::size_t route, std::size_t reply) {
  HttpReply http;
  http.status = 302;
  http.headers.emplace_back("Location", std::string(hop_prefix) + std::to_string(number) + "/" +
                                            std::to_string(route) + "/" + std::to_string(reply));
  return http;
}

// The numbers of a hop target, in order; empty when it is malformed.
std::vector<std::size_t> hop_numbers(std::string_view target) {
  std::vector<std::size_t> numbers;
  target.remove_prefix(hop_prefix.size());
  for (int part = 0; part < 3; ++part) {
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(target.data(), target.data() + target.size(), number);
    if (error != std::errc{}) return {};
    numbers.push_back(number);
    target.remove_prefix(static_cast<std::size_t>(end - target.data()));
    if (part < 2 && !target.starts_with('/')) return {};
    if (part < 2) target.remove_prefix(1);
  }
  return target.empty() ? numbers : std::vector<std::size_t>{};
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

bool starts_with_case_blind(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

struct IssuedToken {
  std::string value;
  std::chrono::steady_clock::time_point until;
  bool revoked = false;
};

}  // namespace

FakeReply blocked_page() {
  FakeReply reply;
  reply.status = 403;
  reply.content_type = "text/html; charset=utf-8";
  reply.body =
      "<!doctype html><html><head><title>Blocked</title></head><body><h1>whoa there, "
      "pardner!</h1><p>Your request has been blocked due to a network policy.</p>"
      "</body></html>";
  return reply;
}

FakeReply json_error_page(int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = R"({"message": "Error", "error": )" + std::to_string(status) + "}";
  return reply;
}

FakeReply html_error_page(int status) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = "text/html; charset=UTF-8";
  reply.body = "<!doctype html><html><head><title>Error " + std::to_string(status) +
               "</title></head><body><h1>Something went wrong</h1></body></html>";
  return reply;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0)
      return value;
  return {};
}

std::string listing_target(std::string_view segment) {
  return "/r/" + std::string(segment) + "/.json?show=all&limit=100";
}

std::string oauth_listing_target(std::string_view segment) {
  return "/r/" + std::string(segment) + "/hot?limit=100&show=all&raw_json=1";
}

std::string feed_target(std::string_view segment) { return "/r/" + std::string(segment) + "/.rss"; }

namespace {

void escape_texts(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    std::string escaped;
    for (const char c : *text) {
      if (c == '&')
        escaped += "&amp;";
      else if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else
        escaped += c;
    }
    *text = escaped;
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) escape_texts(element);
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) escape_texts(member.value());
  }
}

}  // namespace

std::string with_legacy_escaping(std::string_view listing) {
  boost::json::value document = boost::json::parse(listing);
  escape_texts(document);
  return boost::json::serialize(document);
}

struct FakeReddit::Impl {
  struct Route {
    std::string host;
    std::string target;
    std::vector<FakeReply> replies;  // served in turn
    std::size_t served = 0;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;
  std::optional<TlsServer> server;
  std::optional<ConnectProxy> proxy;
  // Reddit's API.
  std::string accepted_basic;  // the Authorization a token request must carry; empty: none
  std::chrono::seconds token_lifetime{3600};
  bool refusing_tokens = false;
  std::chrono::milliseconds token_stall{0};
  std::vector<IssuedToken> tokens;
  int rate_budget = 1000;
  std::string rate_reset = "600";
  int rate_used = 0;
  bool logged_out_blocked = false;

  HttpReply answer(const HttpRequest& request) {
    RecordedRequest record{without_port(request.host), request.target, request.headers,
                           request.method, request.body};
    std::unique_lock lock(mutex);
    recorded.push_back(record);
    arrived.notify_all();
    if (request.target.starts_with(hop_prefix)) return answer_hop(request.target);
    if (record.host == web_host && record.target == token_target) return answer_token(request);
    if (record.host == oauth_host) return answer_oauth(record);
    if (logged_out_blocked && record.host == web_host && record.target.starts_with("/r/") &&
        record.target.find("/.json") != std::string::npos)
      return to_http(blocked_page());
    return answer_route(record);
  }

  HttpReply answer_route(const RecordedRequest& record) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      Route& route = routes[i];
      if (route.host != record.host || route.target != record.target) continue;
      const std::size_t reply = route.served++ % route.replies.size();
      if (route.replies[reply].redirects > 0) return hop(1, i, reply);
      return to_http(route.replies[reply]);
    }
    return to_http(json_error_page(404));
  }

  HttpReply answer_token(const HttpRequest& request) {
    const bool granted =
        !refusing_tokens && !accepted_basic.empty() && request.method == "POST" &&
        request.header("Authorization") == accepted_basic &&
        request.header("Content-Type").starts_with("application/x-www-form-urlencoded");
    if (!granted) return to_http(json_error_page(401));
    if (request.body != "grant_type=client_credentials") {
      HttpReply refused = to_http(FakeReply{});
      refused.body = R"({"error": "unsupported_grant_type"})";
      return refused;
    }
    IssuedToken token{"fake-token-" + std::to_string(tokens.size() + 1),
                      std::chrono::steady_clock::now() + token_lifetime};
    tokens.push_back(token);
    HttpReply reply = to_http(FakeReply{});
    reply.body = R"({"access_token": ")" + token.value +
                 R"(", "token_type": "bearer", "expires_in": )" +
                 std::to_string(token_lifetime.count()) + R"(, "scope": "*"})";
    reply.stall_body = token_stall;
    return reply;
  }

  bool live_bearer(std::string_view authorization) const {
    if (!starts_with_case_blind(authorization, "bearer ")) return false;
    authorization.remove_prefix(7);
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(tokens.begin(), tokens.end(), [&](const IssuedToken& token) {
      return token.value == authorization && !token.revoked && now < token.until;
    });
  }

  HttpReply answer_oauth(const RecordedRequest& record) {
    ++rate_used;
    HttpReply reply = live_bearer(record.header("Authorization")) ? answer_route(record)
                                                                  : to_http(json_error_page(401));
    if (rate_reset.empty()) return reply;
    const int remaining = std::max(rate_budget - rate_used, 0);
    reply.headers.emplace_back("x-ratelimit-remaining", std::to_string(remaining) + ".0");
    reply.headers.emplace_back("x-ratelimit-used", std::to_string(rate_used));
    reply.headers.emplace_back("x-ratelimit-reset", rate_reset);
    return reply;
  }

  HttpReply answer_hop(std::string_view target) const {
    const auto numbers = hop_numbers(target);
    if (numbers.empty() || numbers[1] >= routes.size() ||
        numbers[2] >= routes[numbers[1]].replies.size())
      return to_http(json_error_page(404));
    const FakeReply& reply = routes[numbers[1]].replies[numbers[2]];
    const int number = static_cast<int>(numbers[0]);
    if (number < reply.redirects) return hop(number + 1, numbers[1], numbers[2]);
    return to_http(reply);
  }
};

FakeReddit::FakeReddit() : impl_(std::make_unique<Impl>()) {
  impl_->server.emplace(
      [impl = impl_.get()](const HttpRequest& request) { return impl->answer(request); });
  impl_->proxy.emplace(impl_->server->port());
}

FakeReddit::~FakeReddit() {
  // The proxy goes first, so no new tunnel reaches a server that is shutting down.
  impl_->proxy.reset();
  impl_->server.reset();
}

void FakeReddit::serve(std::string host, std::string target, FakeReply reply) {
  serve_in_turn(std::move(host), std::move(target), {std::move(reply)});
}

void FakeReddit::serve_in_turn(std::string host, std::string target,
                               std::vector<FakeReply> replies) {
  if (replies.empty()) replies.push_back(json_error_page(404));
  std::lock_guard lock(impl_->mutex);
  for (auto& route : impl_->routes) {
    if (route.host == host && route.target == target) {
      route.replies = std::move(replies);
      route.served = 0;
      return;
    }
  }
  impl_->routes.push_back({std::move(host), std::move(target), std::move(replies)});
}

void FakeReddit::serve_listing(std::string_view segment, FakeReply reply) {
  serve("www.reddit.com", listing_target(segment), std::move(reply));
}

void FakeReddit::serve_sources(FakeReply reply) {
  serve("redditbooru.com", std::string(sources_target), std::move(reply));
}

void FakeReddit::serve_images(std::string_view source, FakeReply reply) {
  serve(std::string(source) + ".redditbooru.com", std::string(images_target), std::move(reply));
}

void FakeReddit::accept_app(std::string client_id, std::string client_secret,
                            std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->accepted_basic = "Basic " + base64(client_id + ":" + client_secret);
  impl_->token_lifetime = lifetime;
}

void FakeReddit::refuse_tokens(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusing_tokens = refuse;
}

void FakeReddit::expire_tokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& token : impl_->tokens) token.revoked = true;
}

void FakeReddit::stall_tokens(std::chrono::milliseconds stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_stall = stall;
}

std::vector<std::string> FakeReddit::tokens_issued() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> values;
  for (const auto& token : impl_->tokens) values.push_back(token.value);
  return values;
}

void FakeReddit::serve_oauth_listing(std::string_view segment, FakeReply reply) {
  serve(std::string(oauth_host), oauth_listing_target(segment), std::move(reply));
}

void FakeReddit::set_rate_limit(int budget, std::string reset_seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->rate_budget = budget;
  impl_->rate_reset = std::move(reset_seconds);
  impl_->rate_used = 0;
}

void FakeReddit::block_logged_out(bool block) {
  std::lock_guard lock(impl_->mutex);
  impl_->logged_out_blocked = block;
}

void FakeReddit::serve_feed(std::string_view segment, FakeReply reply) {
  serve(std::string(web_host), feed_target(segment), std::move(reply));
}

std::size_t FakeReddit::requests_to(std::string_view host, std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(
      impl_->recorded.begin(), impl_->recorded.end(),
      [&](const RecordedRequest& r) { return r.host == host && r.target == target; }));
}

std::vector<RecordedRequest> FakeReddit::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeReddit::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

bool FakeReddit::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, deadline, [&] { return impl_->recorded.size() >= count; });
}

std::map<std::string, std::string> FakeReddit::environment() const {
  return proxied_environment(impl_->proxy->url());
}

void FakeReddit::aim(ScopedEnv& env) const { apply_environment(env, environment()); }

std::uint16_t FakeReddit::port() const { return impl_->server->port(); }

}  // namespace marzipan::testing
