#pragma once
// The credentials file.
#include <string>
#include <string_view>

#include "util/lookup.hpp"

namespace marzipan {

struct Auth {
  std::string discord;  // the bot token
  std::string imgur;
  std::string wolfram;
};

// Filled once at start-up by build_auth, read-only afterwards.
extern Auth auth;

// Why loading failed: the context text the operator sees first, and the underlying error.
struct AuthFailure {
  std::string context;
  std::string error;
};

// Reads and checks the credentials file; on failure `failure` is set and the Auth is incomplete.
Lookup<Auth> load_auth(std::string_view path, AuthFailure& failure);

// Loads the credentials file of the working directory into `auth`, or stops the process.
void build_auth();

}  // namespace marzipan
