// The credentials file with hostile contents: loading fails with one of its own context texts
// or yields the three tokens, never anything in between.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/auth.hpp"
#include "fuzz_check.hpp"

namespace {

// One scratch file for the whole run, rewritten for every input and removed at exit.
struct ScratchFile {
  ScratchFile() {
    const char* directory = std::getenv("TMPDIR");
    path = std::string(directory != nullptr ? directory : "/tmp") + "/marzipan-auth-XXXXXX";
    fd = ::mkstemp(path.data());
    FUZZ_CHECK(fd >= 0);
  }
  ~ScratchFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void replace(const std::uint8_t* data, std::size_t size) const {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
      FUZZ_CHECK(n > 0);
      written += static_cast<std::size_t>(n);
    }
  }
  std::string path;
  int fd = -1;
};

bool is_context_text(std::string_view context) {
  return context == "Error reading auth.json file, " ||
         context == "Error parsing discord token, " || context == "Error parsing imgur token, " ||
         context == "Error parsing wolfram token, " ||
         context == "Error parsing reddit credentials, " ||
         context == "Error parsing discord public key, ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  using namespace marzipan::app;
  static const ScratchFile file;
  file.replace(data, size);
  const auto loaded = load_auth(file.path);
  const AuthFailure& failure = loaded.error();
  if (loaded) {
    const Auth& tokens = loaded.value();
    FUZZ_CHECK(tokens.discord.size() + tokens.imgur.size() + tokens.wolfram.size() <= size);
  } else {
    FUZZ_CHECK(is_context_text(failure.context));
    FUZZ_CHECK(!failure.error.empty());
  }
  return 0;
}
