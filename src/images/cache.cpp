#include "images/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "console.hpp"
#include "images/images.hpp"

namespace marzipan::images {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a failed close (a delayed write error) can be seen.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string entry_path(std::string_view sub) { return cache_location + std::string(sub); }

std::string system_error(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::generic_category().message(errno);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new file in the cache directory that no other writer uses. Its name holds a space, which no
// requested word can, so it is never mistaken for an entry; it is short whatever the word.
FileDescriptor create_temporary(std::string& path) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = cache_location + "partial " + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    // 0666 rather than mkstemp's 0600: the entry keeps the mode the umask gives a new file.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.valid() || errno != EEXIST) return file;
  }
  return FileDescriptor(-1);
}

}  // namespace

bool usable_as_file_name(std::string_view sub) {
  return !sub.empty() && sub != "." && sub != ".." && sub.find('/') == std::string_view::npos &&
         sub.find('\0') == std::string_view::npos;
}

bool fresh_entry_exists(std::string_view sub) {
  const std::string path = entry_path(sub);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  using namespace std::chrono;
  const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
  const auto difftime = system_clock::now() - modified;
  if (difftime > cache_time) ::unlink(path.c_str());
  return difftime <= cache_time;
}

Lookup<std::string> read_cache_entry(std::string_view sub) {
  const std::string path = entry_path(sub);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Lookup<std::string>::failure(system_error("open", path));
  struct stat status {};
  std::string body;
  if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
    body.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Lookup<std::string>::failure(system_error("read", path));
    if (got == 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
  }
  return body;
}

void store_cache_entry(std::string_view sub, std::string_view body) {
  std::string temporary;
  FileDescriptor file = create_temporary(temporary);
  if (!file.valid()) return;
  const bool written = write_all(file.get(), body);
  if (!file.close() || !written || ::rename(temporary.c_str(), entry_path(sub).c_str()) != 0)
    ::unlink(temporary.c_str());
}

std::optional<std::string> listing_body(std::string_view sub, bool cache,
                                        const net::Request& request,
                                        std::string_view reading_error) {
  if (cache) {
    auto entry = read_cache_entry(sub);
    if (!entry) {
      console_line({"Error reading from cached reddit file, ", entry.error()});
      return std::nullopt;
    }
    return std::move(entry).value();
  }
  net::Response response = net::perform(request);
  switch (response.failure) {
    case net::Failure::none:
      break;
    case net::Failure::no_response:
      return std::nullopt;
    case net::Failure::reading_body:
      console_line({reading_error, response.error});
      return std::nullopt;
  }
  store_cache_entry(sub, response.body);
  return std::move(response.body);
}

void make_cache_directory() {
  struct stat status {};
  if (::stat(cache_location.c_str(), &status) != 0 && errno == ENOENT)
    ::mkdir(cache_location.c_str(), 0777);
}

}  // namespace marzipan::images
