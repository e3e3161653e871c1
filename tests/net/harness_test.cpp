// The harness itself, seen from a plain Beast client: the test CA is trusted under the real host
// names, the proxy tunnels to the server, connections stay open for more requests, WebSocket
// peers exchange frames and close codes, and a server with busy connections still stops.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "support/connect_proxy.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace marzipan::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A client that trusts only the test CA and checks the certificate against `host`.
struct Client {
  asio::io_context context;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream{context, tls};
  beast::flat_buffer buffer;

  Client(std::uint16_t port, const std::string& host, std::optional<std::uint16_t> proxy = {}) {
    tls.load_verify_file(test_ca().ca_file.string());
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    auto& socket = stream.next_layer();
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy ? *proxy : port));
    if (proxy) {
      const std::string connect =
          "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
      asio::write(socket, asio::buffer(connect));
      http::response_parser<http::empty_body> reply;
      reply.skip(true);  // a CONNECT answer has no body
      http::read_header(socket, buffer, reply);
      EXPECT_EQ(reply.get().result_int(), 200u);
    }
    stream.handshake(asio::ssl::stream_base::client);
  }

  http::response<http::string_body> get(const std::string& target, const std::string& host) {
    http::request<http::string_body> request(http::verb::get, target, 11);
    request.set(http::field::host, host);
    request.set("X-Probe", "probe value");
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
  }
};

TEST(Harness, ProxiedRequestsReachTheServerUnderTheRealNameAndShareOneConnection) {
  TlsServer server([](const HttpRequest& request) {
    return HttpReply{.status = 201,
                     .headers = {{"X-Seen", request.header("x-probe")}},
                     .body = request.host + request.target};
  });
  ConnectProxy proxy(server.port());

  Client client(server.port(), "www.reddit.com", proxy.port());
  for (const std::string target : {"/r/one/", "/r/two/"}) {
    const auto response = client.get(target, "www.reddit.com");
    EXPECT_EQ(response.result_int(), 201u);
    EXPECT_EQ(response["X-Seen"], "probe value");
    EXPECT_EQ(response.body(), "www.reddit.com" + target);
  }
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"www.reddit.com:443"});
}

TEST(Harness, TheServerCertificateCoversEveryHostAndNoOther) {
  TlsServer server([](const HttpRequest&) { return HttpReply{}; });
  for (const std::string host :
       {"discord.com", "gateway.discord.gg", "www.reddit.com", "redditbooru.com",
        "awwnime.redditbooru.com", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_NO_THROW(Client(server.port(), host));
  }
  for (const std::string host : {"example.com", "reddit.com", "a.b.redditbooru.com"}) {
    SCOPED_TRACE(host);
    EXPECT_THROW(Client(server.port(), host), boost::system::system_error);
  }
}

TEST(Harness, WebSocketPeerExchangesFramesAndCloseCodes) {
  std::atomic<bool> timed_out_first{false};
  TlsServer server([](const HttpRequest&) { return HttpReply{.status = 404}; },
                   [&](WebSocketPeer& peer, const HttpRequest& upgrade) {
                     // Nothing arrives yet: the read gives up and the peer stays usable.
                     timed_out_first = !peer.read(50ms).has_value();
                     peer.write_text("hello " + upgrade.target);
                     const auto frame = peer.read(5s);
                     if (frame) peer.write_binary(frame->data);
                     const auto second = peer.read(5s);
                     if (second && second->data == "close please") peer.close(4004);
                   });

  Client client(server.port(), "gateway.discord.gg");
  websocket::stream<asio::ssl::stream<tcp::socket>&> socket(client.stream);
  socket.handshake("gateway.discord.gg", "/?v=6");
  beast::flat_buffer buffer;
  socket.read(buffer);
  EXPECT_TRUE(socket.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello /?v=6");
  buffer.clear();
  socket.binary(true);
  socket.write(asio::buffer(std::string("\x01\x02", 2)));
  socket.read(buffer);
  EXPECT_TRUE(socket.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x01\x02", 2));
  socket.text(true);
  socket.write(asio::buffer(std::string("close please")));
  beast::error_code error;
  socket.read(buffer, error);
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(socket.reason().code, 4004);
  EXPECT_TRUE(timed_out_first);
}

TEST(Harness, WebSocketPeerSeesTheClientsCloseCodeOrADroppedConnection) {
  for (const int client_close_code : {4000, 0}) {  // 0: the client cuts TCP without a close frame
    SCOPED_TRACE(client_close_code);
    std::promise<std::pair<bool, int>> seen;
    TlsServer server([](const HttpRequest&) { return HttpReply{.status = 404}; },
                     [&](WebSocketPeer& peer, const HttpRequest&) {
                       const bool got_frame = peer.read(5s).has_value();
                       seen.set_value({got_frame, peer.close_code()});
                     });
    {
      Client client(server.port(), "gateway.discord.gg");
      websocket::stream<asio::ssl::stream<tcp::socket>&> socket(client.stream);
      socket.handshake("gateway.discord.gg", "/");
      if (client_close_code != 0)
        socket.close(websocket::close_reason(static_cast<std::uint16_t>(client_close_code)));
      else
        client.stream.next_layer().shutdown(tcp::socket::shutdown_both);
    }
    auto result = seen.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::make_pair(false, client_close_code));
  }
}

TEST(Harness, WebSocketPeerDropLeavesTheClientWithoutACloseFrame) {
  TlsServer server([](const HttpRequest&) { return HttpReply{.status = 404}; },
                   [](WebSocketPeer& peer, const HttpRequest&) { peer.drop(); });
  Client client(server.port(), "gateway.discord.gg");
  websocket::stream<asio::ssl::stream<tcp::socket>&> socket(client.stream);
  socket.handshake("gateway.discord.gg", "/");
  beast::flat_buffer buffer;
  beast::error_code error;
  socket.read(buffer, error);
  EXPECT_TRUE(error);
  EXPECT_NE(error, websocket::error::closed);
}

TEST(Harness, ServerStopsWhileConnectionsAreIdleOrStalled) {
  std::promise<void> stalled_request;
  auto stalled = stalled_request.get_future();
  std::optional<Client> idle, waiting;
  std::future<void> reader;
  {
    TlsServer server([&](const HttpRequest& request) {
      if (request.target == "/stall") stalled_request.set_value();
      return HttpReply{.body = "late", .stall_body = request.target == "/stall" ? 60s : 0s};
    });
    ConnectProxy proxy(server.port());
    idle.emplace(server.port(), "localhost");
    waiting.emplace(server.port(), "discord.com", proxy.port());
    reader = std::async(std::launch::async, [&] {
      try {
        waiting->get("/stall", "discord.com");
      } catch (const std::exception&) {
      }
    });
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    // Leaving the scope stops the proxy and the server with both connections open.
  }
  EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace marzipan::testing
