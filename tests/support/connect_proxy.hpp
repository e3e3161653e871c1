#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 (port 0) that tunnels every requested host to a local port:
// with HTTPS_PROXY naming it, the real host names of the bot all reach the fakes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace marzipan::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // Tunnels `domain` and every host under it to `port` instead of the default target; a later
  // route for the same host takes precedence.
  void route(std::string domain, std::uint16_t port);
  // Answers every CONNECT with this status (407, 403...) instead of a tunnel; 0 tunnels again.
  void refuse_with(int status);

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  // Every "host:port" asked for so far, in order.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marzipan::testing
