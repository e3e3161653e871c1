#include "images/age_restricted.hpp"

#include <algorithm>
#include <set>

#include "images/defaults.hpp"
#include "images/metrics.hpp"
#include "images/shared_cache.hpp"
#include "images/state.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Drawn draw_pictures(util::random::Source& source, std::int64_t count, std::int64_t draws,
                    Restricted restricted, DrawState& state,
                    const std::function<Candidate(std::int64_t)>& candidate_at) {
  Drawn drawn;
  while (state.draws_made < draws) {
    ++state.draws_made;
    const std::int64_t r = util::random::below(source, count);
    Candidate candidate = candidate_at(r);
    if (!candidate.qualifies) continue;
    if (candidate.restricted && restricted != Restricted::admitted) {
      state.passed_over.insert(r);
      if (restricted == Restricted::withheld) continue;
      drawn.held_for_channel = std::move(candidate.answer);
      return drawn;
    }
    drawn.link = std::move(candidate.answer);
    break;
  }
  return drawn;
}

util::loop::Task<std::string> draw_for_channel(Draw draw, AdmitsRestricted admits) {
  const auto executor = co_await boost::asio::this_coro::executor;
  util::random::Source& source = util::random::of(executor);
  DrawState state;
  Drawn first = draw(source, Restricted::ask, state);
  if (!first.held_for_channel) co_return std::move(first.link);
  const bool admitted = admits ? co_await admits() : false;
  if (admitted) co_return std::move(*first.held_for_channel);
  Drawn rest = draw(source, Restricted::withheld, state);
  count_age_restricted_withheld(executor, state.passed_over.size());
  co_return std::move(rest.link);
}

bool restricts(const boost::json::value* mark) {
  return mark != nullptr && !mark->is_null() && !(mark->is_bool() && !mark->get_bool());
}

bool marked_restricted(const boost::json::value& object, std::string_view mark) {
  const auto* members = object.if_object();
  return members != nullptr && restricts(members->if_contains(mark));
}

bool is_restricted_post(const boost::json::value& post) {
  if (marked_restricted(post, "over_18")) return true;
  const auto* members = post.if_object();
  const auto* parents = members ? members->if_contains("crosspost_parent_list") : nullptr;
  if (parents == nullptr || !parents->is_array()) return false;
  const auto& list = parents->get_array();
  return std::any_of(list.begin(), list.end(), [](const boost::json::value& parent) {
    return marked_restricted(parent, "over_18");
  });
}

bool holds_restricted_post(const util::json::Document& listing) {
  const auto children = util::json::get_value(listing, {"data", "children"});
  if (!children || !children.value()->is_array()) return false;
  const auto& posts = children.value()->get_array();
  return std::any_of(posts.begin(), posts.end(), [](const boost::json::value& post) {
    const auto* object = post.if_object();
    const auto* data = object ? object->if_contains("data") : nullptr;
    return data != nullptr && is_restricted_post(*data);
  });
}

void AdultSubreddits::drop_oldest() {
  auto& [name, seen] = order_.front();
  const auto found = last_seen_.find(name);
  if (found != last_seen_.end() && found->second == seen) last_seen_.erase(found);
  order_.pop_front();
}

void AdultSubreddits::remember(const std::string& sub, Clock::time_point now) {
  last_seen_[sub] = now;
  order_.emplace_back(sub, now);
  while (last_seen_.size() > defaults::adult_subreddit_memory ||
         order_.size() > 2 * defaults::adult_subreddit_memory)
    drop_oldest();
}

bool AdultSubreddits::known(const std::string& sub, Clock::time_point now) {
  while (!order_.empty() && now - order_.front().second > defaults::adult_subreddit_life)
    drop_oldest();
  const auto found = last_seen_.find(sub);
  return found != last_seen_.end() && now - found->second <= defaults::adult_subreddit_life;
}

util::loop::Task<void> note_adult_subreddit(std::shared_ptr<Images::State> images,
                                            std::string sub) {
  images->adult.remember(sub, Clock::now());
  const auto& shared = images->config.shared;
  if (shared)
    co_await shared->remember_adult(std::move(sub), std::chrono::system_clock::now(),
                                    defaults::adult_subreddit_memory,
                                    defaults::adult_subreddit_life);
}

util::loop::Task<bool> is_adult_subreddit(std::shared_ptr<Images::State> images, std::string sub) {
  const auto now = Clock::now();
  if (images->adult.known(sub, now)) co_return true;
  const auto& shared = images->config.shared;
  if (!shared) co_return false;
  const auto seen = co_await shared->adult_seen(sub);
  const auto ago = std::chrono::system_clock::now() - seen.value_or(SystemTime{});
  if (!seen || ago > defaults::adult_subreddit_life) co_return false;
  // Known here from now on, as long as the fleet knows it.
  const auto here =
      Clock::now() - std::chrono::duration_cast<Clock::duration>(std::max(ago, decltype(ago){}));
  images->adult.remember(sub, here);
  co_return true;
}

bool is_age_gate(std::string_view target) {
  constexpr std::string_view gate = "/over18";
  if (!target.starts_with(gate)) return false;
  const std::string_view rest = target.substr(gate.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '/';
}

}  // namespace marzipan::images
