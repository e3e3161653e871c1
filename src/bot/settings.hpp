#pragma once
// The bot's own fixed values. Each lower layer keeps its defaults beside its code
// (util/, net/, discord/, images/defaults.hpp) and takes other values as parameters.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marzipan::bot::settings {

using namespace std::chrono_literals;

inline constexpr std::string_view credentials_file = "auth.json";
// A credentials file is a few hundred bytes; a larger one is not one.
inline constexpr std::size_t credentials_file_limit = 1u << 20;

// A graceful stop (with a state directory): the answers in flight get this long, and the gateway
// is closed with "service restart", which, unlike 1000 and 1001, leaves the session resumable.
inline constexpr auto stop_grace = 10s;
inline constexpr auto resume_within = 5min;  // a saved session older than this identifies anew

inline constexpr std::size_t autocomplete_word_limit = 10000;
// A picture ready within this is an interaction's answer at once; later, the answer is deferred
// (Discord wants one within 3 s) and edited when the picture comes, while the token lives.
inline constexpr auto interaction_answer_at_once = 2s;

}  // namespace marzipan::bot::settings
