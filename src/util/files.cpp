#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace marzipan::util::files {
namespace {

Result<std::string> system_failure(std::string_view what, const std::string& path) {
  return Result<std::string>::failure(std::string(what) + " " + path + ": " +
                                      std::generic_category().message(errno));
}

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = EIO;  // no progress and no error: never retried
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Outcome replace_file(const std::string& directory, const std::string& name, std::string_view bytes,
                     mode_t mode) {
  const std::string path = directory + "/" + name;
  // The process's ID keeps two writers of one directory apart; the name ends nowhere a reader
  // looks.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".partial";
  const auto failed = [&](std::string_view step) {
    const std::string reason = std::generic_category().message(errno);
    ::unlink(temporary.c_str());
    return Outcome::failure(std::string(step) + " " + temporary + ": " + reason);
  };
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.valid()) return failed("creating");
  // The mode is the one asked for, whatever the umask or an earlier file of that name.
  if (::fchmod(file.get(), mode) != 0) return failed("setting the mode of");
  if (!write_all(file.get(), bytes)) return failed("writing");
  if (::fdatasync(file.get()) != 0) return failed("syncing");
  if (!file.close()) return failed("closing");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("renaming");
  const FileDescriptor held(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid() || ::fsync(held.get()) != 0)
    return Outcome::failure("syncing the directory " + directory + ": " +
                            std::generic_category().message(errno));
  return Done{};
}

bool is_temporary_name(std::string_view name) {
  return name.starts_with("partial ") || name.ends_with(".partial");
}

void remove_stale_temporaries(const std::string& directory, std::chrono::seconds older_than) {
  const auto closer = [](DIR* d) { ::closedir(d); };
  const std::unique_ptr<DIR, decltype(closer)> listing(::opendir(directory.c_str()), closer);
  if (!listing) return;
  const int at = ::dirfd(listing.get());
  const auto oldest = std::chrono::system_clock::now() - older_than;
  while (const dirent* found = ::readdir(listing.get())) {
    if (!is_temporary_name(found->d_name)) continue;
    struct stat status {};
    if (::fstatat(at, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) +
            std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (changed < oldest) ::unlinkat(at, found->d_name, 0);
  }
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::close() { return ::close(std::exchange(fd_, -1)) == 0; }

Result<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                      struct stat& status) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return system_failure("open", path);
  if (::fstat(file.get(), &status) != 0) return system_failure("stat", path);
  if (!S_ISREG(status.st_mode))
    return Result<std::string>::failure(path + " is " + std::string(kind_of(status.st_mode)) +
                                        ", not a regular file");
  const auto too_large = [&] {
    return Result<std::string>::failure(path + " is larger than " + std::to_string(limit) +
                                        " bytes");
  };
  if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > limit) return too_large();
  // The file may grow while it is read: never more than the limit and one byte is taken.
  std::string contents(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == contents.size()) {
      if (size > limit) return too_large();
      contents.resize(std::min(std::max<std::size_t>(size * 2, 4096), limit + 1));
    }
    const ssize_t got = ::read(file.get(), contents.data() + size, contents.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_failure("read", path);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > limit) return too_large();
  contents.resize(size);
  return contents;
}

}  // namespace marzipan::util::files
