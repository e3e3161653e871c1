#pragma once
// The age-restricted rule of the draws: a restricted post (Reddit's over_18, the gallery's nsfw)
// qualifies only where the channel the answer goes to admits it. The channel is asked lazily, at
// most once per command and only when a draw comes upon a restricted picture, so an ordinary
// listing costs nothing. Also the bounded memory of subreddits known to be adult, for the feed
// pictures that carry no mark of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "images/images.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"
#include "util/random.hpp"

namespace marzipan::images {

// What a draw does with a restricted picture: stop to ask the channel, take it, or pass it over.
enum class Restricted { ask, admitted, withheld };

struct Drawn {
  std::string link;         // empty: nothing qualified
  bool must_ask = false;     // under `ask`: a restricted picture was drawn, the channel decides
  std::size_t withheld = 0;  // under `withheld`: distinct restricted pictures passed over
};

// One drawn position as the source sees it: whether it is a picture at all, and whether it is
// age-restricted.
struct Candidate {
  bool picture = false;
  bool restricted = false;
};

// Up to `draws` positions below `count`, drawn from `source`: the first picture that qualifies
// under `restricted` gives its link through `link_at`.
Drawn draw_pictures(random::Source& source, std::int64_t count, std::int64_t draws,
                    Restricted restricted,
                    const std::function<Candidate(std::int64_t)>& candidate_at,
                    const std::function<std::string(std::int64_t)>& link_at);

// One draw of a listing, from the random source it is given.
using Draw = std::function<Drawn(random::Source& source, Restricted restricted)>;

// The draw made as `draw` says, from the loop's random source, asking `admits` only when the
// first draw stops at a restricted picture; then drawn again as the answer allows. Pictures
// passed over are counted.
loop::Task<std::string> draw_for_channel(Draw draw,
                                         AdmitsRestricted admits);

// Whether member `mark` of an object is the JSON value true (anything else is no mark).
bool marked(const boost::json::value& object, std::string_view mark);
// Whether any post of a listing (data.children[i].data.over_18) is age-restricted.
bool holds_restricted_post(const json::Document& listing);

// The subreddits known to be adult: a listing of theirs held a restricted post, or Reddit
// answered with its age gate. At most `capacity` names, each for `life` from when it was last
// seen. Each loop knows its own; on `executor`'s loop.
void remember_adult_subreddit(const boost::asio::any_io_executor& executor, const std::string& sub,
                              std::chrono::steady_clock::time_point now);
bool known_adult_subreddit(const boost::asio::any_io_executor& executor, const std::string& sub,
                           std::chrono::steady_clock::time_point now);
void forget_adult_subreddits(const boost::asio::any_io_executor& executor);  // tests
std::size_t adult_subreddits_held(const boost::asio::any_io_executor& executor);  // tests

// Whether an answer that came from `target` (path and query, after redirects) is Reddit's age
// gate, its interstitial page for adult communities.
bool is_age_gate(std::string_view target);

}  // namespace marzipan::images
