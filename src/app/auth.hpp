#pragma once
// The credentials file.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discord/signature.hpp"
#include "images/reddit_app.hpp"
#include "util/result.hpp"

namespace marzipan::app {

struct Auth {
  std::string discord;  // the bot token
  std::string imgur;
  std::string wolfram;
  std::optional<images::RedditApp> reddit;  // none: Reddit is asked without credentials
  // The application's key that signs the interactions Discord posts; null when not given.
  std::shared_ptr<const discord::PublicKey> discord_public_key;
};

// Why loading failed: the context text the operator sees first, and the underlying error.
struct AuthFailure {
  std::string context;
  std::string error;
};

// Reads and checks the credentials file, or says why it cannot be used. "discord_public_key" is
// checked when present and must be there when `public_key_required`.
Result<Auth, AuthFailure> load_auth(std::string_view path, bool public_key_required = false);

// The credentials file of the working directory, loaded once at start-up; or the process stops.
// The public key is required when interactions are received over HTTP.
Auth build_auth(bool public_key_required);

}  // namespace marzipan::app
