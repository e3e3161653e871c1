#include "auth.hpp"

#include <cstddef>

#include "console.hpp"
#include "settings.hpp"
#include "util/files.hpp"
#include "util/json_path.hpp"

namespace marzipan {

Auth auth;

namespace {


}  // namespace

Lookup<Auth> load_auth(std::string_view path, AuthFailure& failure) {
  struct stat status {};
  auto contents =
      files::read_regular_file(std::string(path), settings::credentials_file_limit, status);
  if (!contents) {
    failure = {"Error reading auth.json file, ", contents.error()};
    return Lookup<Auth>::failure(contents.error());
  }
  // An empty or non-JSON file reads fine; it fails at the first lookup below.
  const json::Document document = json::parse(contents.value());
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
    auto token = json::get_text(document, {0, field.key});
    if (!token) {
      failure = {std::string(field.context), token.error()};
      return Lookup<Auth>::failure(token.error());
    }
    loaded.*field.member = std::move(token).value();
  }
  return loaded;
}

void build_auth() {
  AuthFailure failure;
  auto loaded = load_auth(settings::credentials_file, failure);
  if (!loaded) stop_abnormally(failure.context, failure.error);
  auth = std::move(loaded).value();
}

}  // namespace marzipan
