#pragma once
// Which channels admit age-restricted pictures, as Discord marks them: a server channel with
// nsfw true, or a thread whose parent channel has it; never a DM or a group DM, and never a
// channel whose mark cannot be learned (an obfuscated channel's included). The marks come from an
// interaction's channel object or one REST lookup (GET channels/{id}, with places of its own), are
// kept in bounded memory for a while, and follow the channel and thread updates and deletions the
// gateway sends. Concurrent questions about one channel share one lookup; an answer that comes
// after its questions gave up still sets the mark.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "discord/defaults.hpp"
#include "discord/event.hpp"
#include "discord/routes.hpp"
#include "net/https.hpp"
#include "util/json_path.hpp"
#include "util/loop.hpp"

namespace marzipan::discord {

// What a channel object says about the mark.
struct ChannelFacts {
  enum class Kind { channel, thread, direct };
  Kind kind = Kind::direct;
  bool nsfw = false;      // of a server channel
  std::string parent_id;  // of a thread: the channel whose mark it has
};

// A channel object (a REST answer, an interaction's channel, a channel event's): its kind from
// `type`, nsfw, and a thread's parent_id. Nothing, for a mark unknown, when it is no object or
// its type is missing, when it is obfuscated (protocol::channel_flag_obfuscated in `flags`, or
// flags that are no integer), when a server channel has no boolean nsfw, or a thread no usable
// parent_id.
std::optional<ChannelFacts> channel_facts_of(const boost::json::value& channel);

// What a channel event says of one channel: its facts (CHANNEL_CREATE, CHANNEL_UPDATE,
// THREAD_CREATE, THREAD_UPDATE, GUILD_CREATE's channels and threads), that its mark is unknown
// (their channel object gave none), or that it is gone (CHANNEL_DELETE, THREAD_DELETE).
struct ChannelChange {
  enum class What { updated, unknown, deleted };
  What what = What::deleted;
  std::string id;
  ChannelFacts facts{};  // of an update
};
// The change of a dispatch frame about one channel (is_channel_event, GUILD_CREATE aside);
// nothing when its d has no usable id.
std::optional<ChannelChange> channel_change_of(EventType type, const util::json::Document& event);
// Every change of a channel event: the one above, or one for each channel and thread of a
// GUILD_CREATE (as the frame decoder keeps them) with a usable id.
std::vector<ChannelChange> channel_changes_of(EventType type, const util::json::Document& event);

// Where a command's answer goes, as its event tells.
struct ChannelSeen {
  std::string id;                       // empty: unknown, so it admits nothing
  std::optional<ChannelFacts> facts{};  // an interaction's channel object
  bool direct = false;                  // a message from no server: a DM
};

struct ChannelMarkLimits {
  using ms = std::chrono::milliseconds;
  std::size_t channels = defaults::channel_marks_limit;  // the most marks held
  ms life{defaults::channel_mark_life};                  // how long a mark is trusted
  // Lookups at once: no more than the REST client's places for them, so that each goes out as
  // soon as it has one here and its limit runs from its send.
  std::size_t lookups_at_once = defaults::rest_lookups_at_once;
  // From the send; a question also waits at most this long for a place.
  ms lookup_timeout{defaults::channel_lookup_timeout};
  ms late_answer_wait{defaults::channel_lookup_late_answer_wait};  // from the send
  // A lookup that failed is not asked again for this long (its channel admits nothing
  // meanwhile): a refusal (4xx) for the first, any other failure (a time-out, 5xx, no usable
  // answer) for the second.
  ms refusal_life{defaults::channel_refusal_life};
  ms failure_life{defaults::channel_failure_life};
};

class ChannelMarks {
 public:
  // One request under the API base: `route` is routes::get_channel's.
  using Fetch = std::function<util::loop::Task<net::Response>(Route route)>;

  explicit ChannelMarks(Fetch fetch, ChannelMarkLimits limits = {});
  ~ChannelMarks();
  ChannelMarks(const ChannelMarks&) = delete;
  ChannelMarks& operator=(const ChannelMarks&) = delete;

  // Whether `where` admits age-restricted pictures; false on every failure. On the loop.
  util::loop::Task<bool> admits(ChannelSeen where) const;
  // Applies a change the gateway sent: a mark held (or being looked up) is replaced, an unknown
  // or deleted channel's forgotten, so that the next question looks it up. On the loop.
  void apply(const ChannelChange& change);
  // Marks held now, failed lookups included (tests).
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marzipan::discord
