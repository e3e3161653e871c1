#pragma once
// What every fuzz target shares: a broken invariant aborts with its line, which libFuzzer records
// as a crash together with the input that caused it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

namespace marzipan::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input read from the front: a few leading bytes choose how the rest is used, so a seed is
// written as those bytes followed by the text itself. Past the end everything reads as zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  // The bytes up to `end` (dropped) or at most `longest` bytes.
  std::string_view text_until(char end, std::size_t longest) {
    const std::size_t stop = std::min(rest_.find(end), std::min(longest, rest_.size()));
    const std::string_view text = rest_.substr(0, stop);
    rest_.remove_prefix(stop < rest_.size() && rest_[stop] == end ? stop + 1 : stop);
    return text;
  }
  template <class T>
  T raw() {
    T value{};
    if (rest_.size() < sizeof value) return value;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace marzipan::fuzz
