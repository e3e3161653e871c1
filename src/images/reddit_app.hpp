#pragma once
// The credentials of a registered Reddit app, as the picture lookup needs them.
#include <string>

namespace marzipan::images {

// A Reddit app (of the "script" or "web" kind) that asks Reddit's API with application-only
// tokens. The secret is never printed.
struct RedditApp {
  std::string client_id;
  std::string client_secret;
  std::string username;  // the developer's Reddit user for the User-Agent; may be empty
};

}  // namespace marzipan::images
