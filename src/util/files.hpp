#pragma once
// Files the bot reads whole (a credentials file, cache entries) and the one it replaces whole (a
// saved session).
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace marzipan::util::files {

// Owns one file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a failed close (a delayed write error) can be seen.
  bool close();

 private:
  int fd_;
};

// The whole regular file at `path`, at most `limit` bytes, with the status of the file read
// (symbolic links followed). Opened without blocking, so a FIFO or a device fails at once
// instead of stalling the caller; anything but a regular file is a failure.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                      struct stat& status);

// Writes all of `bytes` to `fd`, retrying short writes; false with errno set when it cannot.
bool write_all(int fd, std::string_view bytes);

// Replaces `directory`/`name` with `bytes` so that after a crash the name holds the old file or
// the new one whole: a temporary file of `mode` beside it, written, synced and renamed over it,
// then the directory synced. The error names the step that failed.
Outcome replace_file(const std::string& directory, const std::string& name, std::string_view bytes,
                     mode_t mode);

// Whether `name` is one of the bot's temporary files, written and then renamed into place: a
// cache entry being stored ("partial PID-N") or a replaced file ("NAME.PID.partial").
bool is_temporary_name(std::string_view name);

// Removes from `directory` the regular files named as temporaries (never a link followed) last
// changed longer than `older_than` ago: what a process killed while writing left behind.
void remove_stale_temporaries(const std::string& directory, std::chrono::seconds older_than);

}  // namespace marzipan::util::files
