#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace marzipan::testing {
namespace {

[[noreturn]] void fail(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// A file descriptor closed on destruction.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::pair<Descriptor, Descriptor> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

ExitStatus decode(int status) {
  ExitStatus decoded;
  if (WIFEXITED(status)) decoded.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) decoded.signal = WTERMSIG(status);
  return decoded;
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  Descriptor pidfd;  // becomes readable when the child ends; -1 where the kernel has no pidfd
  Descriptor output;
  Descriptor error;
  Descriptor wake_read;  // lets the destructor stop the reader even when a grandchild holds a pipe
  Descriptor wake_write;
  std::thread reader;

  mutable std::mutex lock;
  std::condition_variable changed;
  std::string output_text;
  std::string error_text;
  bool reading_done = false;
  std::optional<ExitStatus> status;  // set once the child is reaped

  void read_pipes() {
    std::array<pollfd, 3> watched{
        {{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}}};
    int open_pipes = 2;
    char buffer[4096];
    while (open_pipes > 0) {
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watched[2].revents != 0) break;
      for (std::size_t i = 0; i < 2; ++i) {
        if (watched[i].fd < 0 || watched[i].revents == 0) continue;
        const ssize_t got = ::read(watched[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          watched[i].fd = -1;  // poll ignores negative descriptors
          --open_pipes;
          continue;
        }
        std::lock_guard guard(lock);
        (i == 0 ? output_text : error_text).append(buffer, static_cast<std::size_t>(got));
        changed.notify_all();
      }
    }
    std::lock_guard guard(lock);
    reading_done = true;
    changed.notify_all();
  }

  // Reaps the child if it has ended; with `block`, waits for it.
  bool try_reap(bool block) {
    if (status) return true;
    int raw = 0;
    pid_t reaped = 0;
    do {
      reaped = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) return false;
    std::lock_guard guard(lock);
    status = decode(raw);
    changed.notify_all();
    return true;
  }
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::filesystem::path& working_directory,
                           const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& arguments)
    : impl_(std::make_unique<Impl>()) {
  auto [output_read, output_write] = make_pipe();
  auto [error_read, error_write] = make_pipe();
  auto [wake_read, wake_write] = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, error_write.get(), 2);
  // The bot starts with standard input, output and error only, not the test's sockets and pipes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string directory = working_directory.string();
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // The child starts with no blocked signals and default actions, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program_text = program.string();
  std::vector<char*> argv{const_cast<char*>(program_text.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  auto entries = child_environment(environment);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) fail("posix_spawn", spawned);

  impl_->pid = pid;
#ifdef SYS_pidfd_open
  impl_->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  impl_->output = std::move(output_read);
  impl_->error = std::move(error_read);
  impl_->wake_read = std::move(wake_read);
  impl_->wake_write = std::move(wake_write);
  // The write ends close here, so the reader sees end of file once the child's copies close.
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_pipes(); });
}

namespace {

std::mutex secrets_lock;
std::set<std::string>& secrets() {
  static std::set<std::string> known;
  return known;
}

// The line of `text` around `at`, for the failure's message.
std::string line_around(const std::string& text, std::size_t at) {
  const auto begin = text.rfind('\n', at);
  const auto start = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(start, std::min<std::size_t>(text.find('\n', at) - start, 300));
}

}  // namespace

void forbid_in_output(std::string secret) {
  std::lock_guard guard(secrets_lock);
  secrets().insert(std::move(secret));
}

ChildProcess::~ChildProcess() {
  if (!impl_->status) {
    ::kill(impl_->pid, SIGKILL);
    impl_->try_reap(true);  // SIGKILL cannot be caught, so this returns promptly
  }
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake_write.get(), &stop, 1);
  impl_->reader.join();
  std::lock_guard guard(secrets_lock);
  for (const auto& secret : secrets()) {
    for (const std::string* text : {&impl_->output_text, &impl_->error_text}) {
      const auto at = text->find(secret);
      if (at != std::string::npos)
        ADD_FAILURE() << "the child's output shows a credential: " << line_around(*text, at);
    }
  }
}

pid_t ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::send_signal(int signal) {
  // Once reaped the process ID may belong to someone else.
  if (!impl_->status) ::kill(impl_->pid, signal);
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto remaining = [&until] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                 std::chrono::steady_clock::now());
  };
  while (!impl_->try_reap(false)) {
    const auto left = remaining();
    if (left.count() <= 0) return std::nullopt;
    if (impl_->pidfd.get() >= 0) {
      pollfd ended{impl_->pidfd.get(), POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)) + 1);
    } else {
      // No pidfd: look again at short intervals, each wait bounded by the deadline.
      std::unique_lock guard(impl_->lock);
      impl_->changed.wait_for(guard, std::min(left, std::chrono::milliseconds(5)));
    }
  }
  // Let the reader drain what the child wrote before it ended.
  std::unique_lock guard(impl_->lock);
  impl_->changed.wait_until(guard, until, [this] { return impl_->reading_done; });
  return impl_->status;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds deadline) {
  std::unique_lock guard(impl_->lock);
  return impl_->changed.wait_for(guard, deadline, [&] {
    return impl_->output_text.find(text) != std::string::npos || impl_->reading_done;
  }) && impl_->output_text.find(text) != std::string::npos;
}

std::string ChildProcess::standard_output() const {
  std::lock_guard guard(impl_->lock);
  return impl_->output_text;
}

std::string ChildProcess::standard_error() const {
  std::lock_guard guard(impl_->lock);
  return impl_->error_text;
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marzipan-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ChildProcess::transcript() const {
  return "stdout:\n" + standard_output() + "\nstderr:\n" + standard_error() + "\n";
}

long process_status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = name + ":";
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {  // fields 14 and 15: utime and stime, in clock ticks
    if (i == 14) user = std::stoull(field);
    if (i == 15) {
      system = std::stoull(field);
      return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return -1;
}

}  // namespace marzipan::testing
