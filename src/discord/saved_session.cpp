#include "discord/saved_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <system_error>

#include "discord/defaults.hpp"
#include "discord/gateway.hpp"
#include "discord/rest.hpp"
#include "util/files.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

namespace marzipan::discord {

namespace {

constexpr std::size_t session_id_limit = 256;
constexpr std::int64_t most_shards = 1 << 16;

using Parsed = Result<SavedSession>;

std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// An ID from READY: empty or a snowflake.
bool usable_id(std::string_view id) { return id.empty() || is_snowflake(id); }

}  // namespace

std::string saved_session_file(const std::optional<Shard>& shard) {
  if (!shard) return "gateway-session.json";
  return "gateway-session-shard-" + std::to_string(shard->id) + ".json";
}

std::string saved_session_text(const SavedSession& saved) {
  boost::json::object o;
  o["session_id"] = saved.session_id;
  if (saved.sequence)
    o["sequence"] = *saved.sequence;
  else
    o["sequence"] = nullptr;
  o["resume_url"] = saved.resume_url;
  if (saved.shard)
    o["shard"] = boost::json::array{saved.shard->id, saved.shard->count};
  else
    o["shard"] = nullptr;
  o["api_version"] = saved.api_version;
  o["saved_at"] = unix_seconds(saved.saved_at);
  o["user_id"] = saved.user_id;
  o["application_id"] = saved.application_id;
  return boost::json::serialize(o) + "\n";
}

Parsed parse_saved_session(std::string_view text) {
  const auto document = json::parse(text);
  if (!document.error.empty() || document.trailing_text || !document.root.is_object())
    return Parsed::failure("not a JSON object");
  SavedSession saved;
  auto id = json::get_text(document, {"session_id"});
  if (!id || id.value().empty() || id.value().size() > session_id_limit ||
      !text::visible_ascii(id.value()))
    return Parsed::failure("no usable session_id");
  saved.session_id = std::move(id).value();

  const auto sequence = json::get_value(document, {"sequence"});
  if (!sequence) return Parsed::failure("no sequence");
  if (!sequence.value()->is_null()) {
    const auto number = json::get_integer(document, {"sequence"});
    if (!number || number.value() < 0) return Parsed::failure("no usable sequence");
    saved.sequence = number.value();
  }

  const auto api = json::get_integer(document, {"api_version"});
  if (!api || (api.value() != 6 && api.value() != 10)) return Parsed::failure("no usable api_version");
  saved.api_version = static_cast<int>(api.value());

  auto url = json::get_text(document, {"resume_url"});
  if (!url || url.value().size() > defaults::resume_address_limit ||
      (!url.value().empty() && !parse_gateway_address(url.value(), saved.api_version)))
    return Parsed::failure("no usable resume_url");
  saved.resume_url = std::move(url).value();

  const auto shard = json::get_value(document, {"shard"});
  if (!shard) return Parsed::failure("no shard");
  if (!shard.value()->is_null()) {
    const auto shard_id = json::get_integer(document, {"shard", 0});
    const auto count = json::get_integer(document, {"shard", 1});
    if (!shard.value()->is_array() || shard.value()->as_array().size() != 2 || !shard_id ||
        !count || shard_id.value() < 0 || count.value() < 1 || count.value() > most_shards ||
        shard_id.value() >= count.value())
      return Parsed::failure("no usable shard");
    saved.shard = Shard{shard_id.value(), count.value()};
  }

  const auto at = json::get_integer(document, {"saved_at"});
  // Up to the year 9999: no later time can overflow the clock's arithmetic.
  if (!at || at.value() < 0 || at.value() > 253402300799) return Parsed::failure("no usable saved_at");
  saved.saved_at = std::chrono::system_clock::time_point(std::chrono::seconds(at.value()));

  auto user = json::get_text(document, {"user_id"});
  auto application = json::get_text(document, {"application_id"});
  if (!user || !usable_id(user.value()) || !application || !usable_id(application.value()))
    return Parsed::failure("no usable user_id or application_id");
  saved.user_id = std::move(user).value();
  saved.application_id = std::move(application).value();
  return saved;
}

Result<std::optional<SavedSession>> take_saved_session(
    const std::string& directory, const std::optional<Shard>& shard, int api_version,
    std::chrono::seconds within, std::chrono::system_clock::time_point now) {
  using Found = Result<std::optional<SavedSession>>;
  const std::string path = directory + "/" + saved_session_file(shard);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return std::optional<SavedSession>{};
  auto text = files::read_regular_file(path, defaults::saved_session_limit, status);
  if (!text)
    return Found::failure("The saved gateway session is unusable (" + text.error() +
                          "); identifying");
  // Used at most once: a session resumed by two processes would have two owners.
  const bool removed = ::unlink(path.c_str()) == 0;
  if (!removed) {
    return Found::failure("The saved gateway session " + path + " cannot be removed (" +
                          std::generic_category().message(errno) + "); identifying");
  }
  auto parsed = parse_saved_session(text.value());
  if (!parsed)
    return Found::failure("The saved gateway session " + path + " is corrupt (" + parsed.error() +
                          "); identifying");
  const SavedSession& saved = parsed.value();
  const bool same_shard = saved.shard.has_value() == shard.has_value() &&
                          (!shard || (saved.shard->id == shard->id &&
                                      saved.shard->count == shard->count));
  const auto age = now - saved.saved_at;
  if (!same_shard || saved.api_version != api_version || age < std::chrono::seconds(0) ||
      age >= within)
    return std::optional<SavedSession>{};
  return std::optional<SavedSession>(std::move(parsed).value());
}

Outcome store_saved_session(const std::string& directory, const SavedSession& saved) {
  return files::replace_file(directory, saved_session_file(saved.shard), saved_session_text(saved),
                             S_IRUSR | S_IWUSR);
}

}  // namespace marzipan::discord
