#pragma once
// The age-restricted rule of the draws: a restricted post (Reddit's over_18, its crosspost
// parent's, redditbooru's nsfw) qualifies only where the channel the answer goes to admits it.
// The channel is asked lazily, at most once per command and only when a draw comes upon a
// restricted picture, so an ordinary listing costs nothing, and a restricted picture comes up at
// its share where it is admitted. Also the bounded memory of subreddits known to be adult, for the
// feed pictures that carry no mark of their own, shared with the fleet through the shared cache.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "images/images.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"
#include "util/random.hpp"

namespace marzipan::images {

// What a draw does with a restricted picture: stop to ask the channel, take it, or pass it over.
enum class Restricted { ask, admitted, withheld };

// Where one lookup's draws stand, so that a draw stopped to ask the channel goes on from there:
// the draws made, and the distinct restricted positions passed over.
struct DrawState {
  std::int64_t draws_made = 0;
  std::set<std::int64_t> passed_over;
};

struct Drawn {
  std::string link;  // the answer; empty: nothing qualified
  // Under `ask`: the restricted picture the draw stopped at, which is the answer when the channel
  // admits restricted pictures.
  std::optional<std::string> held_for_channel;
};

// One drawn position as the source sees it: whether it qualifies, whether it is age-restricted,
// and the text it is answered with.
struct Candidate {
  bool qualifies = false;
  bool restricted = false;
  std::string answer;
};

// The draws left of `draws` at positions below `count`, from `source`: the first position that
// qualifies under `restricted` is the answer.
Drawn draw_pictures(util::random::Source& source, std::int64_t count, std::int64_t draws,
                    Restricted restricted, DrawState& state,
                    const std::function<Candidate(std::int64_t)>& candidate_at);

// One lookup's draws of a listing, from the random source it is given.
using Draw =
    std::function<Drawn(util::random::Source& source, Restricted restricted, DrawState& state)>;

// The draw made as `draw` says, from the loop's random source. At the first restricted picture it
// comes upon, `admits` is asked (once): when the channel admits it, that picture is the answer,
// else the draws go on without restricted pictures, which are counted as passed over.
util::loop::Task<std::string> draw_for_channel(Draw draw, AdmitsRestricted admits);

// Whether a mark (Reddit's over_18, redditbooru's nsfw) restricts: anything but absent, null or
// false does, so a mark written oddly fails closed.
bool restricts(const boost::json::value* mark);
// Whether member `mark` of an object restricts.
bool marked_restricted(const boost::json::value& object, std::string_view mark);
// Whether a post (the data of a listing's child) is age-restricted: its own over_18, or that of
// any post it crossposts.
bool is_restricted_post(const boost::json::value& post);
// Whether any post of a listing is age-restricted.
bool holds_restricted_post(const util::json::Document& listing);

// The subreddits known to be adult: a listing of theirs held a restricted post, or Reddit
// answered with its age gate. At most defaults::adult_subreddit_memory names, each for
// adult_subreddit_life from when it was last seen.
class AdultSubreddits {
 public:
  void remember(const std::string& sub, std::chrono::steady_clock::time_point now);
  bool known(const std::string& sub, std::chrono::steady_clock::time_point now);

 private:
  using Clock = std::chrono::steady_clock;
  void drop_oldest();

  // The queue holds the names in the order they were last seen, with that time, so the oldest
  // leave first; a name seen again is queued again and its earlier place skipped when it comes up.
  std::unordered_map<std::string, Clock::time_point> last_seen_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

// The same memory across the fleet: remembered by `images` and, with a shared cache in its
// configuration, in the shared cache, whose names every process reads. A shared cache that fails
// leaves the process's memory.
util::loop::Task<void> note_adult_subreddit(std::shared_ptr<Images::State> images, std::string sub);
util::loop::Task<bool> is_adult_subreddit(std::shared_ptr<Images::State> images, std::string sub);

// Whether an answer that came from `target` (path and query, after redirects) is Reddit's age
// gate, its interstitial page for adult communities.
bool is_age_gate(std::string_view target);

}  // namespace marzipan::images
