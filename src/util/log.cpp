#include "util/log.hpp"

#include <cstdio>
#include <ctime>

namespace marzipan {

void log_error(std::string_view component, std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s [ERROR] %.*s: %.*s\n", stamp, static_cast<int>(component.size()),
               component.data(), static_cast<int>(text.size()), text.data());
}

}  // namespace marzipan
