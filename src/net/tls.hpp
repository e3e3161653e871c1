#pragma once
// The road to a verified TLS stream, shared by the HTTPS client and the gateway's WebSocket:
// name resolution, TCP, the tunnel through the environment's HTTPS proxy (CONNECT) unless
// NO_PROXY exempts the host, SNI, and the peer's certificate checked against the environment's
// trust store and the host name.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "net/deadline.hpp"
#include "net/environment.hpp"
#include "util/result.hpp"

namespace marzipan::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context trusting the store of the environment (SSL_CERT_FILE / SSL_CERT_DIR, else the
// system's), verifying peers. One per distinct store, made once by `executor`'s loop and shared
// there. On that loop.
std::shared_ptr<boost::asio::ssl::context> tls_context(const boost::asio::any_io_executor& executor,
                                                       const TrustStore& store);

// Connects `stream` (new, unconnected; its owner keeps it until this ends) to host:port before
// `deadline`: resolved and connected directly, or through the environment's HTTPS proxy (a
// CONNECT tunnel) unless NO_PROXY exempts the host. The stream is left without an expiry, its
// later operations bounding their own waits. A failure says which step failed.
boost::asio::awaitable<Result<Done>> connect_tcp(boost::beast::tcp_stream* stream, std::string host,
                                                 std::string port, Deadline deadline);

// Connects `stream` (new, unconnected; its owner keeps it until this ends, as for any operation
// on it) to host:port and completes the TLS handshake, all before `deadline`. The stream's own
// timer is left at the deadline. A failure says which step failed;
// one the deadline ended says "timed out".
boost::asio::awaitable<Result<Done>> connect_tls(TlsStream* stream, std::string host,
                                                 std::string port, Deadline deadline);

}  // namespace marzipan::net
