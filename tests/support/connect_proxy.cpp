#include "support/connect_proxy.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
// GCC 12 with the sanitizers sees an uninitialised optional inside Beast's parser that is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "support/listener.hpp"

namespace marzipan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Copies bytes until `from` ends, then cuts both sockets so the other direction ends too.
void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> chunk;
  boost::system::error_code error;
  for (;;) {
    const std::size_t size = from.read_some(asio::buffer(chunk), error);
    if (error) break;
    asio::write(to, asio::buffer(chunk.data(), size), error);
    if (error) break;
  }
  ::shutdown(from.native_handle(), SHUT_RDWR);
  ::shutdown(to.native_handle(), SHUT_RDWR);
}

}  // namespace

struct ConnectProxy::Impl {
  std::uint16_t target_port;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::pair<std::string, std::uint16_t>> routes;  // domain, port
  int refusal = 0;
  Listener listener;  // last: stopped and joined before the members above go

  explicit Impl(std::uint16_t port)
      : target_port(port), listener([this](asio::io_context& context, tcp::socket& client) {
          tunnel(context, client);
        }) {}

  // Called with the mutex held; `target` is "host:port".
  std::uint16_t port_for(std::string_view target) const {
    const std::string_view host = target.substr(0, target.rfind(':'));
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {  // the latest route wins
      const auto& [domain, port] = *route;
      if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                             host[host.size() - domain.size() - 1] == '.')) {
        return port;
      }
    }
    return target_port;
  }

  void tunnel(asio::io_context& context, tcp::socket& client) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    boost::system::error_code error;
    http::read_header(client, buffer, parser, error);
    if (error) return;
    const auto& request = parser.get();
    if (request.method() != http::verb::connect) {
      asio::write(client,
                  asio::buffer(std::string_view("HTTP/1.1 405 Method Not Allowed\r\n"
                                                "Content-Length: 0\r\n\r\n")),
                  error);
      return;
    }
    std::uint16_t port = target_port;
    int refused_with = 0;
    {
      std::lock_guard lock(mutex);
      targets.emplace_back(request.target());
      port = port_for(request.target());
      refused_with = refusal;
    }
    if (refused_with != 0) {
      const std::string refused =
          "HTTP/1.1 " + std::to_string(refused_with) + " Refused\r\nContent-Length: 0\r\n\r\n";
      asio::write(client, asio::buffer(refused), error);
      return;
    }
    tcp::socket upstream(context);
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) {
      asio::write(client,
                  asio::buffer(std::string_view("HTTP/1.1 502 Bad Gateway\r\n"
                                                "Content-Length: 0\r\n\r\n")),
                  error);
      return;
    }
    const int upstream_descriptor = upstream.native_handle();
    if (!listener.track(upstream_descriptor)) return;
    asio::write(client,
                asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                error);
    // Bytes the client sent right behind its request belong to the tunnel.
    if (!error && buffer.size() > 0) asio::write(upstream, buffer.data(), error);
    if (!error) {
      std::thread back([&] { pump(upstream, client); });
      pump(client, upstream);
      back.join();
    }
    listener.untrack(upstream_descriptor);
  }
};

ConnectProxy::ConnectProxy(std::uint16_t target_port)
    : impl_(std::make_unique<Impl>(target_port)) {}

ConnectProxy::~ConnectProxy() = default;

void ConnectProxy::route(std::string domain, std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.emplace_back(std::move(domain), port);
}

void ConnectProxy::refuse_with(int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = status;
}

std::uint16_t ConnectProxy::port() const { return impl_->listener.port(); }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace marzipan::testing
