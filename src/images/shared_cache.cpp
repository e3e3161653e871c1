#include "images/shared_cache.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "images/metrics.hpp"
#include "net/defaults.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

constexpr std::string_view entry_magic = "marzipan-listing 1 ";
constexpr std::size_t stamp_limit = 32;
constexpr auto error_line_interval = std::chrono::minutes(1);
constexpr std::string_view adult_subreddits_name = "adult-subreddits";
// A time past what the clock can hold (the year 2255 here) is not the bot's.
constexpr std::uint64_t latest_milliseconds = 9000000000000;

using Clock = std::chrono::steady_clock;

// Counted, and printed unless a line was printed within the minute before (`last_error_line`).
void report_failure(const boost::asio::any_io_executor& executor,
                    std::optional<Clock::time_point>& last_error_line, std::string_view error) {
  count_shared_cache(executor, SharedCacheEvent::error);
  const auto now = Clock::now();
  if (last_error_line && now - *last_error_line < error_line_interval) return;
  last_error_line = now;
  log_warning("shared cache", error);
}

// Digits only, without leading zeros: one way to write each number, as the bot writes it.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next field of `text` up to `separator`, taken off `text`.
std::optional<std::string_view> field(std::string_view& text, char separator) {
  const std::size_t end = text.find(separator);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view found = text.substr(0, end);
  text.remove_prefix(end + 1);
  return found;
}

std::int64_t unix_milliseconds(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::timespec as_timespec(SystemTime time) {
  const std::int64_t ms = unix_milliseconds(time);
  std::timespec spec{};
  spec.tv_sec = static_cast<std::time_t>(ms / 1000);
  spec.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return spec;
}

// The memo's name for one version of one key's entry.
EntryIdentity identity_of(const std::string& key, const EntryHeader& header) {
  EntryIdentity identity;
  identity.size = static_cast<off_t>(header.length);
  identity.modified = as_timespec(header.fetched);
  identity.version = key + " " + header.stamp;
  return identity;
}

std::string new_stamp(util::random::Source& source) {
  constexpr std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  char digits[17] = {};
  const auto value = static_cast<std::uint64_t>(util::random::below(source, bound));
  const auto [end, error] = std::to_chars(digits, digits + 16, value, 16);
  (void)error;
  return std::string(digits, end);
}

SharedCache::Entry entry_of(SharedCache::Outcome outcome, const EntryHeader* header = nullptr,
                            Listing listing = nullptr) {
  SharedCache::Entry entry;
  entry.outcome = outcome;
  if (header != nullptr) {
    entry.fetched = header->fetched;
    entry.links_escaped = links_escaped_by(header->stamp);
  }
  entry.listing = std::move(listing);
  return entry;
}

constexpr std::string_view escaped_tag = "/escaped";
constexpr std::string_view raw_tag = "/raw";

std::string milliseconds_text(std::chrono::milliseconds ttl) {
  return std::to_string(std::max<std::int64_t>(ttl.count(), 1));
}

using Kind = net::RedisReply::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::nil: return "nil";
    case Kind::text: return "a string";
    case Kind::status: return "a status";
    case Kind::error: return "an error";
    case Kind::integer: return "an integer";
    case Kind::array: return "an array";
  }
  return "an unknown reply";
}

// Why a command has no answer: the key holds a value of another type (a miss of that key), or
// the cache failed.
enum class Fault { key, cache };

// The reply of `command` when it is one the command gives, of one of `kinds`; else the fault,
// reported. A reply of another kind is no answer at all: never taken for "absent" or "held".
Result<net::RedisReply, Fault> checked(const boost::asio::any_io_executor& executor,
                                       std::optional<Clock::time_point>& last_error_line,
                                       Result<net::RedisReply> reply, std::string_view command,
                                       std::initializer_list<Kind> kinds) {
  using Checked = Result<net::RedisReply, Fault>;
  if (!reply) {
    report_failure(executor, last_error_line, reply.error());
    return Checked::failure(Fault::cache);
  }
  const Kind kind = reply.value().kind;
  if (kind == Kind::error) {
    report_failure(executor, last_error_line, std::string(command) + ": " + reply.value().text);
    return Checked::failure(net::redis_key_error(reply.value().text) ? Fault::key : Fault::cache);
  }
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    report_failure(executor, last_error_line,
                   std::string(command) + " answered with " + std::string(kind_name(kind)));
    return Checked::failure(Fault::cache);
  }
  return std::move(reply).value();
}

// Deletes the lock KEYS[1] only while it holds the stamp ARGV[1] it was taken with: one that
// expired under its holder may be another process's by now.
constexpr std::string_view release_source =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
    "return 0";

}  // namespace

std::string encode_entry(SystemTime fetched, std::string_view stamp, std::string_view body) {
  std::string value(entry_magic);
  value += std::to_string(std::max<std::int64_t>(unix_milliseconds(fetched), 0));
  value += ' ';
  value += std::to_string(body.size());
  value += ' ';
  value += stamp;
  value += '\n';
  value += body;
  return value;
}

std::optional<EntryHeader> decode_entry_header(std::string_view value) {
  const std::string_view whole = value;
  if (!value.starts_with(entry_magic)) return std::nullopt;
  value.remove_prefix(entry_magic.size());
  const auto fetched = field(value, ' ');
  const auto length = field(value, ' ');
  const auto stamp = field(value, '\n');
  if (!fetched || !length || !stamp) return std::nullopt;
  const auto milliseconds = decimal(*fetched);
  const auto bytes = decimal(*length);
  // A body past any answer accepted is not the bot's.
  if (!milliseconds || *milliseconds > latest_milliseconds || !bytes ||
      *bytes > net::defaults::response_body_limit || stamp->empty() ||
      stamp->size() > stamp_limit || !util::text::visible_ascii(*stamp))
    return std::nullopt;
  EntryHeader header;
  header.fetched = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(*milliseconds))));
  header.length = static_cast<std::size_t>(*bytes);
  header.stamp = std::string(*stamp);
  header.size = whole.size() - value.size();
  if (header.size > entry_header_limit) return std::nullopt;
  return header;
}

std::optional<std::string_view> decode_entry_body(std::string_view value,
                                                  const EntryHeader& header) {
  if (value.size() < header.size || value.size() - header.size != header.length)
    return std::nullopt;
  return value.substr(header.size);
}

std::optional<bool> links_escaped_by(std::string_view stamp) {
  if (stamp.ends_with(escaped_tag)) return true;
  if (stamp.ends_with(raw_tag)) return false;
  return std::nullopt;
}

SharedCache::SharedCache(const boost::asio::any_io_executor& executor, net::RedisEndpoint endpoint,
                         std::string prefix, net::RedisLimits limits)
    : client_(executor, std::move(endpoint), limits),
      prefix_(std::move(prefix)),
      release_(std::string(release_source)) {}

std::string SharedCache::listing_key(std::string_view source, std::string_view word) const {
  return prefix_ + std::string(source) + ":" + std::string(word);
}

std::string SharedCache::key(std::string_view name) const { return prefix_ + std::string(name); }

util::loop::Task<SharedCache::Entry> SharedCache::listing(std::string key) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> range{"GETRANGE", key, "0", std::to_string(entry_header_limit - 1)};
  auto answer = co_await client_.reply(std::move(range));
  const auto start =
      checked(executor, last_error_line_, std::move(answer), "GETRANGE", {Kind::text});
  // A key holding another type is a miss: the listing stored after the fetch replaces it.
  if (!start) co_return entry_of(start.error() == Fault::key ? Outcome::absent : Outcome::failed);
  const auto header = decode_entry_header(start.value().text);
  if (!header) co_return entry_of(Outcome::absent);
  if (Listing known = memo_.remembered(identity_of(key, *header)))
    co_return entry_of(Outcome::found, &*header, std::move(known));
  std::vector<std::string> command{"GET", key};
  auto read = co_await client_.reply(std::move(command));
  auto whole = checked(executor, last_error_line_, std::move(read), "GET", {Kind::text, Kind::nil});
  if (!whole) co_return entry_of(whole.error() == Fault::key ? Outcome::absent : Outcome::failed);
  // Read anew: the entry may have been replaced between the two commands.
  std::string value = std::move(whole.value().text);
  const auto current = decode_entry_header(value);
  if (!current || !decode_entry_body(value, *current)) co_return entry_of(Outcome::absent);
  value.erase(0, current->size);
  Listing parsed = co_await util::loop::on_pool(parse_listing, std::move(value));
  memo_.remember(identity_of(key, *current), parsed);
  co_return entry_of(Outcome::found, &*current, std::move(parsed));
}

util::loop::Task<void> SharedCache::store_listing(std::string key, std::string body, Listing parsed,
                                                  std::chrono::milliseconds ttl,
                                                  bool links_escaped) const {
  const SystemTime now = std::chrono::system_clock::now();
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string stamp =
      new_stamp(util::random::of(executor)) + std::string(links_escaped ? escaped_tag : raw_tag);
  std::string value = encode_entry(now, stamp, body);
  const auto header = decode_entry_header(value);
  std::vector<std::string> command{"SET", key, std::move(value), "PX", milliseconds_text(ttl)};
  auto answer = co_await client_.reply(std::move(command));
  if (!checked(executor, last_error_line_, std::move(answer), "SET", {Kind::status})) co_return;
  if (header) memo_.remember(identity_of(key, *header), std::move(parsed));
}

util::loop::Task<SharedCache::Lock> SharedCache::lock(std::string key,
                                                      std::chrono::milliseconds ttl) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::string stamp = new_stamp(util::random::of(executor));
  std::vector<std::string> command{"SET", key, stamp, "NX", "PX", milliseconds_text(ttl)};
  auto answer = co_await client_.reply(std::move(command));
  const auto taken =
      checked(executor, last_error_line_, std::move(answer), "SET NX", {Kind::status, Kind::nil});
  if (!taken) co_return Lock::failed;
  if (taken.value().kind == Kind::nil) co_return Lock::held;
  held_locks_[std::move(key)] = std::move(stamp);
  co_return Lock::taken;
}

util::loop::Task<void> SharedCache::unlock(std::string key) const {
  const auto held = held_locks_.find(key);
  if (held == held_locks_.end()) co_return;  // never taken here, or released by a stop
  std::string stamp = std::move(held->second);
  held_locks_.erase(held);
  co_await release(std::move(key), std::move(stamp));
}

util::loop::Task<void> SharedCache::release(std::string key, std::string stamp) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Built apart from the call: GCC 12 miscompiles a co_await with braced arguments.
  std::vector<std::string> keys{std::move(key)};
  std::vector<std::string> stamps{std::move(stamp)};
  auto answer = co_await client_.run_script(release_, std::move(keys), std::move(stamps));
  (void)checked(executor, last_error_line_, std::move(answer), "the lock's release",
                {Kind::integer});
}

util::loop::Task<void> SharedCache::release_locks() const {
  // Taken out first: a lookup that ends meanwhile finds its lock gone and leaves it.
  auto held = std::exchange(held_locks_, {});
  for (auto& [key, stamp] : held) co_await release(key, std::move(stamp));
}

util::loop::Task<std::optional<std::string>> SharedCache::value(std::string key) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> command{"GET", std::move(key)};
  auto answer = co_await client_.reply(std::move(command));
  auto got = checked(executor, last_error_line_, std::move(answer), "GET", {Kind::text, Kind::nil});
  if (!got || got.value().kind != Kind::text) co_return std::nullopt;
  co_return std::move(got.value().text);
}

util::loop::Task<void> SharedCache::set_value(std::string key, std::string value,
                                              std::chrono::milliseconds ttl) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> command{"SET", std::move(key), std::move(value), "PX",
                                   milliseconds_text(ttl)};
  auto answer = co_await client_.reply(std::move(command));
  (void)checked(executor, last_error_line_, std::move(answer), "SET", {Kind::status});
}

util::loop::Task<void> SharedCache::remove(std::string key) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> command{"DEL", std::move(key)};
  auto answer = co_await client_.reply(std::move(command));
  (void)checked(executor, last_error_line_, std::move(answer), "DEL", {Kind::integer});
}

util::loop::Task<void> SharedCache::remember_adult(std::string name, SystemTime seen,
                                                   std::size_t capacity,
                                                   std::chrono::hours life) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::string set = key(adult_subreddits_name);
  const auto oldest = unix_milliseconds(seen - life);
  // The name, then the bounds: names seen too long ago, then the oldest past the capacity; the
  // set itself goes when nobody has added to it for a whole life.
  std::vector<std::vector<std::string>> commands{
      {"ZADD", set, std::to_string(unix_milliseconds(seen)), std::move(name)},
      {"ZREMRANGEBYSCORE", set, "-inf", "(" + std::to_string(oldest)},
      {"ZREMRANGEBYRANK", set, "0", std::to_string(-static_cast<long long>(capacity) - 1)},
      {"PEXPIRE", set,
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(life).count())}};
  for (auto& command : commands) {
    const std::string name_of_command = command.front();
    auto answer = co_await client_.reply(std::move(command));
    if (!checked(executor, last_error_line_, std::move(answer), name_of_command, {Kind::integer}))
      co_return;
  }
}

util::loop::Task<std::optional<SystemTime>> SharedCache::adult_seen(std::string name) const {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::string> command{"ZSCORE", key(adult_subreddits_name), std::move(name)};
  auto answer = co_await client_.reply(std::move(command));
  auto score =
      checked(executor, last_error_line_, std::move(answer), "ZSCORE", {Kind::text, Kind::nil});
  if (!score || score.value().kind != Kind::text) co_return std::nullopt;
  // Scores come back as Redis writes doubles; the bot writes whole milliseconds.
  double milliseconds = 0;
  const std::string& text = score.value().text;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size() || !(milliseconds >= 0) ||
      milliseconds > static_cast<double>(latest_milliseconds))
    co_return std::nullopt;
  co_return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))));
}

}  // namespace marzipan::images
