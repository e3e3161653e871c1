#include "bot/autocomplete.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "bot/settings.hpp"
#include "discord/protocol.hpp"
#include "images/defaults.hpp"
#include "util/loop.hpp"
#include "util/text.hpp"

namespace marzipan::bot::autocomplete {
namespace {

bool offerable(std::string_view word) {
  return !word.empty() && word.size() <= discord::protocol::choice_length_limit &&
         std::none_of(word.begin(), word.end(), [](char c) { return util::text::is_control(c); });
}

}  // namespace

Index& of(const boost::asio::any_io_executor& executor) {
  return util::loop::of_loop<Index>(executor);
}

void set_sources(Index& i, std::vector<std::string> names) {
  i.sources.clear();
  for (auto& name : names)
    if (offerable(name)) i.sources.insert(std::move(name));
}

void load_cache_directory(Index& index, const std::string& directory,
                          std::chrono::seconds fresh_for) {
  std::error_code error;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code status_error;
    if (!entry->is_regular_file(status_error)) continue;
    const auto modified = entry->last_write_time(status_error);
    if (status_error || now - modified > fresh_for) continue;
    const auto age = std::chrono::duration_cast<Clock::duration>(now - modified);
    remember(index, entry->path().filename().string(), Clock::now() - age);
  }
}

void remember(Index& i, std::string_view word, Clock::time_point stored) {
  if (!offerable(word) || word.starts_with("partial ")) return;
  if (auto found = i.words.find(word); found != i.words.end()) {
    found->second = std::max(found->second, stored);
    return;
  }
  if (i.words.size() >= settings::autocomplete_word_limit) {
    const auto stale_before = Clock::now() - images::defaults::cache_time;
    std::erase_if(i.words, [&](const auto& entry) { return entry.second < stale_before; });
    if (i.words.size() >= settings::autocomplete_word_limit) return;
  }
  i.words.emplace(std::string(word), stored);
}

std::vector<std::string> complete(const Index& i, std::string_view typed, std::size_t most,
                                  std::chrono::seconds fresh_for) {
  const std::string lowered = util::text::to_lower(typed);
  std::vector<std::string> out;
  const auto fresh_after = Clock::now() - fresh_for;
  for (auto at = i.sources.lower_bound(lowered);
       at != i.sources.end() && at->starts_with(lowered) && out.size() < most; ++at)
    out.push_back(*at);
  for (auto at = i.words.lower_bound(lowered);
       at != i.words.end() && at->first.starts_with(lowered) && out.size() < most; ++at) {
    if (at->second >= fresh_after && !i.sources.contains(at->first)) out.push_back(at->first);
  }
  return out;
}

}  // namespace marzipan::bot::autocomplete
