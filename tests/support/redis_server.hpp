#pragma once
// Debian's redis-server, started by a test on a free port of 127.0.0.1 with nothing saved to disk,
// and a blocking client (hiredis's own) to look at and change what it holds. Also a listener that
// takes connections and never answers, for a Redis that hangs, and a fake that answers what a
// test makes up, for a Redis that answers nonsense.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace marzipan::testing {

class RedisServer {
 public:
  // Started and answering PING, or the test fails; `arguments` go to redis-server as they are
  // ("--requirepass", "secret"). With `tls` it also serves TLS on tls_port(), with the test CA's
  // server certificate.
  explicit RedisServer(std::vector<std::string> arguments = {}, bool tls = false);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string url() const;  // redis://127.0.0.1:PORT
  bool running() const { return pid_ > 0; }

  void kill();     // SIGKILL, and waited for: everything it held is gone
  bool restart();  // again on the same port, empty; true once it answers PING

  // One command through a fresh blocking connection: the reply as text (an integer in decimal,
  // an error as "ERR ..."), nothing for nil or no reply.
  std::optional<std::string> command(const std::vector<std::string>& arguments) const;

 private:
  bool start();
  std::vector<std::string> arguments_;
  TemporaryDirectory directory_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

// A port of 127.0.0.1 whose connections are taken (the kernel completes them) and never read
// from or answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

// A Redis of the test's own on 127.0.0.1: each command, read as RESP, is answered with the bytes
// `answer` gives for it (called on the connection's thread, one call at a time).
class FakeRedis {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>& command)>;
  explicit FakeRedis(Answer answer);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;
  std::uint16_t port() const;
  std::size_t connections() const;  // accepted so far

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A reply of `count` arrays of `count` empty statuses each: a million elements in 3 MB for 1,024.
std::string nested_statuses(int count);

}  // namespace marzipan::testing
