#include "images/age_restricted.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "images/defaults.hpp"
#include "util/metrics.hpp"
#include "util/random.hpp"

namespace marzipan::images {
namespace {

using Clock = std::chrono::steady_clock;

// Touched on the loop's thread only. The queue holds the names in the order they were last seen,
// with that time, so the oldest leave first; a name seen again is queued again and its earlier
// place skipped when it comes up.
struct AdultSubreddits {
  std::unordered_map<std::string, Clock::time_point> last_seen;
  std::deque<std::pair<std::string, Clock::time_point>> order;

  void drop_oldest() {
    auto& [name, seen] = order.front();
    const auto found = last_seen.find(name);
    if (found != last_seen.end() && found->second == seen) last_seen.erase(found);
    order.pop_front();
  }
};

}  // namespace

Drawn draw_pictures(random::Source& source, std::int64_t count, std::int64_t draws,
                    Restricted restricted,
                    const std::function<Candidate(std::int64_t)>& candidate_at,
                    const std::function<std::string(std::int64_t)>& link_at) {
  Drawn drawn;
  // Positions passed over, so that one drawn twice counts once; bounded by the draws.
  std::set<std::int64_t> passed_over;
  for (std::int64_t n = 0; n < draws; ++n) {
    const std::int64_t r = random::below(source, count);
    const Candidate candidate = candidate_at(r);
    if (!candidate.picture) continue;
    if (candidate.restricted && restricted == Restricted::ask) {
      drawn.must_ask = true;
      return drawn;
    }
    if (candidate.restricted && restricted == Restricted::withheld) {
      passed_over.insert(r);
      continue;
    }
    drawn.link = link_at(r);
    break;
  }
  drawn.withheld = passed_over.size();
  return drawn;
}

loop::Task<std::string> draw_for_channel(Draw draw, AdmitsRestricted admits) {
  const auto executor = co_await boost::asio::this_coro::executor;
  random::Source& source = random::of(executor);
  Drawn first = draw(source, Restricted::ask);
  if (!first.must_ask) co_return std::move(first.link);
  const bool admitted = admits ? co_await admits() : false;
  Drawn again = draw(source, admitted ? Restricted::admitted : Restricted::withheld);
  if (again.withheld > 0) metrics::count_age_restricted_withheld(executor, again.withheld);
  co_return std::move(again.link);
}

bool marked(const boost::json::value& object, std::string_view mark) {
  const auto* members = object.if_object();
  if (members == nullptr) return false;
  const auto found = members->find(mark);
  return found != members->end() && found->value().is_bool() && found->value().get_bool();
}

bool holds_restricted_post(const json::Document& listing) {
  const auto children = json::get_value(listing, {"data", "children"});
  if (!children || !children.value()->is_array()) return false;
  const auto& posts = children.value()->get_array();
  return std::any_of(posts.begin(), posts.end(), [](const boost::json::value& post) {
    const auto* object = post.if_object();
    if (object == nullptr) return false;
    const auto data = object->find("data");
    return data != object->end() && marked(data->value(), "over_18");
  });
}

void remember_adult_subreddit(const boost::asio::any_io_executor& executor, const std::string& sub,
                              Clock::time_point now) {
  auto& adult = loop::of_loop<AdultSubreddits>(executor);
  adult.last_seen[sub] = now;
  adult.order.emplace_back(sub, now);
  while (adult.last_seen.size() > defaults::adult_subreddit_memory ||
         adult.order.size() > 2 * defaults::adult_subreddit_memory)
    adult.drop_oldest();
}

bool known_adult_subreddit(const boost::asio::any_io_executor& executor, const std::string& sub,
                           Clock::time_point now) {
  auto& adult = loop::of_loop<AdultSubreddits>(executor);
  while (!adult.order.empty() && now - adult.order.front().second > defaults::adult_subreddit_life)
    adult.drop_oldest();
  const auto found = adult.last_seen.find(sub);
  return found != adult.last_seen.end() && now - found->second <= defaults::adult_subreddit_life;
}

void forget_adult_subreddits(const boost::asio::any_io_executor& executor) {
  auto& adult = loop::of_loop<AdultSubreddits>(executor);
  adult.last_seen.clear();
  adult.order.clear();
}

std::size_t adult_subreddits_held(const boost::asio::any_io_executor& executor) {
  return loop::of_loop<AdultSubreddits>(executor).last_seen.size();
}

bool is_age_gate(std::string_view target) {
  constexpr std::string_view gate = "/over18";
  if (!target.starts_with(gate)) return false;
  const std::string_view rest = target.substr(gate.size());
  return rest.empty() || rest.front() == '?' || rest.front() == '/';
}

}  // namespace marzipan::images
