#include "images/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <system_error>
#include <utility>

#include "console.hpp"
#include "images/images.hpp"
#include "settings.hpp"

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

EntryIdentity identity_of(const struct stat& status) {
  return EntryIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// The parsed listings of recent entries, most recently used first. Touched on the loop's thread
// only, so it needs no lock.
struct Memo {
  struct Held {
    EntryIdentity identity;
    Listing listing;
  };
  std::list<Held> held;
  std::size_t bytes = 0;  // the sizes of the entries held
};
Memo memo;

Listing remembered(const EntryIdentity& identity) {
  for (auto it = memo.held.begin(); it != memo.held.end(); ++it) {
    if (it->identity == identity) {
      memo.held.splice(memo.held.begin(), memo.held, it);
      return it->listing;
    }
  }
  return nullptr;
}

void remember(const EntryIdentity& identity, Listing listing) {
  const auto size = static_cast<std::size_t>(identity.size);
  if (size > settings::listing_memo_bytes) return;
  memo.held.push_front({identity, std::move(listing)});
  memo.bytes += size;
  while (memo.held.size() > settings::listing_memo_entries ||
         memo.bytes > settings::listing_memo_bytes) {
    memo.bytes -= static_cast<std::size_t>(memo.held.back().identity.size);
    memo.held.pop_back();
  }
}

// What the pool hands back: the parsed body and, when it is on disk, which entry it is.
struct Parsed {
  Listing listing;
  std::optional<EntryIdentity> identity;
  std::string error;  // a read that failed
};

// The whole entry, with the status of the file that was read.
Lookup<std::string> read_entry(const std::string& path, struct stat& status) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Lookup<std::string>::failure(system_error("open", path));
  if (::fstat(file.get(), &status) != 0)
    return Lookup<std::string>::failure(system_error("stat", path));
  std::string body;
  if (status.st_size > 0) body.reserve(static_cast<std::size_t>(status.st_size));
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

Parsed read_and_parse(const std::string& sub) {
  struct stat status {};
  auto body = read_entry(entry_path(sub), status);
  if (!body) return {nullptr, std::nullopt, body.error()};
  return {std::make_shared<const json::Document>(json::parse(body.value())), identity_of(status),
          {}};
}

Parsed store_and_parse(const std::string& sub, const std::string& body) {
  auto identity = store_cache_entry(sub, body);
  return {std::make_shared<const json::Document>(json::parse(body)), identity, {}};
}

}  // namespace

bool EntryIdentity::operator==(const EntryIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool usable_as_file_name(std::string_view sub) {
  return !sub.empty() && sub != "." && sub != ".." && sub.find('/') == std::string_view::npos &&
         sub.find('\0') == std::string_view::npos;
}

std::optional<EntryIdentity> fresh_entry(std::string_view sub) {
  const std::string path = entry_path(sub);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  using namespace std::chrono;
  const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
  const auto difftime = system_clock::now() - modified;
  if (difftime > cache_time) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return identity_of(status);
}

std::optional<EntryIdentity> store_cache_entry(std::string_view sub, std::string_view body) {
  std::string temporary;
  FileDescriptor file = create_temporary(temporary);
  if (!file.valid()) return std::nullopt;
  const bool written = write_all(file.get(), body);
  // The identity is taken before the rename, which keeps device, inode, size and time.
  struct stat status {};
  const bool known = written && ::fstat(file.get(), &status) == 0;
  if (!file.close() || !known || ::rename(temporary.c_str(), entry_path(sub).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return identity_of(status);
}

loop::Task<Listing> listing_of(std::string sub, std::optional<EntryIdentity> cached,
                               net::Request request, std::string_view reading_error) {
  if (cached) {
    if (Listing known = remembered(*cached)) co_return known;
    Parsed parsed = co_await loop::on_pool(read_and_parse, sub);
    if (!parsed.listing) {
      console_line({"Error reading from cached reddit file, ", parsed.error});
      co_return nullptr;
    }
    if (parsed.identity) remember(*parsed.identity, parsed.listing);
    co_return parsed.listing;
  }
  net::Response response = co_await net::fetch(std::move(request));
  switch (response.failure) {
    case net::Failure::none:
      break;
    case net::Failure::no_response:
      co_return nullptr;
    case net::Failure::reading_body:
      console_line({reading_error, response.error});
      co_return nullptr;
  }
  Parsed parsed = co_await loop::on_pool(store_and_parse, sub, std::move(response.body));
  if (parsed.identity) remember(*parsed.identity, parsed.listing);
  co_return parsed.listing;
}

std::size_t memoised_listings() { return memo.held.size(); }

void make_cache_directory() {
  struct stat status {};
  if (::stat(cache_location.c_str(), &status) != 0 && errno == ENOENT)
    ::mkdir(cache_location.c_str(), 0777);
}

}  // namespace marzipan::images
