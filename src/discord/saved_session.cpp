#include "discord/saved_session.hpp"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <system_error>

#include "discord/defaults.hpp"
#include "discord/gateway.hpp"
#include "discord/protocol.hpp"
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

constexpr std::string_view claim_suffix = ".claimed-";

// A claim `name` of the session file `file` left by a process that is gone (killed before it
// could save the session again): "FILE.claimed-PID" with no such process, or with this
// process's own ID, which it has not claimed with yet (a container's bot is always PID 1).
bool abandoned_claim(std::string_view name, std::string_view file) {
  if (!name.starts_with(file) || name.substr(file.size()).find(claim_suffix) != 0) return false;
  const std::string_view digits = name.substr(file.size() + claim_suffix.size());
  if (digits.empty() || digits.size() > 9 || !util::text::all_digits(digits)) return false;
  const pid_t pid = std::stoi(std::string(digits));
  return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

// Takes over an abandoned claim of `file` in `directory` as `claimed`: of two processes only one
// renames it. False when there is none.
bool take_abandoned_claim(const std::string& directory, const std::string& file,
                          const std::string& claimed) {
  const auto closer = [](DIR* d) { ::closedir(d); };
  const std::unique_ptr<DIR, decltype(closer)> listing(::opendir(directory.c_str()), closer);
  if (!listing) return false;
  while (const dirent* found = ::readdir(listing.get())) {
    if (!abandoned_claim(found->d_name, file)) continue;
    if (::rename((directory + "/" + found->d_name).c_str(), claimed.c_str()) == 0) return true;
  }
  return false;
}

// An ID from READY: empty or a snowflake.
bool usable_id(std::string_view id) { return id.empty() || is_snowflake(id); }

}  // namespace

std::string bot_id_of_token(std::string_view token) {
  // base64url without padding, as Discord writes it, of a snowflake's digits.
  constexpr std::size_t encoded_limit = (protocol::snowflake_length_limit + 2) / 3 * 4;
  const std::string_view first = token.substr(0, token.find('.'));
  if (first.empty() || first.size() > encoded_limit) return {};
  std::string standard(first);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  std::string decoded(standard.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  if (length <= 0) return {};
  decoded.resize(static_cast<std::size_t>(length));
  // The padding decodes to zero bytes at the end.
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  return is_snowflake(decoded) ? decoded : std::string();
}

std::string saved_session_file(std::string_view bot_id, const std::optional<Shard>& shard) {
  std::string name = "gateway-session";
  if (!bot_id.empty()) name += "-" + std::string(bot_id);
  if (shard) name += "-shard-" + std::to_string(shard->id);
  return name + ".json";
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
  o["api_version"] = number(saved.api_version);
  o["saved_at"] = unix_seconds(saved.saved_at);
  o["user_id"] = saved.user_id;
  o["application_id"] = saved.application_id;
  return boost::json::serialize(o) + "\n";
}

Parsed parse_saved_session(std::string_view text) {
  const auto document = util::json::parse(text);
  if (!document.error.empty() || document.trailing_text || !document.root.is_object())
    return Parsed::failure("not a JSON object");
  SavedSession saved;
  auto id = util::json::get_text(document, {"session_id"});
  if (!id || id.value().empty() || id.value().size() > session_id_limit ||
      !util::text::visible_ascii(id.value()))
    return Parsed::failure("no usable session_id");
  saved.session_id = std::move(id).value();

  const auto sequence = util::json::get_value(document, {"sequence"});
  if (!sequence) return Parsed::failure("no sequence");
  if (!sequence.value()->is_null()) {
    const auto number = util::json::get_integer(document, {"sequence"});
    if (!number || number.value() < 0) return Parsed::failure("no usable sequence");
    saved.sequence = number.value();
  }

  const auto api = util::json::get_integer(document, {"api_version"});
  const auto version = api ? api_version_numbered(api.value()) : std::nullopt;
  if (!version) return Parsed::failure("no usable api_version");
  saved.api_version = *version;

  auto url = util::json::get_text(document, {"resume_url"});
  if (!url || url.value().size() > defaults::resume_address_limit ||
      (!url.value().empty() && !parse_gateway_address(url.value(), saved.api_version)))
    return Parsed::failure("no usable resume_url");
  saved.resume_url = std::move(url).value();

  const auto shard = util::json::get_value(document, {"shard"});
  if (!shard) return Parsed::failure("no shard");
  if (!shard.value()->is_null()) {
    const auto shard_id = util::json::get_integer(document, {"shard", 0});
    const auto count = util::json::get_integer(document, {"shard", 1});
    if (!shard.value()->is_array() || shard.value()->as_array().size() != 2 || !shard_id ||
        !count || shard_id.value() < 0 || count.value() < 1 || count.value() > most_shards ||
        shard_id.value() >= count.value())
      return Parsed::failure("no usable shard");
    saved.shard = Shard{shard_id.value(), count.value()};
  }

  const auto at = util::json::get_integer(document, {"saved_at"});
  // Up to the year 9999: no later time can overflow the clock's arithmetic.
  if (!at || at.value() < 0 || at.value() > 253402300799)
    return Parsed::failure("no usable saved_at");
  saved.saved_at = std::chrono::system_clock::time_point(std::chrono::seconds(at.value()));

  auto user = util::json::get_text(document, {"user_id"});
  auto application = util::json::get_text(document, {"application_id"});
  if (!user || !usable_id(user.value()) || !application || !usable_id(application.value()))
    return Parsed::failure("no usable user_id or application_id");
  saved.user_id = std::move(user).value();
  saved.application_id = std::move(application).value();
  return saved;
}

Result<std::optional<ClaimedSession>> claim_saved_session(
    const std::string& directory, std::string_view bot_id, const std::optional<Shard>& shard,
    ApiVersion api_version, std::chrono::seconds within,
    std::chrono::system_clock::time_point now) {
  using Found = Result<std::optional<ClaimedSession>>;
  const std::string file = saved_session_file(bot_id, shard);
  const std::string path = directory + "/" + file;
  const std::string claimed = path + std::string(claim_suffix) + std::to_string(::getpid());
  // The rename is the claim: of two processes renaming one file, only one finds it.
  if (::rename(path.c_str(), claimed.c_str()) != 0) {
    if (errno == ENOENT) {
      if (!take_abandoned_claim(directory, file, claimed)) return std::optional<ClaimedSession>{};
    } else {
      return Found::failure("The saved gateway session " + path + " cannot be claimed (" +
                            std::generic_category().message(errno) + "); identifying");
    }
  }
  struct stat status {};
  auto text = util::files::read_regular_file(claimed, defaults::saved_session_limit, status);
  if (!text) {
    release_claim(claimed);
    return Found::failure("The saved gateway session is unusable (" + text.error() +
                          "); identifying");
  }
  auto parsed = parse_saved_session(text.value());
  if (!parsed) {
    release_claim(claimed);
    return Found::failure("The saved gateway session " + path + " is corrupt (" + parsed.error() +
                          "); identifying");
  }
  const SavedSession& saved = parsed.value();
  const bool same_shard =
      saved.shard.has_value() == shard.has_value() &&
      (!shard || (saved.shard->id == shard->id && saved.shard->count == shard->count));
  // A session READY gave another bot is not this one's, whatever its file is called.
  const bool same_bot = bot_id.empty() || saved.user_id.empty() || saved.user_id == bot_id;
  const auto age = now - saved.saved_at;
  if (!same_shard || !same_bot || saved.api_version != api_version ||
      age < std::chrono::seconds(0) || age >= within) {
    release_claim(claimed);
    return std::optional<ClaimedSession>{};
  }
  return std::optional<ClaimedSession>(ClaimedSession{std::move(parsed).value(), claimed});
}

void release_claim(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

Outcome store_saved_session(const std::string& directory, std::string_view bot_id,
                            const SavedSession& saved) {
  return util::files::replace_file(directory, saved_session_file(bot_id, saved.shard),
                                   saved_session_text(saved), S_IRUSR | S_IWUSR);
}

}  // namespace marzipan::discord
