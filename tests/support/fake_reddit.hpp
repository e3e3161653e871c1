#pragma once
// Fake Reddit and fake redditbooru: one TLS server on 127.0.0.1 (port 0) with a CONNECT proxy in
// front of it. With environment() applied (in-process through ScopedEnv, or a child's environment)
// www.reddit.com, redditbooru.com and every *.redditbooru.com reach it under their real names,
// trusted through the test CA. It routes by the Host header and records every request, so the
// image tests and the end-to-end suite (next to the fake Discord) can check what the bot asked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace marzipan::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=UTF-8";
  bool gzip = false;                        // body sent gzip-encoded
  std::chrono::milliseconds stall_body{0};  // headers at once, the body this much later
  int redirects = 0;                        // this many 302 hops on the same host before the reply
  std::vector<std::pair<std::string, std::string>> headers{};  // sent besides Content-Type
};

// Error pages as the services send them: a small JSON document, or an HTML page.
FakeReply json_error_page(int status);
FakeReply html_error_page(int status);

// The page Reddit answers a blocked logged-out request with: 403, HTML.
FakeReply blocked_page();

struct RecordedRequest {
  std::string host;    // the Host header without a port
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method;
  std::string body;
  std::string header(std::string_view name) const;  // case-blind, empty when absent
};

class FakeReddit {
 public:
  FakeReddit();
  ~FakeReddit();
  FakeReddit(const FakeReddit&) = delete;
  FakeReddit& operator=(const FakeReddit&) = delete;

  // Answers GET `target` on `host` with `reply` from now on; anything unknown gets a JSON 404.
  void serve(std::string host, std::string target, FakeReply reply);
  // The replies one after the other, request by request, starting over after the last.
  void serve_in_turn(std::string host, std::string target, std::vector<FakeReply> replies);
  // The listing of the subreddit whose path segment (percent-encoded as sent) is `segment`.
  void serve_listing(std::string_view segment, FakeReply reply);
  void serve_sources(FakeReply reply);
  void serve_images(std::string_view source, FakeReply reply);

  // Reddit's API. The token endpoint (POST on www.reddit.com) hands a new bearer token, live for
  // `lifetime`, to the app `client_id`/`client_secret` asking with Basic authentication and
  // grant_type=client_credentials; anyone else gets 401. Before this call it refuses everyone.
  void accept_app(std::string client_id, std::string client_secret,
                  std::chrono::seconds lifetime = std::chrono::hours(1));
  void refuse_tokens(bool refuse);               // every token request gets 401 while set
  void expire_tokens();                          // the tokens handed out so far stop working
  void stall_tokens(std::chrono::milliseconds);  // token answers held back this long
  std::vector<std::string> tokens_issued() const;
  // GET of the OAuth listing of `segment`: `reply` with a live bearer token, else 401. Every OAuth
  // answer carries Reddit's rate-limit headers for a window of `budget` requests; with an empty
  // `reset_seconds`, none (a reply's own headers, such as Retry-After, go as they are).
  void serve_oauth_listing(std::string_view segment, FakeReply reply);
  void set_rate_limit(int budget, std::string reset_seconds);
  // Every logged-out listing on www.reddit.com answers with blocked_page() while set.
  void block_logged_out(bool block);
  // The Atom feed of the subreddit `segment`.
  void serve_feed(std::string_view segment, FakeReply reply);

  std::vector<RecordedRequest> requests() const;  // every request so far, redirect hops included
  std::size_t request_count() const;
  std::size_t requests_to(std::string_view host, std::string_view target) const;
  // Waits until at least `count` requests have arrived; false when `deadline` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;

  // Proxy and trust-store variables aiming HTTPS at this fake; an empty value means unset.
  std::map<std::string, std::string> environment() const;
  void aim(ScopedEnv& env) const;
  std::uint16_t port() const;  // of the TLS server itself

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The request targets the bot sends.
std::string listing_target(std::string_view segment);
std::string oauth_listing_target(std::string_view segment);
std::string feed_target(std::string_view segment);
// A listing recorded from the app's route (raw_json=1) as the logged-out route sends it: & < and >
// in every text written as entities, Reddit's legacy escaping.
std::string with_legacy_escaping(std::string_view listing);
inline constexpr std::string_view token_target = "/api/v1/access_token";
inline constexpr std::string_view oauth_host = "oauth.reddit.com";
inline constexpr std::string_view web_host = "www.reddit.com";
inline constexpr std::string_view sources_target = "/sources/";
inline constexpr std::string_view images_target = "/images/?limit=1000";

}  // namespace marzipan::testing
