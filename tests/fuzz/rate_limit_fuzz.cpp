// Rate-limit waits as a hostile server writes them (Retry-After, retry_after, the reset
// headers): a wait is absent or a finite wait within [0, 1 hour], whatever the text and unit.
// The first byte picks the unit: below 200 seconds or milliseconds, else the next 8 bytes are one.
#include <chrono>
#include <string>

#include "discord/rest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marzipan;
  using namespace std::chrono;
  fuzz::Input input(data, size);
  constexpr double units[] = {1000.0, 1.0};
  const std::uint8_t choice = input.byte();
  const double unit = choice < 200 ? units[choice % 2] : input.raw<double>();
  const std::string text(input.rest());

  const auto wait = discord::rate_limit_wait(text, unit);
  if (!wait) return 0;
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(*wait >= milliseconds(0));
  FUZZ_CHECK(*wait <= hours(1));
  return 0;
}
