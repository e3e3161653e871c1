// The HTTPS client against a local TLS server, reached through the CONNECT proxy under the real
// host names and trusted through the test CA, as the shipped binary is in production.
#include "net/https.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/defaults.hpp"
#include "support/connect_proxy.hpp"
#include "support/listener.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"
#include "support/test_loop.hpp"
#include "support/tls_server.hpp"
#include "util/loop.hpp"

namespace marzipan::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;

// One exchange, run to its end on the test loop.
Response perform(Request request) { return testing::run(fetch(std::move(request))); }
using testing::HttpReply;
using testing::HttpRequest;
using testing::ScopedEnv;
using testing::TlsServer;

// A port nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The file name an OpenSSL certificate directory expects for the test CA: its subject hash.
std::string hashed_name() {
  // Both C handles sit in unique_ptrs with their own release functions, so they are freed on
  // return. PEM_read_X509 allocates a certificate that the caller owns, which is why it needs
  // X509_free.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(testing::test_ca().ca_file.c_str(), "r"),
                                             &std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                            &X509_free);
  // The name takes eight hex digits, ".0" and the terminator, 11 of the 16 bytes. The hash is
  // padded with leading zeros because OpenSSL looks for exactly eight digits; the 0 marks the
  // first certificate with that hash.
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
  return name;
}

// One server whose handler the test sets, the proxy in front of it, and the environment aiming
// every HTTPS request at the proxy with the test CA trusted.
class HttpsTest : public ::testing::Test {
 protected:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Members are initialized before this body runs, so the proxy already has its port when its
  // address goes into the environment. Proxy and certificate settings inherited from the machine
  // are cleared first, in both spellings, so that they cannot steer a test.
  HttpsTest() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",
                             "ALL_PROXY", "SSL_CERT_DIR"})
      env_.unset(name);
    env_.set("HTTPS_PROXY", proxy_.url()).set("SSL_CERT_FILE", testing::test_ca().ca_file.string());
  }
  // This body runs before the members are destroyed, so a handler still waiting on released() is
  // let go before the server is torn down.
  ~HttpsTest() override { release_.set_value(); }

  // Takes the same lock as the server's callback, so a test may swap handlers between requests, as
  // the tests that loop over cases do. Until one is set, requests are answered with 404.
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // recording. The list grows for the whole test, so loops over cases look at back().
  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Lets handlers that hold a request back until the test ends return.
  std::shared_future<void> released() const { return released_; }

  // The request is recorded before it is answered, so even one whose handler stalls is counted.
  // The handler is copied under the lock and called outside it: a handler may block for seconds,
  // and requests() and other callbacks must not wait for it.
  TlsServer server_{[this](const HttpRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    return handler ? handler(request) : HttpReply{.status = 404};
  }};
  // Has to follow server_, since members are initialized in declaration order and this one needs
  // the port the server listens on.
  ConnectProxy proxy_{server_.port()};
  ScopedEnv env_;

 private:
  std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::promise<void> release_;
  // Has to follow release_, whose future it takes. A shared future can be copied into handlers and
  // waited on more than once, which a plain one cannot.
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
  // The server compresses this body, so getting the 5000 characters back shows that it was
  // inflated before it was handed over.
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
  // Compares the complete list, order and spelling included, so a header newly added by the client
  // fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept-Encoding"}));
  EXPECT_EQ(seen.host, "redditbooru.com");
}

TEST_F(HttpsTest, PostSendsItsBodyAndHeaders) {
  handle([](const HttpRequest& request) {
    return HttpReply{.status = 201,
                     .headers = {{"X-RateLimit-Remaining", "4"}},
                     .body = request.method + " " + request.body};
  });
  const Response response =
      perform({.method = "POST",
               .url = "https://discord.com/api/v6/channels/1/messages",
               .headers = {{"Authorization", "Bot secret"}, {"Content-Type", "application/json"}},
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
  // Drops the five characters of "/hop/" and reads the rest as a number, so "/hop/9" gives 9.
  // std::stoi throws on a target without digits there, so callers must use only this form of path.
  const int left = std::stoi(request.target.substr(5));
  if (left == 0) return HttpReply{.headers = {{"X-Final", "yes"}}, .body = "arrived"};
  // Every other hop names the whole address, so both forms of Location are followed.
  const std::string next = "/hop/" + std::to_string(left - 1);
  static constexpr int statuses[] = {301, 302, 303, 307, 308};
  // For 9, the index 9 % 5 = 4 picks 308 and the odd number a bare path, "/hop/8". For 8, index 3
  // picks 307 and the even number the full address with the host just asked. Any five hops in a
  // row go through all five statuses.
  return HttpReply{.status = statuses[left % 5],
                   .headers = {{"Location", left % 2 ? next : "https://" + request.host + next},
                               {"X-Hop", std::to_string(left)}}};
}

TEST_F(HttpsTest, FollowsNineRedirectsWithTheCallersHeadersAndFailsTheTenth) {
  handle(hops);
  const Response nine =
      perform({.url = "https://www.reddit.com/hop/9", .headers = {{"User-Agent", "Marzipan"}}});
  ASSERT_TRUE(nine.ok()) << nine.error;
  EXPECT_EQ(nine.body, "arrived");
  EXPECT_EQ(nine.header("x-final"), "yes");
  EXPECT_FALSE(nine.header("x-hop")) << "headers of a redirect hop leaked into the response";
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 10u);
  for (const HttpRequest& request : seen)
    EXPECT_EQ(request.header("user-agent"), "Marzipan") << request.target;

  const Response ten = perform({.url = "https://www.reddit.com/hop/10"});
  EXPECT_EQ(ten.failure, Failure::no_response);
  EXPECT_FALSE(ten.error.empty());
}

TEST_F(HttpsTest, RedirectLimitZeroHandsBackTheRedirectItself) {
  handle(hops);
  // Hop 1 answers 302 (1 % 5 = 1) with the bare path "/hop/0". With no redirects allowed this
  // counts as a proper answer, not as a limit exceeded, so the caller can read Location itself.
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
  // Only the first request arrives: the redirect to plain http ends the exchange and is not
  // followed.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(HttpsTest, TimeLimitWhileReadingTheBodyIsAReadingFailure) {
  // Only "/r/slow/" is held back, so the warm-up request to the same host is answered at once by
  // the same handler.
  handle([](const HttpRequest& request) {
    return HttpReply{.body = "held back", .stall_body = request.target == "/r/slow/" ? 10s : 0s};
  });
  // A connection made beforehand keeps handshakes on a loaded machine out of the time limit.
  ASSERT_TRUE(perform({.url = "https://www.reddit.com/r/warm/"}).ok());
  const auto start = std::chrono::steady_clock::now();
  const Response response = perform({.url = "https://www.reddit.com/r/slow/", .timeout = 1s});
  // The headers arrived before the limit struck, so the status is known and the failure is about
  // the body. In the next test nothing arrives, and the same kind of timeout is reported as
  // no_response.
  EXPECT_EQ(response.failure, Failure::reading_body);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
  // The server holds the body for 10 s and the limit is 1 s. Ending before 10 s shows that the
  // client gave up by itself and did not merely wait for the stall to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the time limit did not end the wait";
}

TEST_F(HttpsTest, TimeLimitBeforeTheHeadersIsNoResponse) {
  // The handler captures its own copy of the shared future and does not reach into the fixture.
  // Its wait ends when the fixture is destroyed or after 10 s, so it cannot block for good.
  const auto released = this->released();
  handle([released](const HttpRequest&) {
    released.wait_for(10s);
    return HttpReply{};
  });
  const Response response = perform({.url = "https://www.reddit.com/r/slow/", .timeout = 300ms});
  EXPECT_EQ(response.failure, Failure::no_response);
  EXPECT_NE(response.error.find("timed out"), std::string::npos) << response.error;
}

struct StalledEnd {
  const char* name;
  bool by_caller;  // else by the request's time limit
};

void PrintTo(const StalledEnd& c, std::ostream* out) { *out << c.name; }

class StalledAnswers : public HttpsTest, public ::testing::WithParamInterface<StalledEnd> {};

// A request whose answer never comes ends when its time limit passes or when its caller cancels
// it, long before the server would answer; the stream it was on is never used again.
TEST_P(StalledAnswers, EndTheExchangeAndTheirStreamIsNotReused) {
  const bool by_caller = GetParam().by_caller;
  const auto released = this->released();
  handle([released](const HttpRequest& request) {
    if (request.target == "/r/slow/") released.wait_for(10s);
    return HttpReply{.body = request.target};
  });
  boost::asio::cancellation_signal cancel;
  const auto start = std::chrono::steady_clock::now();
  auto pending = boost::asio::co_spawn(
      testing::test_loop(),
      fetch({.url = "https://www.reddit.com/r/slow/", .timeout = by_caller ? 30s : 300ms}),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  if (by_caller) {
    for (int i = 0; i < 1000 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests().size(), 1u) << "the request never reached the server";
    boost::asio::post(testing::test_loop(),
                      [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  }
  ASSERT_EQ(pending.wait_for(9s), std::future_status::ready) << "the request did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  const Response stalled = pending.get();
  EXPECT_EQ(stalled.failure, Failure::no_response);
  EXPECT_NE(stalled.error.find("timed out"), std::string::npos) << stalled.error;

  const Response next = perform({.url = "https://www.reddit.com/r/next/"});
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(next.body, "/r/next/");
  EXPECT_EQ(server_.connection_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledAnswers,
                         ::testing::Values(StalledEnd{"ByTheTimeLimit", false},
                                           StalledEnd{"ByTheCaller", true}),
                         [](const auto& named) { return std::string(named.param.name); });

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
      {"refused connection", "https://127.0.0.1:" + std::to_string(nothing) + "/", Route::direct,
       true},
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

// Peers that accept the connection and never say a word: the time limit ends the step they
// stalled, which the error names.
TEST_F(HttpsTest, SilentPeersTimeOutAtTheStepTheyStall) {
  testing::Listener silent([](boost::asio::io_context&, boost::asio::ip::tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code error;
    while (!error) socket.read_some(boost::asio::buffer(&byte, 1), error);  // until the client goes
  });
  ConnectProxy to_silence(silent.port());
  struct Case {
    const char* what;
    std::string proxy;
    const char* error;
  };
  const Case cases[] = {
      {"proxy that never answers the tunnel", "http://127.0.0.1:" + std::to_string(silent.port()),
       "proxy tunnel answer failed: timed out"},
      {"server that never answers the handshake", to_silence.url(),
       "TLS handshake with www.reddit.com failed: timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv local;
    local.set("HTTPS_PROXY", c.proxy);
    const auto start = std::chrono::steady_clock::now();
    const Response response = perform({.url = "https://www.reddit.com/r/aww/", .timeout = 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    EXPECT_EQ(response.failure, Failure::no_response);
    EXPECT_NE(response.error.find(c.error), std::string::npos) << response.error;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpsTest, NoProxyExemptsHostsFromTheProxy) {
  handle([](const HttpRequest&) { return HttpReply{.body = "direct"}; });
  ScopedEnv local;
  // The proxy named here is a closed port, so a request sent through it would fail. The matching
  // entry stands second and after a blank, so the list has to be split at the comma and the blank
  // ignored.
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
    // Each thread is joined before the next one starts, so the requests follow one another and the
    // connection is idle again each time. A single connection for three requests shows that it is
    // shared between calling threads.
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
  // The fixture's certificate file has to go, or the request would succeed without the directory
  // being looked at.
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
  boost::asio::post(testing::test_executor(), [shared, requests = std::move(requests)]() mutable {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      boost::asio::co_spawn(
          testing::test_executor(),
          [shared, i, request = std::move(requests[i])]() -> util::loop::Task<void> {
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
  // Each answer repeats the path that was asked for, so an answer delivered to the wrong one of
  // the 50 coroutines shows up as a wrong body.
  handle([](const HttpRequest& request) { return HttpReply{.body = request.target}; });
  std::vector<Request> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(
        {.url = "https://www.reddit.com/r/n" + std::to_string(i) + "/", .timeout = 30s});
  // The batch is passed by value, so it still has its size for the comparison below although
  // fetch_all moves the requests out of its own copy.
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
  ASSERT_TRUE(server_.wait_for_open_connections(0, 10s)) << "the server kept the connection";
  const Response second =
      perform({.method = "POST", .url = "https://discord.com/second", .body = "again"});
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.body, "/second");
  EXPECT_EQ(server_.connection_count(), 2u);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].body, "again");
}

// `replay_safe` is what the caller sets on the request, and `replayed` is what the test expects
// from that together with the method.
struct ReplayCase {
  const char* name;
  const char* method;
  bool replay_safe;
  bool replayed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class Replays : public HttpsTest, public ::testing::WithParamInterface<ReplayCase> {};

// A kept-alive connection that takes the request and ends without a byte of answer: the server
// may have acted on it, so only a request that may be repeated goes out again.
TEST_P(Replays, OnlyWhatIsSafeToRepeatIsSentAgain) {
  const ReplayCase& c = GetParam();
  // Atomic because the handler counts on the server's side while the test reads the value here.
  std::atomic<int> arrivals{0};
  handle([&](const HttpRequest& request) {
    if (request.target != "/act") return HttpReply{};
    // Only the first arrival of "/act" is dropped. A second one is answered, so a request that is
    // repeated succeeds with a count of 2, and one that is not stays at 1.
    const bool first = ++arrivals == 1;
    return HttpReply{.body = "acted", .drop_unanswered = first};
  });
  ASSERT_TRUE(perform({.url = "https://discord.com/warm"}).ok());  // the kept-alive connection
  Request request{.method = c.method, .url = "https://discord.com/act", .body = "{}"};
  // For POST and PATCH this flag decides whether the request goes out again; GET, PUT and DELETE
  // are repeated without it.
  request.replay_safe = c.replay_safe;
  const Response response = perform(request);
  if (c.replayed) {
    ASSERT_TRUE(response.ok()) << response.error;
    EXPECT_EQ(response.body, "acted");
    EXPECT_EQ(arrivals.load(), 2);
  } else {
    EXPECT_EQ(response.failure, Failure::no_response);
    EXPECT_NE(response.error.find("not sent again"), std::string::npos) << response.error;
    EXPECT_EQ(arrivals.load(), 1) << "a request the server may have acted on went out twice";
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Replays,
                         ::testing::Values(ReplayCase{"Get", "GET", false, true},
                                           ReplayCase{"Put", "PUT", false, true},
                                           ReplayCase{"Delete", "DELETE", false, true},
                                           ReplayCase{"Post", "POST", false, false},
                                           ReplayCase{"Patch", "PATCH", false, false},
                                           ReplayCase{"PostMarkedSafe", "POST", true, true}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST_F(HttpsTest, ConnectionsToOneHostStayWithinTheLimitAndTheRestWaitTheirTurn) {
  testing::run([]() -> util::loop::Task<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    limit_connections_per_host(executor, net::defaults::connections_per_host_limit);
  }());
  handle([](const HttpRequest& request) { return HttpReply{.body = request.target}; });
  std::vector<Request> batch;
  for (int i = 0; i < 200; ++i)
    batch.push_back({.url = "https://discord.com/api/v6/n" + std::to_string(i), .timeout = 50s});
  const std::vector<Response> responses = fetch_all(batch);
  ASSERT_EQ(responses.size(), batch.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    ASSERT_TRUE(responses[i].ok()) << i << ": " << responses[i].error;
    EXPECT_EQ(responses[i].body, "/api/v6/n" + std::to_string(i));
  }
  EXPECT_EQ(requests().size(), 200u);
  EXPECT_LE(server_.peak_open_connections(), net::defaults::connections_per_host_limit);
}

TEST_F(HttpsTest, ARedirectToAnotherOriginLeavesTheCredentialsBehind) {
  struct Case {
    const char* what;
    const char* location;
    bool credentials_kept;
  };
  // An origin is scheme, host and port together, so the same host on port 8443 is already a
  // different one. Naming the same origin in full must not count as leaving it.
  const Case cases[] = {
      {"same host", "/there", true},
      {"same host, named in full", "https://discord.com/there", true},
      {"another host", "https://redditbooru.com/there", false},
      {"another port", "https://discord.com:8443/there", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One handler plays every host, since the proxy leads all tunnels to the same server. It
    // refers to the current case by reference and is replaced in the next round.
    handle([&](const HttpRequest& request) {
      if (request.target == "/there") return HttpReply{.body = "there"};
      return HttpReply{.status = 302, .headers = {{"Location", c.location}}};
    });
    const Response response = perform({.url = "https://discord.com/here",
                                       .headers = {{"Authorization", "Bot secret"},
                                                   {"Proxy-Authorization", "Basic c2VjcmV0"},
                                                   {"Cookie", "session=secret"},
                                                   {"User-Agent", "Marzipan"}}});
    ASSERT_TRUE(response.ok()) << response.error;
    const HttpRequest last = requests().back();
    EXPECT_EQ(last.target, "/there");
    EXPECT_EQ(last.header("user-agent"), "Marzipan");
    for (const char* name : {"authorization", "proxy-authorization", "cookie"})
      EXPECT_EQ(last.header(name).empty(), !c.credentials_kept) << name;
  }
}

TEST_F(HttpsTest, NoProxyFailureShowsTheProxyPassword) {
  const std::string secret = "hunter2secret";
  const std::string credentials = "bot:" + secret + "@";
  const std::uint16_t nothing = closed_port();
  ConnectProxy refusing(server_.port());
  ConnectProxy dead_end(nothing);
  // Accepts the connection and never answers the CONNECT.
  testing::Listener silent([](boost::asio::io_context&, boost::asio::ip::tcp::socket&) {});
  struct Case {
    const char* what;
    std::string proxy;
    int refusal;
  };
  // Builds the address of a proxy on this machine with the credentials in it, for the cases that
  // get as far as a connection.
  const auto local = [&](std::uint16_t port) {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port);
  };
  // The first four addresses cannot be used at all: a scheme that is not supported, a port above
  // 65535, a bad host name and a port that is no number. The others fail in the connection or in
  // the CONNECT exchange, where the credentials are already in use.
  const Case cases[] = {
      {"unsupported scheme", "socks5://" + credentials + "127.0.0.1:1080", 0},
      {"bad port", "http://" + credentials + "127.0.0.1:99999", 0},
      {"bad host", "http://" + credentials + "bad%host:3128", 0},
      {"without a scheme, bad port", credentials + "127.0.0.1:port", 0},
      {"refused connection", local(nothing), 0},
      {"proxy asks for other credentials", local(refusing.port()), 407},
      {"proxy forbids the tunnel", local(refusing.port()), 403},
      {"proxy cannot reach the host", local(dead_end.port()), 0},
      {"proxy never answers", local(silent.port()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set in each round, also to 0, so that the 407 or 403 of one case does not linger in the
    // proxy.
    refusing.refuse_with(c.refusal);
    ScopedEnv proxied;
    proxied.set("HTTPS_PROXY", c.proxy);
    // The proxy that never answers ends only through this time limit, so it also sets how long
    // that case takes.
    const Response response = perform({.url = "https://discord.com/api/v6/gateway", .timeout = 2s});
    EXPECT_EQ(response.failure, Failure::no_response);
    EXPECT_FALSE(response.error.empty());
    EXPECT_EQ(response.error.find(secret), std::string::npos) << response.error;
    EXPECT_EQ(response.error.find("aHVudGVyMnNlY3JldA"), std::string::npos) << response.error;
  }
  silent.stop();
}

TEST_F(HttpsTest, LargeGzipBodiesAreInflatedAsSmallOnesAre) {
  // 100 KB that barely compress, so the gzip body itself is past 64 KB, then 400 KB of zeros.
  std::string body(500 * 1024, '\0');
  // A fixed seed makes the bytes the same in every run. The unsigned arithmetic wraps at 32 bits
  // by definition, and the top byte is taken because the low bits of such a generator repeat
  // quickly.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < 100 * 1024; ++i) {
    state = state * 1103515245u + 12345u;
    body[i] = static_cast<char>(state >> 24);
  }
  handle([&](const HttpRequest&) { return HttpReply{.body = body, .gzip = true}; });
  // The limit equals the inflated size, so a body that fills it exactly has to be accepted.
  const Response fits = perform({.url = "https://www.reddit.com/large", .body_limit = body.size()});
  ASSERT_TRUE(fits.ok()) << fits.error;
  // Compared as a plain condition so that a mismatch does not print two bodies of half a megabyte.
  EXPECT_TRUE(fits.body == body) << "the inflated body differs";
  // The compressed body fits the limit; only its inflated size is over.
  const Response over = perform({.url = "https://www.reddit.com/large", .body_limit = 200 * 1024});
  // The inflated size is 512,000 bytes against a limit of 204,800, and the compressed one only a
  // little over 100 KB. The error therefore has to come from the inflating step, and no partial
  // body may be handed back.
  EXPECT_EQ(over.failure, Failure::reading_body);
  EXPECT_NE(over.error.find("gzip"), std::string::npos) << over.error;
  EXPECT_TRUE(over.body.empty());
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
    // The message has to name the limit that was passed, for the plain body and the compressed one
    // alike.
    EXPECT_NE(response.error.find("1000"), std::string::npos) << response.error;
  }
  const Response fits = perform({.url = "https://www.reddit.com/gzip", .body_limit = 4000});
  ASSERT_TRUE(fits.ok()) << fits.error;
  EXPECT_EQ(fits.body, big);
}

// `count` runs of `run` zero bytes as one gzip member. Each run is compressed after a full
// flush, so every run after the first compresses to the same bytes: a gigabyte takes a moment.
std::string gzip_of_zeros(std::size_t run, std::size_t count) {
  // `count` has to be at least 1, because the first run is written in any case while the checksum
  // and the length in the trailer are worked out from `run` and `count`.
  z_stream z{};
  // The negative window size asks zlib for bare deflate data with no wrapper, since the gzip
  // header and trailer are written by hand here.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  const std::string zeros(run, '\0');
  const auto compress_run = [&] {
    std::string out;
    char buffer[1u << 16];
    // The cast only satisfies zlib's pointer type; deflate reads its input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    // A completely filled buffer may mean that more output is pending, so deflate is called again
    // with the same flush until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      // A full flush ends on a byte boundary and forgets the earlier data. That is what allows a
      // compressed run to be repeated by copying its bytes.
      deflate(&z, Z_FULL_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  // The length is given explicitly because the header contains zero bytes, at the first of which
  // the string would otherwise end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // gzip header: deflate, no name, Unix
  out += compress_run();
  const std::string next = count > 1 ? compress_run() : "";
  for (std::size_t i = 1; i < count; ++i) out += next;
  // zlib is never asked to finish the stream, so the end of the deflate data is added by hand
  // below, after the last copied run.
  deflateEnd(&z);
  out.append("\x03\x00", 2);  // an empty final block
  const uLong run_crc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(run));
  // The checksum has to cover all the inflated bytes. crc32_combine works it out from the
  // checksums of the two parts and the length of the second, so the repeated runs are never gone
  // through again.
  uLong crc = run_crc;
  for (std::size_t i = 1; i < count; ++i)
    crc = crc32_combine(crc, run_crc, static_cast<z_off_t>(run));
  // gzip stores the inflated length modulo 2^32. The largest use here, 2^20 * 1024 = 2^30, still
  // fits.
  const auto size = static_cast<std::uint32_t>(run * count);
  // The trailer is the checksum and then the length, each with its lowest byte first: a length of
  // 64 becomes 40 00 00 00 in hex.
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size})
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((word >> shift) & 0xFF);
  return out;
}

long peak_resident_kilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in kilobytes and is the highest value so far, which never falls. Only its
  // growth between two calls says anything about the work in between.
  return usage.ru_maxrss;
}

TEST_F(HttpsTest, AGzipBombStopsAtTheLimit) {
  const std::string bomb = gzip_of_zeros(1u << 20, 1024);  // about 1 MB, a gigabyte inflated
  // The body is already compressed, so the header is set by hand and the server's own gzip option
  // is left off.
  handle([&](const HttpRequest&) {
    return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = bomb};
  });
  // Taken after the bomb has been built, so that the memory used for building it does not count
  // towards the growth.
  const long peak_before = peak_resident_kilobytes();
  const Response response =
      perform({.url = "https://www.reddit.com/bomb", .body_limit = std::size_t{8} << 20});
  EXPECT_EQ(response.failure, Failure::reading_body);
  EXPECT_NE(response.error.find("too large"), std::string::npos) << response.error;
  EXPECT_TRUE(response.body.empty());
  // The inflated bytes never grew far past the limit: nowhere near the gigabyte.
  EXPECT_LT(peak_resident_kilobytes() - peak_before, 128 * 1024);
}

// One answer as raw bytes and what the client has to make of it. A status of 0 goes with
// no_response, where no usable answer was found, and `body` is compared only when no failure is
// expected.
struct RawAnswer {
  const char* name;
  std::string raw;
  Failure failure;
  long status;
  std::string body;
};

void PrintTo(const RawAnswer& answer, std::ostream* out) { *out << answer.name; }

// Derives from no HttpsTest: these cases need neither server nor proxy nor environment.
class RawAnswers : public ::testing::TestWithParam<RawAnswer> {};

// The client's own exchange on answers held in memory, 64 body bytes accepted.
TEST_P(RawAnswers, DecodeAsTheClientDoes) {
  const RawAnswer& c = GetParam();
  const Response response = decode_response_for_fuzzing(c.raw, 64);
  EXPECT_EQ(response.failure, c.failure) << response.error;
  EXPECT_EQ(response.status, c.status);
  if (c.failure == Failure::none) {
    EXPECT_EQ(response.body, c.body);
  } else {
    EXPECT_FALSE(response.error.empty());
  }
}

// `head` has to end with its line break, because the Content-Length line follows directly. The
// length is taken from the view, so compressed bodies with zero bytes in them are counted and
// copied in full.
std::string with_length(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// These sit on either side of the 64 bytes accepted: 16 * 4 = 64 fits exactly, 65 * 1 is one too
// many.
const std::string small_gzip = gzip_of_zeros(16, 4);
const std::string large_gzip = gzip_of_zeros(65, 1);

// Chunk sizes are hexadecimal: the chunk of 40 fills all 64 bytes and the one after it is a byte
// too many. The announced length of 65 comes without any body, so the header alone has to cause
// the failure. A body cut short keeps its status of 200, a header cut short has none.
INSTANTIATE_TEST_SUITE_P(
    Answers, RawAnswers,
    ::testing::Values(
        RawAnswer{"Plain", with_length("HTTP/1.1 200 OK\r\n", "hello"), Failure::none, 200,
                  "hello"},
        RawAnswer{
            "Chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
            Failure::none, 200, "abcde"},
        RawAnswer{"UntilTheEnd", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\ngone",
                  Failure::none, 404, "gone"},
        RawAnswer{"AfterAnInterimAnswer",
                  "HTTP/1.1 100 Continue\r\n\r\n" + with_length("HTTP/1.1 201 Created\r\n", "ok"),
                  Failure::none, 201, "ok"},
        RawAnswer{"GzipAtTheLimit",
                  with_length("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", small_gzip),
                  Failure::none, 200, std::string(64, '\0')},
        RawAnswer{"GzipPastTheLimit",
                  with_length("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", large_gzip),
                  Failure::reading_body, 200, ""},
        RawAnswer{"DamagedGzip",
                  with_length("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", "not gzip"),
                  Failure::reading_body, 200, ""},
        RawAnswer{"AnnouncedPastTheLimit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n",
                  Failure::reading_body, 200, ""},
        RawAnswer{"ChunksPastTheLimit",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
                      std::string(64, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
                  Failure::reading_body, 200, ""},
        RawAnswer{"CutShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                  Failure::reading_body, 200, ""},
        RawAnswer{"CutShortHeader", "HTTP/1.1 200 OK\r\nContent-Le", Failure::no_response, 0, ""},
        RawAnswer{"Empty", "", Failure::no_response, 0, ""},
        RawAnswer{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", Failure::no_response, 0, ""},
        RawAnswer{"StatusBelowOneHundred", with_length("HTTP/1.1 000 OK\r\n", "hello"),
                  Failure::no_response, 0, ""},
        RawAnswer{"StatusPastFiveNinetyNine", with_length("HTTP/1.1 600 Odd\r\n", "hello"),
                  Failure::no_response, 0, ""},
        RawAnswer{"EndlessInterimAnswers",
                  [] {
                    // Twenty interim answers and no final one, so there is no status to hand back.
                    std::string raw;
                    for (int i = 0; i < 20; ++i) raw += "HTTP/1.1 100 Continue\r\n\r\n";
                    return raw;
                  }(),
                  Failure::no_response, 0, ""}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(RawAnswerHeaders, AreLowerCased) {
  // The body is empty, which gives a Content-Length of 0 and still a successful answer. The rate
  // limit header is expected at index 0, so the order received is kept as well.
  const Response response = decode_response_for_fuzzing(
      with_length("HTTP/1.1 200 OK\r\nX-RateLimit-Reset: 1\r\n", ""), 64);
  ASSERT_TRUE(response.ok()) << response.error;
  ASSERT_FALSE(response.headers.empty());
  EXPECT_EQ(response.headers[0].name, "x-ratelimit-reset");
  EXPECT_EQ(response.header("X-RATELIMIT-RESET"), "1");
}

TEST_F(HttpsTest, DamagedGzipIsAReadingFailure) {
  // The answer claims gzip but carries plain text. The headers were fine, so the status of 200
  // stays in the response beside the failure.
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
    // Reuses the redirect chain but gives every answer a body that is held back for 300 ms. The
    // ten answers would take about 3 s against a limit of 1 s, so time runs out after a few hops.
    HttpReply reply = hops(request);
    reply.body = "moved";
    reply.stall_body = 300ms;
    return reply;
  });
  ASSERT_TRUE(perform({.url = "https://www.reddit.com/warm"}).ok());
  const Response response = perform({.url = "https://www.reddit.com/hop/9", .timeout = 1s});
  // The stall is in the body of a redirect, yet the failure is no_response and not reading_body,
  // since no final answer had begun.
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
  // A 303 turns both POST and PUT into GET without the body. 301 and 302 do that to POST, while
  // PUT keeps its method and body through a 302. 307 and 308 change nothing.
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
      // The target is resolved against the address that redirected: "moved" seen from "/api/start"
      // becomes "/api/moved".
      return HttpReply{.status = c.status, .headers = {{"Location", "moved"}}};  // relative
    });
    const Response response = perform({.method = c.method,
                                       .url = "https://discord.com/api/start",
                                       .headers = {{"Authorization", "Bot secret"}},
                                       .body = "payload"});
    ASSERT_TRUE(response.ok()) << response.error;
    // With an empty `body_after` the expected text is "GET " with its trailing space, so a body
    // sent along after the change to GET would show.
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
  // Leaves an idle connection to redditbooru.com for the redirect to find.
  ASSERT_TRUE(perform({.url = "https://redditbooru.com/warm"}).ok());
  const Response response = perform({.url = "https://www.reddit.com/here"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "redditbooru.com/there");
  // Two tunnels for three requests: the redirect took the connection opened by the warm-up. A
  // fresh one would add a third entry, and staying on the first host's connection would give the
  // wrong Host in the body.
  EXPECT_EQ(proxy_.targets(),
            (std::vector<std::string>{"redditbooru.com:443", "www.reddit.com:443"}));
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(HttpsTest, MalformedAddressesFailBeforeAnyConnection) {
  const char* const addresses[] = {
      "",
      "www.reddit.com/r/aww/",
      "ftp://www.reddit.com/",
      "https://",
      "https:///path",
      "https://user@www.reddit.com/",
      "https://www.reddit.com:0/",
      "https://www.reddit.com:65536/",
      "https://www.reddit.com:44x/",
      "https://[::1/",
      "https://[not-v6]/",
      "https://ho st/",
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
  handle(
      [](const HttpRequest& request) { return HttpReply{.body = request.host + request.target}; });
  const Response response = perform({.url = "HTTPS://WWW.Reddit.com:443/r/a%20b?x=1#fragment"});
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.body, "www.reddit.com/r/a%20b?x=1");
  const Response bare = perform({.url = "https://discord.com:8443?q"});
  ASSERT_TRUE(bare.ok()) << bare.error;
  EXPECT_EQ(bare.body, "discord.com:8443/?q");
  // The test certificate names no IPv6 address: the tunnel is asked for, the handshake refused.
  const Response literal = perform({.url = "https://[::1]/"});
  EXPECT_EQ(literal.failure, Failure::no_response);
  EXPECT_EQ(proxy_.targets(),
            (std::vector<std::string>{"www.reddit.com:443", "discord.com:8443", "[::1]:443"}));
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
  for (const auto& [segment, encoded] : cases)
    EXPECT_EQ(encode_path_segment(segment), encoded) << segment;
}

}  // namespace
}  // namespace marzipan::net
