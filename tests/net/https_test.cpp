// The HTTPS client against a local TLS server, reached through the CONNECT proxy under the real
// host names and trusted through the test CA, as the shipped binary is in production.
#include "net/https.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/connect_proxy.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"
#include "util/loop.hpp"

namespace marzipan::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ScopedEnv;
using testing::TlsServer;

// A port nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(
      context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The file name an OpenSSL certificate directory expects for the test CA: its subject hash.
std::string hashed_name() {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(testing::test_ca().ca_file.c_str(), "r"),
                                             &std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                            &X509_free);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
  return name;
}

// One server whose handler the test sets, the proxy in front of it, and the environment aiming
// every HTTPS request at the proxy with the test CA trusted.
class HttpsTest : public ::testing::Test {
 protected:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpsTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                             "ALL_PROXY", "SSL_CERT_DIR"})
      env_.unset(name);
    env_.set("HTTPS_PROXY", proxy_.url()).set("SSL_CERT_FILE", testing::test_ca().ca_file.string());
  }
  ~HttpsTest() override { release_.set_value(); }

  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Lets handlers that hold a request back until the test ends return.
  std::shared_future<void> released() const { return released_; }

  TlsServer server_{[this](const HttpRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    return handler ? handler(request) : HttpReply{.status = 404};
  }};
  ConnectProxy proxy_{server_.port()};
  ScopedEnv env_;

 private:
  std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(HttpsTest, GetReachesTheRealHostNameThroughTheProxy) {
  handle([](const HttpRequest&) {
    return HttpReply{.headers = {{"X-Listing-Kind", "Subreddit"}}, .body = R"({"data":{}})"};
  });
  const Response response = perform({.url = "https://www.reddit.com/r/aww/.json?show=all&limit=100",
                                      .headers = {{"User-Agent", "Marzipan"}}});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"data":{}})");
  EXPECT_EQ(response.header("x-listing-kind"), "Subreddit");
  EXPECT_EQ(response.header("X-LISTING-KIND"), "Subreddit");
  bool lower_cased = false;
  for (const Header& header : response.headers) lower_cased |= header.name == "x-listing-kind";
  EXPECT_TRUE(lower_cased);

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].host, "www.reddit.com");
  EXPECT_EQ(seen[0].target, "/r/aww/.json?show=all&limit=100");
  EXPECT_EQ(seen[0].header("user-agent"), "Marzipan");
  EXPECT_EQ(proxy_.targets(), std::vector<std::string>{"www.reddit.com:443"});
}

TEST_F(HttpsTest, AsksForGzipAndHandsBackTheDecodedBody) {
  const std::string listing(5000, 'x');
  handle([&](const HttpRequest&) { return HttpReply{.body = listing, .gzip = true}; });
  const Response response = perform({.url = "https://redditbooru.com/sources/"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, listing);
  const HttpRequest seen = requests().at(0);
  EXPECT_NE(seen.header("accept-encoding").find("gzip"), std::string::npos);
  // Nothing of the client's own, a User-Agent included, beyond what HTTP needs.
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept-Encoding"}));
  EXPECT_EQ(seen.host, "redditbooru.com");
}

TEST_F(HttpsTest, PostSendsItsBodyAndHeaders) {
  handle([](const HttpRequest& request) {
    return HttpReply{.status = 201,
                     .headers = {{"X-RateLimit-Remaining", "4"}},
                     .body = request.method + " " + request.body};
  });
  const Response response = perform({.method = "POST",
                                      .url = "https://discord.com/api/v6/channels/1/messages",
                                      .headers = {{"Authorization", "Bot secret"},
                                                  {"Content-Type", "application/json"}},
                                      .body = R"({"content":"hi"})",
                                      .timeout = 20s});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"(POST {"content":"hi"})");
  EXPECT_EQ(response.header("x-ratelimit-remaining"), "4");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bot secret");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

// "/hop/N" redirects to "/hop/N-1" until "/hop/0" answers, through every redirect status.
HttpReply hops(const HttpRequest& request) {
  const int left = std::stoi(request.target.substr(5));
  if (left == 0) return HttpReply{.headers = {{"X-Final", "yes"}}, .body = "arrived"};
  // Every other hop names the whole address, so both forms of Location are followed.
  const std::string next = "/hop/" + std::to_string(left - 1);
  static constexpr int statuses[] = {301, 302, 303, 307, 308};
  return HttpReply{.status = statuses[left % 5],
                   .headers = {{"Location", left % 2 ? next : "https://" + request.host + next},
                               {"X-Hop", std::to_string(left)}}};
}

TEST_F(HttpsTest, FollowsNineRedirectsWithTheCallersHeadersAndFailsTheTenth) {
  handle(hops);
  const Response nine = perform({.url = "https://www.reddit.com/hop/9",
                                 .headers = {{"User-Agent", "Marzipan"}}});
  ASSERT_TRUE(nine.ok()) << nine.error;
  EXPECT_EQ(nine.body, "arrived");
  EXPECT_EQ(nine.header("x-final"), "yes");
  EXPECT_FALSE(nine.header("x-hop")) << "headers of a redirect hop leaked into the response";
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 10u);
  for (const HttpRequest& request : seen) EXPECT_EQ(request.header("user-agent"), "Marzipan") << request.target;

  const Response ten = perform({.url = "https://www.reddit.com/hop/10"});
  EXPECT_EQ(ten.failure, Failure::no_response);
  EXPECT_FALSE(ten.error.empty());
}

TEST_F(HttpsTest, RedirectLimitZeroHandsBackTheRedirectItself) {
  handle(hops);
  const Response response = perform({.url = "https://www.reddit.com/hop/1", .max_redirects = 0});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("location"), "/hop/0");
}

TEST_F(HttpsTest, RedirectsNeverLeaveHttps) {
  handle([](const HttpRequest&) {
    return HttpReply{.status = 302, .headers = {{"Location", "http://www.reddit.com/plain"}}};
  });
  const Response response = perform({.url = "https://www.reddit.com/r/aww/"});
  EXPECT_EQ(response.failure, Failure::no_response);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HttpsTest, TimeLimitWhileReadingTheBodyIsAReadingFailure) {
  handle([](const HttpRequest& request) {
    return HttpReply{.body = "held back", .stall_body = request.target == "/r/slow/" ? 10s : 0s};
  });
  // A connection made beforehand keeps handshakes on a loaded machine out of the time limit.
  ASSERT_TRUE(perform({.url = "https://www.reddit.com/r/warm/"}).ok());
  const auto start = std::chrono::steady_clock::now();
  const Response response = perform({.url = "https://www.reddit.com/r/slow/", .timeout = 1s});
  EXPECT_EQ(response.failure, Failure::reading_body);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the time limit did not end the wait";
}

TEST_F(HttpsTest, TimeLimitBeforeTheHeadersIsNoResponse) {
  const auto released = this->released();
  handle([released](const HttpRequest&) {
    released.wait_for(10s);
    return HttpReply{};
  });
  const Response response = perform({.url = "https://www.reddit.com/r/slow/", .timeout = 300ms});
  EXPECT_EQ(response.failure, Failure::no_response);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
}

TEST_F(HttpsTest, UnreachableOrUntrustedServersGiveNoResponse) {
  const std::uint16_t nothing = closed_port();
  ConnectProxy dead_end(nothing);  // a proxy whose tunnels lead to a closed port
  enum class Route { direct, proxy, dead_end_proxy };
  struct Case {
    const char* what;
    std::string url;
    Route route;
    bool trust_test_ca;
  };
  const Case cases[] = {
      {"refused connection", "https://127.0.0.1:" + std::to_string(nothing) + "/", Route::direct, true},
      {"proxy cannot reach the host", "https://www.reddit.com/r/aww/", Route::dead_end_proxy, true},
      {"server not trusted", "https://www.reddit.com/r/aww/", Route::proxy, false},
      {"certificate names another host", "https://example.com/", Route::proxy, true},
      {"not https", "http://www.reddit.com/r/aww/", Route::proxy, true},
  };
  handle([](const HttpRequest&) { return HttpReply{.body = "should not arrive"}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv local;
    if (c.route == Route::direct) local.unset("HTTPS_PROXY");
    if (c.route == Route::dead_end_proxy) local.set("HTTPS_PROXY", dead_end.url());
    if (!c.trust_test_ca) local.unset("SSL_CERT_FILE");
    const Response response = perform({.url = c.url});
    EXPECT_EQ(response.failure, Failure::no_response);
    EXPECT_FALSE(response.error.empty());
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpsTest, NoProxyExemptsHostsFromTheProxy) {
  handle([](const HttpRequest&) { return HttpReply{.body = "direct"}; });
  ScopedEnv local;
  local.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()))
      .set("NO_PROXY", "example.com, 127.0.0.1");
  const Response response = perform({.url = server_.base_url() + "/"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "direct");
  EXPECT_TRUE(proxy_.targets().empty());
}

TEST_F(HttpsTest, RequestsFromSeveralThreadsReuseOneConnection) {
  handle([](const HttpRequest& request) { return HttpReply{.body = request.target}; });
  for (int round = 0; round < 3; ++round) {
    std::thread([round] {
      const std::string target = "/images/?limit=" + std::to_string(round);
      const Response response = perform({.url = "https://awwnime.redditbooru.com" + target});
      EXPECT_EQ(response.body, target) << response.error;
    }).join();
  }
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(HttpsTest, TrustsTheCertificateDirectoryToo) {
  // A directory store looks certificates up by subject hash: link the CA under that name.
  ScopedEnv local;
  local.unset("SSL_CERT_FILE");
  testing::TemporaryDirectory directory;
  std::filesystem::copy_file(testing::test_ca().ca_file, directory.path() / hashed_name());
  local.set("SSL_CERT_DIR", directory.path().string());
  handle([](const HttpRequest&) { return HttpReply{.body = "trusted"}; });
  const Response response = perform({.url = "https://discord.com/api/v6/gateway"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "trusted");
}

// Runs every request as its own coroutine on the loop, all at once, and hands back the answers
// in order.
std::vector<Response> fetch_all(std::vector<Request> requests) {
  struct Shared {
    std::vector<Response> responses;
    std::size_t left;
    std::promise<void> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->responses.resize(requests.size());
  shared->left = requests.size();
  auto finished = shared->done.get_future();
  boost::asio::post(loop::executor(), [shared, requests = std::move(requests)]() mutable {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      boost::asio::co_spawn(
          loop::executor(),
          [shared, i, request = std::move(requests[i])]() -> loop::Task<void> {
            shared->responses[i] = co_await fetch(request);
            if (--shared->left == 0) shared->done.set_value();
          },
          boost::asio::detached);
    }
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the requests did not all end";
    return {};
  }
  return shared->responses;
}

TEST_F(HttpsTest, ManyConcurrentFetchesOnTheLoopAreEachAnsweredCorrectly) {
  handle([](const HttpRequest& request) { return HttpReply{.body = request.target}; });
  std::vector<Request> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(
        {.url = "https://www.reddit.com/r/n" + std::to_string(i) + "/", .timeout = 30s});
  const std::vector<Response> responses = fetch_all(batch);
  ASSERT_EQ(responses.size(), batch.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    ASSERT_TRUE(responses[i].ok()) << i << ": " << responses[i].error;
    EXPECT_EQ(responses[i].body, "/r/n" + std::to_string(i) + "/");
  }
  EXPECT_EQ(requests().size(), 50u);
}

TEST_F(HttpsTest, AnIdleConnectionTheServerClosedIsReplacedTransparently) {
  handle([](const HttpRequest& request) {
    return HttpReply{.body = request.target, .close_after = request.target == "/first"};
  });
  ASSERT_TRUE(perform({.url = "https://discord.com/first"}).ok());
  const Response second = perform({.method = "POST",
                                   .url = "https://discord.com/second",
                                   .body = "again"});
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.body, "/second");
  EXPECT_EQ(server_.connection_count(), 2u);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].body, "again");
}

TEST_F(HttpsTest, BodyOverTheLimitIsAReadingFailure) {
  const std::string big(4000, 'x');
  handle([&](const HttpRequest& request) {
    return HttpReply{.body = big, .gzip = request.target == "/gzip"};
  });
  // The compressed body fits; only its inflated size is over.
  for (const char* target : {"/plain", "/gzip"}) {
    SCOPED_TRACE(target);
    const Response response =
        perform({.url = std::string("https://www.reddit.com") + target, .body_limit = 1000});
    EXPECT_EQ(response.failure, Failure::reading_body);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.error.find("1000"), std::string::npos) << response.error;
  }
  const Response fits = perform({.url = "https://www.reddit.com/gzip", .body_limit = 4000});
  ASSERT_TRUE(fits.ok()) << fits.error;
  EXPECT_EQ(fits.body, big);
}

TEST_F(HttpsTest, DamagedGzipIsAReadingFailure) {
  handle([](const HttpRequest&) {
    return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip at all"};
  });
  const Response response = perform({.url = "https://redditbooru.com/sources/"});
  EXPECT_EQ(response.failure, Failure::reading_body);
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.error.empty());
}

TEST_F(HttpsTest, TheTimeLimitSpansEveryRedirectHop) {
  // Each hop alone is well inside the limit; all of them together are not.
  handle([](const HttpRequest& request) {
    if (request.target == "/warm") return HttpReply{};
    HttpReply reply = hops(request);
    reply.body = "moved";
    reply.stall_body = 300ms;
    return reply;
  });
  ASSERT_TRUE(perform({.url = "https://www.reddit.com/warm"}).ok());
  const Response response = perform({.url = "https://www.reddit.com/hop/9", .timeout = 1s});
  EXPECT_EQ(response.failure, Failure::no_response);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
  EXPECT_LT(requests().size(), 10u);
}

TEST_F(HttpsTest, RedirectsChangeTheMethodAsBrowsersDo) {
  struct Case {
    const char* what;
    const char* method;
    int status;
    const char* method_after;
    const char* body_after;
  };
  const Case cases[] = {
      {"303 after POST", "POST", 303, "GET", ""},
      {"303 after PUT", "PUT", 303, "GET", ""},
      {"302 after POST", "POST", 302, "GET", ""},
      {"301 after POST", "POST", 301, "GET", ""},
      {"302 after PUT", "PUT", 302, "PUT", "payload"},
      {"307 after POST", "POST", 307, "POST", "payload"},
      {"308 after PATCH", "PATCH", 308, "PATCH", "payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handle([&](const HttpRequest& request) {
      if (request.target == "/api/moved")
        return HttpReply{.body = request.method + " " + request.body};
      return HttpReply{.status = c.status, .headers = {{"Location", "moved"}}};  // relative
    });
    const Response response = perform({.method = c.method,
                                       .url = "https://discord.com/api/start",
                                       .headers = {{"Authorization", "Bot secret"}},
                                       .body = "payload"});
    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.body, std::string(c.method_after) + " " + c.body_after);
    const HttpRequest last = requests().back();
    EXPECT_EQ(last.target, "/api/moved");
    EXPECT_EQ(last.header("authorization"), "Bot secret");
  }
}

TEST_F(HttpsTest, ARedirectToAnotherHostUsesThatHostsConnection) {
  handle([](const HttpRequest& request) {
    if (request.host == "www.reddit.com")
      return HttpReply{.status = 301, .headers = {{"Location", "https://redditbooru.com/there"}}};
    return HttpReply{.body = request.host + request.target};
  });
  ASSERT_TRUE(perform({.url = "https://redditbooru.com/warm"}).ok());
  const Response response = perform({.url = "https://www.reddit.com/here"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "redditbooru.com/there");
  EXPECT_EQ(proxy_.targets(),
            (std::vector<std::string>{"redditbooru.com:443", "www.reddit.com:443"}));
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(HttpsTest, MalformedAddressesFailBeforeAnyConnection) {
  const char* const addresses[] = {
      "", "www.reddit.com/r/aww/", "ftp://www.reddit.com/", "https://", "https:///path",
      "https://user@www.reddit.com/", "https://www.reddit.com:0/", "https://www.reddit.com:65536/",
      "https://www.reddit.com:44x/", "https://[::1/", "https://[not-v6]/", "https://ho st/",
      "https://www.reddit.com/a\r\nX-Injected: 1",
  };
  for (const char* address : addresses) {
    const Response response = perform({.url = address});
    EXPECT_EQ(response.failure, Failure::no_response) << address;
    EXPECT_FALSE(response.error.empty()) << address;
  }
  const Response bad_header =
      perform({.url = "https://www.reddit.com/", .headers = {{"X-Evil", "a\r\nX-Injected: 1"}}});
  EXPECT_EQ(bad_header.failure, Failure::no_response);
  EXPECT_TRUE(proxy_.targets().empty());
}

TEST_F(HttpsTest, AddressesKeepTheirPortQueryAndIpv6Literal) {
  handle([](const HttpRequest& request) {
    return HttpReply{.body = request.host + request.target};
  });
  const Response response = perform({.url = "HTTPS://WWW.Reddit.com:443/r/a%20b?x=1#fragment"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "www.reddit.com/r/a%20b?x=1");
  const Response bare = perform({.url = "https://discord.com:8443?q"});
  ASSERT_TRUE(bare.ok()) << bare.error;
  EXPECT_EQ(bare.body, "discord.com:8443/?q");
  // The test certificate names no IPv6 address: the tunnel is asked for, the handshake refused.
  const Response literal = perform({.url = "https://[::1]/"});
  EXPECT_EQ(literal.failure, Failure::no_response);
  EXPECT_EQ(proxy_.targets(), (std::vector<std::string>{"www.reddit.com:443", "discord.com:8443",
                                                        "[::1]:443"}));
}

TEST(EncodePathSegment, KeepsEverythingInOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"aww", "aww"},
      {"Cute_Cats-2.0~", "Cute_Cats-2.0~"},
      {"a/b", "a%2Fb"},
      {"what?x=1", "what%3Fx%3D1"},
      {"c#", "c%23"},
      {"100%", "100%25"},
      {"two words", "two%20words"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
      {"a.b", "a.b"},
      {"...x", "...x"},
      {"+&=,;:@!$'()*", "%2B%26%3D%2C%3B%3A%40%21%24%27%28%29%2A"},
      {std::string("nul\0byte", 8), "nul%00byte"},
  };
  for (const auto& [segment, encoded] : cases) EXPECT_EQ(encode_path_segment(segment), encoded) << segment;
}

}  // namespace
}  // namespace marzipan::net
