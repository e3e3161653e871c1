#include "support/redis_server.hpp"

#include "support/listener.hpp"
#include "support/test_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1, any free port; -1 when none could be made.
int listening_socket(std::uint16_t& port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

struct ContextFree {
  void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

std::optional<std::string> blocking_command(std::uint16_t port,
                                            const std::vector<std::string>& arguments) {
  const timeval timeout{2, 0};
  const std::unique_ptr<redisContext, ContextFree> context(
      redisConnectWithTimeout("127.0.0.1", port, timeout));
  if (!context || context->err) return std::nullopt;
  redisSetTimeout(context.get(), timeout);
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  for (const auto& argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  const std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(redisCommandArgv(
      context.get(), static_cast<int>(arguments.size()), pointers.data(), lengths.data())));
  if (!reply) return std::nullopt;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR: return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER: return std::to_string(reply->integer);
    default: return std::nullopt;
  }
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> arguments, bool tls)
    : arguments_(std::move(arguments)) {
  if (tls) {
    const auto& ca = test_ca();
    const auto certificate = directory_.path() / "server.pem";
    const auto key = directory_.path() / "server.key";
    std::ofstream(certificate) << ca.server_certificate_pem;
    std::ofstream(key) << ca.server_key_pem;
    arguments_.insert(arguments_.end(),
                      {"--tls-cert-file", certificate.string(), "--tls-key-file", key.string(),
                       "--tls-ca-cert-file", ca.ca_file.string(), "--tls-auth-clients", "no"});
  }
  // A port found free may be taken again before the server binds it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int probe = listening_socket(port_, 1);
    if (probe < 0) continue;
    const int tls_probe = tls ? listening_socket(tls_port_, 1) : -1;
    ::close(probe);
    if (tls_probe >= 0) ::close(tls_probe);
    if (tls && tls_probe < 0) continue;
    if (start()) return;
  }
  throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() { kill(); }

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

bool RedisServer::start() {
  std::vector<std::string> argv_text = {"redis-server",
                                        "--port",
                                        std::to_string(port_),
                                        "--bind",
                                        "127.0.0.1",
                                        "--save",
                                        "",
                                        "--appendonly",
                                        "no",
                                        "--dir",
                                        directory_.path().string(),
                                        "--logfile",
                                        (directory_.path() / "redis.log").string()};
  if (tls_port_ != 0) argv_text.insert(argv_text.end(), {"--tls-port", std::to_string(tls_port_)});
  argv_text.insert(argv_text.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  pid_ = pid;
  // A generous start-up deadline: the machine may be busy with a whole test run.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (command({"PING"})) return true;  // PONG, or NOAUTH from a server with a password
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);  // polling a server that is starting
  }
  kill();
  return false;
}

void RedisServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool RedisServer::restart() {
  kill();
  for (int attempt = 0; attempt < 50; ++attempt) {  // the old socket may linger a moment
    if (start()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> RedisServer::command(const std::vector<std::string>& arguments) const {
  return blocking_command(port_, arguments);
}

SilentListener::SilentListener() {
  socket_ = listening_socket(port_, 128);
  if (socket_ < 0) throw std::runtime_error("no listening socket");
}

SilentListener::~SilentListener() { ::close(socket_); }

struct FakeRedis::Impl {
  std::mutex mutex;
  Answer answer;
  Listener listener;  // last: stopped and joined before the members above go

  explicit Impl(Answer given)
      : answer(std::move(given)),
        listener([this](boost::asio::io_context&, boost::asio::ip::tcp::socket& socket) {
          serve(socket);
        }) {}

  void serve(boost::asio::ip::tcp::socket& socket) {
    const std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(),
                                                                      redisReaderFree);
    char chunk[16 * 1024];
    for (;;) {
      boost::system::error_code error;
      const std::size_t got = socket.read_some(boost::asio::buffer(chunk), error);
      if (error || redisReaderFeed(reader.get(), chunk, got) != REDIS_OK) return;
      for (;;) {
        void* parsed = nullptr;
        if (redisReaderGetReply(reader.get(), &parsed) != REDIS_OK) return;
        if (parsed == nullptr) break;
        const std::unique_ptr<redisReply, void (*)(void*)> command(static_cast<redisReply*>(parsed),
                                                                   freeReplyObject);
        std::vector<std::string> arguments;
        for (std::size_t i = 0; command->type == REDIS_REPLY_ARRAY && i < command->elements; ++i)
          arguments.emplace_back(command->element[i]->str, command->element[i]->len);
        std::string bytes;
        {
          const std::lock_guard lock(mutex);
          bytes = answer(arguments);
        }
        boost::asio::write(socket, boost::asio::buffer(bytes), error);
        if (error) return;
      }
    }
  }
};

std::string nested_statuses(int count) {
  std::string inner = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; ++i) inner += "+\r\n";
  std::string bytes = "*" + std::to_string(count) + "\r\n";
  for (int i = 0; i < count; ++i) bytes += inner;
  return bytes;
}

FakeRedis::FakeRedis(Answer answer) : impl_(std::make_unique<Impl>(std::move(answer))) {}
FakeRedis::~FakeRedis() = default;
std::uint16_t FakeRedis::port() const { return impl_->listener.port(); }
std::size_t FakeRedis::connections() const { return impl_->listener.accepted(); }

}  // namespace marzipan::testing
