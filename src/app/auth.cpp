#include "app/auth.hpp"

#include <algorithm>
#include <cstddef>

#include "app/console.hpp"
#include "bot/settings.hpp"
#include "util/files.hpp"
#include "util/json_path.hpp"
#include "util/text.hpp"

namespace marzipan::app {

namespace {

using OptionalText = Result<std::optional<std::string>>;

// A member of the first object that may be absent; when present it must be a text. The error
// names the member, never its value.
OptionalText optional_text(const util::json::Document& document, std::string_view key) {
  if (!util::json::get_value(document, {0, key})) return std::optional<std::string>{};
  auto text = util::json::get_text(document, {0, key});
  if (!text) return OptionalText::failure(std::string(key) + ": " + text.error());
  return std::optional<std::string>(std::move(text).value());
}

// Reddit user names are letters, digits, "-" and "_"; anything else would break the User-Agent.
bool usable_username(std::string_view name) {
  return name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return util::text::is_ascii_alnum(c) || c == '-' || c == '_';
         });
}

// The optional Reddit app: both of the pair or neither; a username only goes with the pair.
Result<std::optional<images::RedditApp>> reddit_app(const util::json::Document& document) {
  using Found = Result<std::optional<images::RedditApp>>;
  auto id = optional_text(document, "reddit_client_id");
  if (!id) return Found::failure(id.error());
  auto secret = optional_text(document, "reddit_client_secret");
  if (!secret) return Found::failure(secret.error());
  auto username = optional_text(document, "reddit_username");
  if (!username) return Found::failure(username.error());
  if (!id.value() && !secret.value()) return std::optional<images::RedditApp>{};
  if (!id.value()) return Found::failure("reddit_client_secret is given without reddit_client_id");
  if (!secret.value())
    return Found::failure("reddit_client_id is given without reddit_client_secret");
  std::string name = username.value().value_or("");
  if (!usable_username(name))
    return Found::failure("reddit_username holds characters no Reddit user name has");
  return std::optional<images::RedditApp>(
      images::RedditApp{std::move(*id.value()), std::move(*secret.value()), std::move(name)});
}

// The application's public key: 64 hex digits, parsed once here. The error never shows the text.
Result<std::shared_ptr<const discord::PublicKey>> public_key(const util::json::Document& document,
                                                             bool required) {
  using Found = Result<std::shared_ptr<const discord::PublicKey>>;
  auto hex = optional_text(document, "discord_public_key");
  if (!hex) return Found::failure(hex.error());
  if (!hex.value()) {
    if (required)
      return Found::failure("discord_public_key is needed to receive interactions over HTTP");
    return std::shared_ptr<const discord::PublicKey>{};
  }
  auto key = discord::PublicKey::from_hex(*hex.value());
  if (!key) return Found::failure("discord_public_key: " + key.error());
  return std::shared_ptr<const discord::PublicKey>(
      std::make_shared<discord::PublicKey>(std::move(key).value()));
}

}  // namespace

Result<Auth, AuthFailure> load_auth(std::string_view path, bool public_key_required) {
  using Loaded = Result<Auth, AuthFailure>;
  struct stat status {};
  auto contents = util::files::read_regular_file(std::string(path),
                                                 bot::settings::credentials_file_limit, status);
  if (!contents) return Loaded::failure({"Error reading auth.json file, ", contents.error()});
  // An empty or non-JSON file reads fine; it fails at the first lookup below.
  const util::json::Document document = util::json::parse(contents.value());
  struct Field {
    std::string Auth::*member;
    std::string_view key;
    std::string_view context;
  };
  static constexpr Field fields[] = {
      {&Auth::discord, "discord", "Error parsing discord token, "},
      {&Auth::imgur, "imgur", "Error parsing imgur token, "},
      {&Auth::wolfram, "wolfram", "Error parsing wolfram token, "},
  };
  Auth loaded;
  for (const Field& field : fields) {
    auto token = util::json::get_text(document, {0, field.key});
    if (!token) return Loaded::failure({std::string(field.context), token.error()});
    loaded.*field.member = std::move(token).value();
  }
  auto app = reddit_app(document);
  if (!app) return Loaded::failure({"Error parsing reddit credentials, ", app.error()});
  loaded.reddit = std::move(app).value();
  auto key = public_key(document, public_key_required);
  if (!key) return Loaded::failure({"Error parsing discord public key, ", key.error()});
  loaded.discord_public_key = std::move(key).value();
  return loaded;
}

Auth build_auth(bool public_key_required) {
  auto loaded = load_auth(bot::settings::credentials_file, public_key_required);
  if (!loaded) stop_abnormally(loaded.error().context, loaded.error().error);
  return std::move(loaded).value();
}

}  // namespace marzipan::app
