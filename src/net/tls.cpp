#include "net/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <utility>

#include "net/deadline.hpp"
#include "util/loop.hpp"

namespace marzipan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

Result<Done> failed(std::string text) { return Result<Done>::failure(std::move(text)); }

// The loop's client contexts by trust store; touched on the loop's thread only.
struct Contexts {
  std::map<std::pair<std::string, std::string>, std::shared_ptr<asio::ssl::context>> made;
};

}  // namespace

std::shared_ptr<asio::ssl::context> tls_context(const asio::any_io_executor& executor,
                                                const TrustStore& store) {
  auto& context = util::loop::of_loop<Contexts>(executor).made[{store.ca_file, store.ca_dir}];
  if (!context) {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ignored;  // an unreadable store trusts nothing: every peer fails
    if (!store.ca_file.empty()) context->load_verify_file(store.ca_file, ignored);
    if (!store.ca_dir.empty()) context->add_verify_path(store.ca_dir, ignored);
    if (store.ca_file.empty() && store.ca_dir.empty()) context->set_default_verify_paths(ignored);
    context->set_verify_mode(asio::ssl::verify_peer);
  }
  return context;
}

namespace {

// connect_tcp's steps; those on the stream end at the stream's own expiry, which the caller set
// to `deadline`.
asio::awaitable<Result<Done>> open_tcp(beast::tcp_stream* connecting, std::string host,
                                       std::string port, Deadline deadline) {
  beast::tcp_stream& tcp_layer = *connecting;
  using util::loop::use_tuple;
  const auto found_proxy = https_proxy_for(host);
  if (!found_proxy) co_return failed(found_proxy.error());
  const std::optional<ProxyAddress>& proxy = found_proxy.value();
  // Names only, never the proxy's user information.
  const std::string& connect_host = proxy ? proxy->host : host;
  const std::string& connect_port = proxy ? proxy->port : port;

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, endpoints] =
      co_await before(deadline, resolver.async_resolve(connect_host, connect_port, use_tuple));
  if (resolve_error)
    co_return failed("cannot resolve " + connect_host + ": " + described(resolve_error));

  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  if (connect_error)
    co_return failed("cannot connect to " + connect_host + ": " + described(connect_error));

  if (proxy) {
    const bool literal_v6 = host.find(':') != std::string::npos;
    const std::string authority = (literal_v6 ? "[" + host + "]" : host) + ":" + port;
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    if (!proxy->authorization.empty())
      request.set(http::field::proxy_authorization, proxy->authorization);
    auto [write_error, sent] = co_await http::async_write(tcp_layer, request, use_tuple);
    if (write_error) co_return failed("proxy tunnel request failed: " + described(write_error));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a tunnel's answer has no body
    auto [read_error, got] = co_await http::async_read_header(tcp_layer, buffer, answer, use_tuple);
    if (read_error) co_return failed("proxy tunnel answer failed: " + described(read_error));
    if (answer.get().result_int() != 200) {
      co_return failed("the proxy refused the tunnel: HTTP " +
                       std::to_string(answer.get().result_int()));
    }
    // The tunnel's answer ends the proxy's bytes; anything after it would already be the peer's.
    if (buffer.size() != 0) co_return failed("the proxy sent data before the tunnel opened");
  }
  co_return Done{};
}

}  // namespace

asio::awaitable<Result<Done>> connect_tcp(beast::tcp_stream* connecting, std::string host,
                                          std::string port, Deadline deadline) {
  connecting->expires_at(deadline);
  auto connected = co_await open_tcp(connecting, std::move(host), std::move(port), deadline);
  // The caller's later operations bound their own waits.
  connecting->expires_never();
  co_return connected;
}

asio::awaitable<Result<Done>> connect_tls(TlsStream* connecting, std::string host, std::string port,
                                          Deadline deadline) {
  TlsStream& stream = *connecting;
  using util::loop::use_tuple;
  auto& tcp_layer = stream.next_layer();
  // Every step on the stream, the handshake included, ends at the deadline; callers that go on
  // over the stream (the WebSocket handshake) keep it.
  tcp_layer.expires_at(deadline);
  auto connected = co_await open_tcp(&tcp_layer, host, port, deadline);
  if (!connected) co_return connected;

  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // SNI names hosts only, never addresses.
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  auto [tls_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (tls_error)
    co_return failed("TLS handshake with " + host + " failed: " + described(tls_error));
  co_return Done{};
}

}  // namespace marzipan::net
