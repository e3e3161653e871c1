#pragma once
// Which channels admit age-restricted pictures, as Discord marks them: a server channel with
// nsfw true, or a thread whose parent channel has it; never a DM or a group DM, and never a
// channel whose mark cannot be learned. The marks come from an interaction's channel object or
// one REST lookup (GET channels/{id}, with places of its own), are kept in bounded memory for a
// while, and follow the channel and thread updates and deletions the gateway sends. Concurrent
// questions about one channel share one lookup; an answer that comes after its questions gave up
// still sets the mark.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "discord/defaults.hpp"
#include "discord/event.hpp"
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

// A channel object (a REST answer, an interaction's channel): its kind from `type`, nsfw, and a
// thread's parent_id. Nothing when it is no object or its type is missing; a thread without a
// usable parent_id is nothing too.
std::optional<ChannelFacts> channel_facts_of(const boost::json::value& channel);

// What a CHANNEL_UPDATE, CHANNEL_DELETE, THREAD_UPDATE or THREAD_DELETE says: its d's id, nsfw
// and parent_id, nothing else.
struct ChannelChange {
  enum class What { channel_updated, thread_updated, deleted };
  What what = What::deleted;
  std::string id;
  bool nsfw = false;
  std::string parent_id;
};
// The change of a whole dispatch frame of one of those types (is_channel_event); nothing when
// its d has no usable id (or a thread update no usable parent_id).
std::optional<ChannelChange> channel_change_of(EventType type, const json::Document& event);

// Where a command's answer goes, as its event tells.
struct ChannelSeen {
  std::string id;                      // empty: unknown, so it admits nothing
  std::optional<ChannelFacts> facts{};  // an interaction's channel object
  bool direct = false;                  // a message from no server: a DM
};

struct ChannelMarkLimits {
  using ms = std::chrono::milliseconds;
  std::size_t channels = defaults::channel_marks_limit;  // the most marks held
  ms life{defaults::channel_mark_life};                   // how long a mark is trusted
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
  // One GET under the API base: `path` is "channels/{id}".
  using Fetch = std::function<loop::Task<net::Response>(std::string path)>;

  explicit ChannelMarks(Fetch fetch, ChannelMarkLimits limits = {});
  ~ChannelMarks();
  ChannelMarks(const ChannelMarks&) = delete;
  ChannelMarks& operator=(const ChannelMarks&) = delete;

  // Whether `where` admits age-restricted pictures; false on every failure. On the loop.
  loop::Task<bool> admits(ChannelSeen where) const;
  // Applies a change the gateway sent: a mark held (or being looked up) is replaced, a deleted
  // channel forgotten. On the loop.
  void apply(const ChannelChange& change);
  // Marks held now, failed lookups included (tests).
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marzipan::discord
