#include "auth.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "console.hpp"
#include "settings.hpp"
#include "util/json_path.hpp"

namespace marzipan {

Auth auth;

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Lookup<std::string> read_whole_file(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Lookup<std::string>::failure("open " + path + ": " + std::strerror(errno));
  std::string contents;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) contents.append(buffer, got);
  // A directory opens fine on Linux and fails only at the first read.
  if (std::ferror(file.get())) return Lookup<std::string>::failure("read " + path + ": " + std::strerror(errno));
  return contents;
}

}  // namespace

Lookup<Auth> load_auth(std::string_view path, AuthFailure& failure) {
  auto contents = read_whole_file(std::string(path));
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
