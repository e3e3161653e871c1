#pragma once
// The words /picture's autocomplete offers, held in memory so a keystroke never scans cache/: the
// redditbooru source names, and the words that had a cache entry stored or found lately.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace marzipan::bot::autocomplete {

using Clock = std::chrono::system_clock;

// The words of one loop, touched on its thread only.
struct Index {
  std::set<std::string, std::less<>> sources;
  std::map<std::string, Clock::time_point, std::less<>> words;  // word -> when stored
};

// The index of `executor`'s loop, for code running on it.
Index& of(const boost::asio::any_io_executor& executor);

// Start-up: the source names, and the words of the fresh entries in the cache directory.
void set_sources(Index& index, std::vector<std::string> names);
void load_cache_directory(Index& index, const std::string& directory,
                          std::chrono::seconds fresh_for);

// A word whose lookup found a picture, with when its entry was stored (now, if unknown). At most
// `word_limit` words are held; past it, stale ones are dropped first and new ones are not taken.
void remember(Index& index, std::string_view word, Clock::time_point stored = Clock::now());

// The words starting with `typed` (compared lower-cased), sources first, then words, each in
// byte order, at most `most` of them; a word stored more than `fresh_for` ago is no longer
// offered.
std::vector<std::string> complete(const Index& index, std::string_view typed, std::size_t most,
                                  std::chrono::seconds fresh_for);

}  // namespace marzipan::bot::autocomplete
