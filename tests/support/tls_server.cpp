#include "support/tls_server.hpp"

#include <zlib.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>

#include "support/listener.hpp"
#include "support/test_ca.hpp"

namespace marzipan::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = websocket::stream<TlsStream>;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

HttpRequest to_request(const http::request<http::string_body>& message) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = std::string(message[http::field::host]);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  return request;
}

asio::ssl::context make_tls_context() {
  asio::ssl::context context(asio::ssl::context::tls_server);
  const TestCa& ca = test_ca();
  context.use_certificate_chain(asio::buffer(ca.server_certificate_pem));
  context.use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  return context;
}

// The WebSocket side runs on asynchronous operations driven from the handler's thread, so a read
// can give up at its deadline while the frame it waits for stays pending for the next read.
class Peer final : public WebSocketPeer {
 public:
  Peer(asio::io_context& context, WsStream& stream) : context_(context), stream_(stream) {}

  std::optional<WebSocketFrame> read(std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames_.empty() && !ended_) {
      if (!*reading_) start_read();
      if (context_.stopped()) context_.restart();
      if (context_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline)
        break;
    }
    if (frames_.empty()) return std::nullopt;
    WebSocketFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

  bool write_text(std::string_view data) override { return write(data, false); }
  bool write_binary(std::string_view data) override { return write(data, true); }

  void close(int code) override {
    if (ended_ || closed_) return;
    closed_ = true;
    auto done = std::make_shared<bool>(false);
    stream_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                        [done](beast::error_code) { *done = true; });
    run_until(*done);
    drop();
  }

  void drop() override {
    boost::system::error_code ignored;
    stream_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ended_ = true;
    // Lets pending operations finish with their errors while their buffers still exist.
    for (int round = 0; *reading_ && round < 1000 && run_one_bounded(); ++round) {
    }
  }

  int close_code() const override { return close_code_; }

 private:
  void start_read() {
    *reading_ = true;
    auto reading = reading_;
    stream_.async_read(buffer_, [this, reading](beast::error_code error, std::size_t) {
      *reading = false;
      if (error) {
        if (error == websocket::error::closed) close_code_ = stream_.reason().code;
        ended_ = true;
        return;
      }
      frames_.push_back({stream_.got_binary(), beast::buffers_to_string(buffer_.data())});
      buffer_.consume(buffer_.size());
    });
  }

  bool write(std::string_view data, bool binary) {
    if (ended_ || closed_) return false;
    stream_.binary(binary);
    auto done = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    stream_.async_write(asio::buffer(data.data(), data.size()),
                        [done, failed](beast::error_code error, std::size_t) {
                          *done = true;
                          *failed = static_cast<bool>(error);
                        });
    run_until(*done);
    return *done && !*failed;
  }

  // Runs handlers until `flag` is set; a peer that stops reading for seconds gets cut off.
  void run_until(const bool& flag) {
    for (int idle_rounds = 0; !flag && idle_rounds < 2;) {
      if (!run_one_bounded()) {
        ++idle_rounds;
        boost::system::error_code ignored;
        stream_.next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ended_ = true;
      }
    }
  }

  bool run_one_bounded() {
    if (context_.stopped()) context_.restart();
    return context_.run_one_for(std::chrono::seconds(5)) != 0;
  }

  asio::io_context& context_;
  WsStream& stream_;
  beast::flat_buffer buffer_;
  std::deque<WebSocketFrame> frames_;
  std::shared_ptr<bool> reading_ = std::make_shared<bool>(false);
  bool ended_ = false;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

struct TlsServer::Impl {
  HttpHandler http_handler;
  WebSocketHandler websocket_handler;
  asio::ssl::context tls_context = make_tls_context();
  Listener listener;  // last: stopped and joined before the members above go

  Impl(HttpHandler http, WebSocketHandler websocket)
      : http_handler(std::move(http)),
        websocket_handler(std::move(websocket)),
        listener([this](asio::io_context& context, tcp::socket& socket) {
          try {
            serve(context, socket);
          } catch (const std::exception&) {
            // A broken connection ends only itself.
          }
        }) {}

  void serve(asio::io_context& context, tcp::socket& socket) {
    WsStream stream(std::move(socket), tls_context);
    // The socket goes back to the listener however this ends, so it is closed only after the
    // listener stops tracking its descriptor.
    struct GiveBack {
      tcp::socket& owner;
      WsStream& stream;
      ~GiveBack() { owner = std::move(stream.next_layer().next_layer()); }
    } give_back{socket, stream};
    TlsStream& tls = stream.next_layer();
    beast::error_code error;
    tls.handshake(asio::ssl::stream_base::server, error);
    if (error) return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> message;
      http::read(tls, buffer, message, error);
      if (error) break;
      if (websocket_handler && websocket::is_upgrade(message)) {
        serve_websocket(context, stream, message);
        break;
      }
      if (!answer(tls, message)) break;
    }
  }

  bool answer(TlsStream& tls, const http::request<http::string_body>& message) {
    HttpReply reply;
    try {
      reply = http_handler(to_request(message));
    } catch (const std::exception& failure) {
      reply = HttpReply{500, {}, failure.what()};
    }
    if (reply.drop_unanswered) return false;
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    if (reply.gzip) {
      response.set(http::field::content_encoding, "gzip");
      response.body() = gzip(reply.body);
    } else {
      response.body() = std::move(reply.body);
    }
    response.keep_alive(message.keep_alive());
    response.prepare_payload();
    beast::error_code error;
    if (reply.stall_body.count() > 0) {
      http::response_serializer<http::string_body> serializer(response);
      http::write_header(tls, serializer, error);
      if (error || !listener.pause(reply.stall_body)) return false;
      http::write(tls, serializer, error);
    } else {
      http::write(tls, response, error);
    }
    return !error && message.keep_alive() && !reply.close_after;
  }

  void serve_websocket(asio::io_context& context, WsStream& stream,
                       const http::request<http::string_body>& message) {
    beast::error_code error;
    stream.set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                      websocket::stream_base::none(), false});
    stream.accept(message, error);
    if (error) return;
    Peer peer(context, stream);
    websocket_handler(peer, to_request(message));
    peer.drop();
  }
};

TlsServer::TlsServer(HttpHandler http, WebSocketHandler websocket)
    : impl_(std::make_unique<Impl>(std::move(http), std::move(websocket))) {}

TlsServer::~TlsServer() = default;

std::uint16_t TlsServer::port() const { return impl_->listener.port(); }

std::string TlsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::size_t TlsServer::connection_count() const { return impl_->listener.accepted(); }

std::size_t TlsServer::open_connections() const { return impl_->listener.open_now(); }

std::size_t TlsServer::peak_open_connections() const { return impl_->listener.open_peak(); }

bool TlsServer::wait_for_open_connections(std::size_t most,
                                          std::chrono::milliseconds timeout) const {
  return impl_->listener.wait_for_open_at_most(most, timeout);
}

}  // namespace marzipan::testing
