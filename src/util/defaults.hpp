#pragma once
// The program's own identity, fixed at build time and the same for every layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marzipan::util::defaults {

using namespace std::chrono_literals;

// The bot itself.
inline constexpr std::string_view bot_name = "Marzipan";
inline constexpr std::string_view version = MARZIPAN_VERSION;
inline constexpr std::string_view source_address = MARZIPAN_SOURCE_ADDRESS;

// A temporary file this old was left by a process that was killed while writing it: no write
// takes this long.
inline constexpr std::chrono::seconds leftover_temporary_age = 60s;

}  // namespace marzipan::util::defaults
