#include "app/console.hpp"

#include <cstdio>
#include <cstdlib>

namespace marzipan::app {

void stop_abnormally(std::string_view context, std::string_view error) {
  std::fwrite(context.data(), 1, context.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(error.size()), error.data());
  std::fflush(stderr);
  // Ends at once, as the bot's orderly stop does: the event loop may be running, and the
  // process's static objects must not be destroyed under it.
  std::_Exit(2);
}

void stop_on_bad_setting(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace marzipan::app
