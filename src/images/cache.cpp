#include "images/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "images/defaults.hpp"
#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images/state.hpp"
#include "net/defaults.hpp"
#include "util/console_line.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

using util::files::FileDescriptor;

std::string entry_path(const std::string& cache_location, const std::string& sub) {
  return cache_location + sub;
}

// A new file in the cache directory that no other writer uses. Its name holds a space, which no
// requested word can, so it is never mistaken for an entry; it is short whatever the word.
FileDescriptor create_temporary(const std::string& cache_location, std::string& path) {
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

std::chrono::system_clock::time_point modified_time(const struct stat& status) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec)));
}

bool is_stale(const struct stat& status, std::chrono::seconds allowance = std::chrono::seconds(0)) {
  return std::chrono::system_clock::now() - modified_time(status) > cache_time + allowance;
}

// What the bot writes into the cache directory: entries (a word never holds white space) and
// its own temporaries ("partial PID-N"). Anything else there is someone else's.
bool is_temporary_name(std::string_view name) { return name.starts_with("partial "); }
bool is_entry_name(std::string_view name) {
  return usable_as_file_name(name) && name.find_first_of(" \t\n\v\f\r") == std::string_view::npos;
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

struct SweptEntry {
  std::string name;
  std::size_t size;
  std::timespec modified;
};

bool older(const SweptEntry& a, const SweptEntry& b) {
  return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                : a.modified.tv_nsec < b.modified.tv_nsec;
}

EntryIdentity identity_of(const struct stat& status) {
  return EntryIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

// What the pool hands back: the parsed body and, when it is on disk, which entry it is.
struct Parsed {
  Listing listing;
  std::optional<EntryIdentity> identity;
  std::string error;  // a read that failed
};

Parsed read_and_parse(const std::string& cache_location, const std::string& sub) {
  struct stat status {};
  auto body = util::files::read_regular_file(entry_path(cache_location, sub),
                                             net::defaults::response_body_limit, status);
  if (!body) return {nullptr, std::nullopt, body.error()};
  return {std::make_shared<const util::json::Document>(util::json::parse(body.value())),
          identity_of(status),
          {}};
}

Fetched keep_parsed(std::string& body) {
  Listing listing = parse_listing(body);
  return {std::move(listing), std::move(body)};
}

// Whether `step` failed, for real (`succeeded` false, errno set) or because it is `injected`.
bool step_failed(StoreStep step, bool succeeded, const std::optional<StoreFailure>& injected) {
  if (!succeeded) return true;
  if (!injected || injected->step != step) return false;
  errno = injected->error;
  return true;
}

}  // namespace

bool EntryIdentity::operator==(const EntryIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         version == other.version;
}

bool usable_as_file_name(std::string_view sub) {
  return !sub.empty() && sub != "." && sub != ".." && sub.find('/') == std::string_view::npos &&
         sub.find('\0') == std::string_view::npos;
}

std::string usable_link(std::string link) {
  return util::text::has_control(link) ? std::string{} : link;
}

EntryState entry_state(const std::string& cache_location, const std::string& sub,
                       std::chrono::seconds stale_allowance) {
  const std::string path = entry_path(cache_location, sub);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  if (is_stale(status, stale_allowance)) {
    ::unlink(path.c_str());
    return {};
  }
  // Larger than any answer accepted: not from this bot, or cut off; fetched again and replaced.
  if (status.st_size > static_cast<off_t>(net::defaults::response_body_limit)) return {};
  return {identity_of(status), !is_stale(status)};
}

std::optional<EntryIdentity> fresh_entry(const std::string& cache_location,
                                         const std::string& sub) {
  EntryState state = entry_state(cache_location, sub, std::chrono::seconds(0));
  if (!state.fresh) return std::nullopt;
  return std::move(state.entry);
}

void sweep_cache(const std::string& cache_location, std::size_t size_limit,
                 std::chrono::seconds stale_allowance) {
  const std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(cache_location.c_str()));
  if (!directory) return;
  const int at = ::dirfd(directory.get());
  std::vector<SweptEntry> kept;
  std::size_t total = 0;
  while (const dirent* found = ::readdir(directory.get())) {
    const std::string_view name = found->d_name;
    const bool entry = is_entry_name(name);
    if (!entry && !is_temporary_name(name)) continue;
    struct stat status {};
    // Never followed: a link, a directory or a device under the cache is left as it is.
    if (::fstatat(at, found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (is_stale(status, entry ? stale_allowance : std::chrono::seconds(0))) {
      ::unlinkat(at, found->d_name, 0);
    } else if (entry) {
      const auto size = static_cast<std::size_t>(std::max<off_t>(status.st_size, 0));
      kept.push_back({std::string(name), size, status.st_mtim});
      total += size;
    }
  }
  std::sort(kept.begin(), kept.end(), older);
  for (const SweptEntry& oldest : kept) {
    if (total <= size_limit) break;
    if (::unlinkat(at, oldest.name.c_str(), 0) == 0) total -= oldest.size;
  }
}

namespace {

util::loop::Task<void> sweep_cache_hourly(std::string cache_location,
                                          std::chrono::seconds stale_allowance) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    try {
      co_await util::loop::on_pool(sweep_cache, cache_location, defaults::cache_size_limit,
                                   stale_allowance);
    } catch (...) {
      util::loop::report_fault("cache sweep", std::current_exception());
    }
    timer.expires_after(defaults::cache_sweep_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::string describe(const StoreFailure& failure) {
  std::string_view step;
  switch (failure.step) {
    case StoreStep::create: step = "creating a temporary file"; break;
    case StoreStep::write: step = "writing the temporary file"; break;
    case StoreStep::sync: step = "syncing the temporary file"; break;
    case StoreStep::status: step = "reading the temporary file's status"; break;
    case StoreStep::close: step = "closing the temporary file"; break;
    case StoreStep::rename: step = "renaming the temporary file to the entry"; break;
    case StoreStep::sync_directory: step = "syncing the cache directory"; break;
  }
  return std::string(step) + ": " + std::generic_category().message(failure.error);
}

StoreResult store_cache_entry(const std::string& cache_location, const std::string& sub,
                              std::string_view body, std::optional<StoreFailure> injected) {
  const auto failed = [&injected](StoreStep step, bool succeeded) {
    return step_failed(step, succeeded, injected);
  };
  std::string temporary;
  FileDescriptor file = create_temporary(cache_location, temporary);
  if (failed(StoreStep::create, file.valid())) {
    const StoreFailure failure{StoreStep::create, errno};
    if (file.valid()) ::unlink(temporary.c_str());
    return {std::nullopt, failure};
  }
  const auto abandoned = [&](StoreStep step) {
    const StoreFailure failure{step, errno};
    ::unlink(temporary.c_str());
    return StoreResult{std::nullopt, failure};
  };
  if (failed(StoreStep::write, util::files::write_all(file.get(), body)))
    return abandoned(StoreStep::write);
  // On disk before the rename, so that after a crash the name holds the old entry or this one
  // whole, never a renamed file whose data never arrived.
  if (failed(StoreStep::sync, ::fdatasync(file.get()) == 0)) return abandoned(StoreStep::sync);
  // The identity is taken before the rename, which keeps device, inode, size and time.
  struct stat status {};
  if (failed(StoreStep::status, ::fstat(file.get(), &status) == 0))
    return abandoned(StoreStep::status);
  if (failed(StoreStep::close, file.close())) return abandoned(StoreStep::close);
  if (failed(StoreStep::rename,
             ::rename(temporary.c_str(), entry_path(cache_location, sub).c_str()) == 0))
    return abandoned(StoreStep::rename);
  StoreResult stored{identity_of(status), std::nullopt};
  // The rename itself is made durable by syncing the directory that holds the name.
  const FileDescriptor directory(
      ::open(cache_location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool directory_synced = directory.valid() && ::fsync(directory.get()) == 0;
  if (failed(StoreStep::sync_directory, directory_synced))
    stored.failure = StoreFailure{StoreStep::sync_directory, errno};
  return stored;
}

bool StoreFailureLines::due(const StoreFailure& failure,
                            std::chrono::steady_clock::time_point now) {
  const auto [last, first] = last_.try_emplace({failure.step, failure.error}, now);
  if (first) return true;
  if (now - last->second < defaults::store_failure_line_interval) return false;
  last->second = now;
  return true;
}

Listing Memo::remembered(const EntryIdentity& identity) {
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->identity == identity) {
      held_.splice(held_.begin(), held_, it);
      return it->listing;
    }
  }
  return nullptr;
}

void Memo::remember(const EntryIdentity& identity, Listing listing) {
  const auto size = static_cast<std::size_t>(identity.size);
  if (size > defaults::listing_memo_bytes) return;
  held_.push_front({identity, std::move(listing)});
  bytes_ += size;
  while (held_.size() > defaults::listing_memo_entries || bytes_ > defaults::listing_memo_bytes) {
    bytes_ -= static_cast<std::size_t>(held_.back().identity.size);
    held_.pop_back();
  }
}

util::loop::Task<Listing> cached_listing(std::shared_ptr<Images::State> images,
                                         std::string cache_location, std::string sub,
                                         EntryIdentity cached) {
  Memo& memo = images->memo;
  if (Listing known = memo.remembered(cached)) co_return known;
  Parsed parsed =
      co_await util::loop::on_pool(read_and_parse, std::move(cache_location), std::move(sub));
  if (!parsed.listing) {
    console_line({"Error reading from cached reddit file, ", parsed.error});
    co_return nullptr;
  }
  if (parsed.identity) memo.remember(*parsed.identity, parsed.listing);
  co_return parsed.listing;
}

util::loop::Task<std::optional<net::Response>> answer_to(net::Request request,
                                                         std::string reading_error) {
  net::Response response = co_await net::fetch(std::move(request));
  switch (response.failure) {
    case net::Failure::none: co_return response;
    case net::Failure::no_response: break;
    case net::Failure::reading_body: console_line({reading_error, response.error}); break;
  }
  co_return std::nullopt;
}

Listing parse_listing(std::string_view body) {
  return std::make_shared<const util::json::Document>(util::json::parse(body));
}

util::loop::Task<Fetched> parsed_for_storing(std::string body) {
  co_return co_await util::loop::on_pool(keep_parsed, std::move(body));
}

util::loop::Task<void> store_listing(std::shared_ptr<Images::State> images,
                                     std::string cache_location, std::string sub, std::string body,
                                     Listing parsed) {
  const StoreResult stored =
      co_await util::loop::on_pool(store_cache_entry, std::move(cache_location), std::move(sub),
                                   std::move(body), images->faults.store);
  if (stored.failure) {
    count_cache_store_failure(co_await boost::asio::this_coro::executor);
    if (images->store_failure_lines.due(*stored.failure, std::chrono::steady_clock::now()))
      log_warning("cache", "storing an entry failed: " + describe(*stored.failure));
  }
  if (stored.entry) images->memo.remember(*stored.entry, std::move(parsed));
}

void count_lookup(const boost::asio::any_io_executor& executor, ImageSource source, bool from_cache,
                  const Listing& listing, const std::string& link, bool stale) {
  const ImageOutcome outcome = !listing       ? ImageOutcome::error
                               : link.empty() ? ImageOutcome::not_found
                               : stale        ? ImageOutcome::stale
                               : from_cache   ? ImageOutcome::cache_hit
                                              : ImageOutcome::fetched;
  count_image_lookup(executor, source, outcome);
}

void start_cache_sweeps(const boost::asio::any_io_executor& executor, std::string cache_location,
                        std::chrono::seconds stale_allowance) {
  boost::asio::co_spawn(executor, sweep_cache_hourly(std::move(cache_location), stale_allowance),
                        util::loop::Reported{"cache sweep"});
}

void make_cache_directory(const std::string& cache_location) {
  struct stat status {};
  if (::stat(cache_location.c_str(), &status) != 0 && errno == ENOENT)
    ::mkdir(cache_location.c_str(), 0777);
}

}  // namespace marzipan::images
