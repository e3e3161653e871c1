#include "discord/channel_marks.hpp"

#include <cstdint>
#include <list>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "discord/metrics.hpp"
#include "discord/protocol.hpp"
#include "discord/rest.hpp"
#include "util/async_semaphore.hpp"
#include "util/pending.hpp"

namespace marzipan::discord {
namespace {

using Clock = std::chrono::steady_clock;
using Executor = boost::asio::any_io_executor;

// The snowflake at `key`, or the empty text.
std::string snowflake_of(const boost::json::object& object, std::string_view key) {
  return snowflake_at(object, key).value_or("");
}

}  // namespace

std::optional<ChannelFacts> channel_facts_of(const boost::json::value& channel) {
  const auto* object = channel.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* type = object->if_contains("type");
  if (type == nullptr || !type->is_int64()) return std::nullopt;
  if (const auto* flags = object->if_contains("flags")) {
    if (!flags->is_int64() || (flags->get_int64() & protocol::channel_flag_obfuscated) != 0)
      return std::nullopt;
  }
  switch (type->get_int64()) {
    case protocol::channel_direct_message:
    case protocol::channel_group_direct_message:
      return ChannelFacts{ChannelFacts::Kind::direct, false, {}};
    case protocol::channel_announcement_thread:
    case protocol::channel_public_thread:
    case protocol::channel_private_thread: {
      std::string parent = snowflake_of(*object, "parent_id");
      if (parent.empty()) return std::nullopt;
      return ChannelFacts{ChannelFacts::Kind::thread, false, std::move(parent)};
    }
    default: {
      const auto* nsfw = object->if_contains("nsfw");
      if (nsfw == nullptr || !nsfw->is_bool()) return std::nullopt;
      return ChannelFacts{ChannelFacts::Kind::channel, nsfw->get_bool(), {}};
    }
  }
}

namespace {

std::optional<ChannelChange> change_of_channel(const boost::json::value& channel, bool deleted) {
  const auto* object = channel.if_object();
  if (object == nullptr) return std::nullopt;
  ChannelChange change;
  change.id = snowflake_of(*object, "id");
  if (change.id.empty()) return std::nullopt;
  if (deleted) return change;
  const auto facts = channel_facts_of(channel);
  change.what = facts ? ChannelChange::What::updated : ChannelChange::What::unknown;
  if (facts) change.facts = *facts;
  return change;
}

}  // namespace

std::optional<ChannelChange> channel_change_of(EventType type, const util::json::Document& event) {
  if (!is_channel_event(type) || type == EventType::guild_create) return std::nullopt;
  const auto data = util::json::get_value(event, {"d"});
  if (!data) return std::nullopt;
  return change_of_channel(*data.value(),
                           type == EventType::channel_delete || type == EventType::thread_delete);
}

std::vector<ChannelChange> channel_changes_of(EventType type, const util::json::Document& event) {
  std::vector<ChannelChange> changes;
  if (type != EventType::guild_create) {
    if (auto change = channel_change_of(type, event)) changes.push_back(std::move(*change));
    return changes;
  }
  for (const std::string_view list : {"channels", "threads"}) {
    const auto found = util::json::get_value(event, {"d", list});
    const auto* channels = found ? found.value()->if_array() : nullptr;
    if (channels == nullptr) continue;
    for (const auto& channel : *channels)
      if (auto change = change_of_channel(channel, false)) changes.push_back(std::move(*change));
  }
  return changes;
}

// Touched on the loop's thread only.
struct ChannelMarks::Impl {
  using Facts = std::optional<ChannelFacts>;  // nothing: the lookup failed
  struct Held {
    Facts facts;
    Clock::time_point until;
    std::uint64_t written = 0;
    std::list<std::string>::iterator place;  // in `order`
  };
  struct Flight {
    util::loop::Pending<Facts> verdict;  // set by the lookup's own limits
    Clock::time_point begun;
  };
  // What one answer says and how long it is remembered.
  struct Read {
    Facts facts;
    ChannelLookup outcome = ChannelLookup::failed;
    std::chrono::milliseconds life{};
  };

  Impl(Fetch f, ChannelMarkLimits l) : fetch(std::move(f)), limits(l) {}

  const Fetch fetch;
  const ChannelMarkLimits limits;
  std::unordered_map<std::string, Held> held;
  std::list<std::string> order;  // the latest written first
  std::unordered_map<std::string, Flight> in_flight;
  std::uint64_t writes = 0;
  std::optional<util::AsyncSemaphore> places;  // made on the loop by the first lookup

  // The mark held for `id` while it is trusted; a stale one is forgotten.
  std::optional<Facts> find(const std::string& id, Clock::time_point now) {
    const auto found = held.find(id);
    if (found == held.end()) return std::nullopt;
    if (now < found->second.until) return found->second.facts;
    forget(found);
    return std::nullopt;
  }

  void forget(std::unordered_map<std::string, Held>::iterator found) {
    order.erase(found->second.place);
    held.erase(found);
  }

  // The number of this write.
  std::uint64_t store(const std::string& id, Facts facts, std::chrono::milliseconds life) {
    if (const auto found = held.find(id); found != held.end()) forget(found);
    order.push_front(id);
    held[id] = Held{std::move(facts), Clock::now() + life, ++writes, order.begin()};
    while (held.size() > limits.channels) forget(held.find(order.back()));
    return writes;
  }

  Read read(const net::Response& response) const {
    Read read{Facts{}, ChannelLookup::failed, limits.failure_life};
    if (response.ok() && response.status == 200) {
      boost::system::error_code malformed;
      const auto body = boost::json::parse(response.body, malformed);
      if (!malformed) read.facts = channel_facts_of(body);
      if (read.facts) read = Read{read.facts, ChannelLookup::found, limits.life};
    } else if (response.ok() && response.status >= 400 && response.status < 500) {
      read = Read{Facts{}, ChannelLookup::refused, limits.refusal_life};
    }
    return read;
  }

  // The end of a lookup's questions: its verdict, unless the gateway sent a change meanwhile
  // (written after `before`), which is newer. Also the number of the write it made (0: none).
  std::pair<Facts, std::uint64_t> conclude(const std::string& id, const Executor& executor,
                                           Read read, std::uint64_t before) {
    count_channel_lookup(executor, read.outcome);
    in_flight.erase(id);
    const auto found = held.find(id);
    if (found != held.end() && found->second.written > before) return {found->second.facts, 0};
    return {read.facts, store(id, read.facts, read.life)};
  }

  static util::loop::Task<std::optional<util::AsyncSemaphore::Permit>> place_by(
      std::shared_ptr<Impl> self, Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto executor = co_await boost::asio::this_coro::executor;
    if (!self->places) self->places.emplace(executor, self->limits.lookups_at_once);
    boost::asio::steady_timer limit(executor, deadline);
    auto got = co_await (self->places->acquire() || limit.async_wait(util::loop::use_tuple));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
  }

  static util::loop::Task<void> look_up(std::shared_ptr<Impl> self, std::string id,
                                        util::loop::Pending<Facts> verdict) {
    const std::uint64_t before = self->writes;
    const Executor executor = co_await boost::asio::this_coro::executor;
    const Read timed_out{Facts{}, ChannelLookup::timed_out, self->limits.failure_life};
    const auto permit = co_await place_by(self, Clock::now() + self->limits.lookup_timeout);
    if (!permit) {
      verdict.set(self->conclude(id, executor, timed_out, before).first);
      co_return;
    }
    // Its place here is one of the REST client's for lookups, so it goes out now.
    const auto sent = Clock::now();
    const auto answer = util::loop::Pending<net::Response>::start(
        executor, self->fetch(routes::get_channel(id)), "channel lookup");
    if (co_await answer.ready_by(sent + self->limits.lookup_timeout)) {
      verdict.set(self->conclude(id, executor, self->read(answer.value()), before).first);
      co_return;
    }
    const auto [facts, written] = self->conclude(id, executor, timed_out, before);
    verdict.set(facts);
    // Discord's late answer is still the channel's mark, unless something newer came meanwhile.
    if (written == 0 || !co_await answer.ready_by(sent + self->limits.late_answer_wait)) co_return;
    const auto found = self->held.find(id);
    if (found == self->held.end() || found->second.written != written) co_return;
    const Read late = self->read(answer.value());
    self->store(id, late.facts, late.life);
  }

  static util::loop::Task<Facts> facts_of(std::shared_ptr<Impl> self, std::string id) {
    if (auto known = self->find(id, Clock::now())) co_return std::move(*known);
    auto flight = self->in_flight.find(id);
    if (flight == self->in_flight.end()) {
      const auto executor = co_await boost::asio::this_coro::executor;
      flight =
          self->in_flight.emplace(id, Flight{util::loop::Pending<Facts>{}, Clock::now()}).first;
      boost::asio::co_spawn(executor, look_up(self, id, flight->second.verdict),
                            util::loop::Reported{"channel lookup"});
    }
    const Flight waited = flight->second;
    // The lookup gives its verdict by its own limits (a place, then the answer); the margin only
    // guards against a lookup that never does.
    const auto deadline = waited.begun + 3 * self->limits.lookup_timeout;
    if (co_await waited.verdict.ready_by(deadline)) co_return waited.verdict.value();
    // Such a lookup is dropped, so that a later question asks afresh.
    const auto stuck = self->in_flight.find(id);
    if (stuck != self->in_flight.end() && stuck->second.begun == waited.begun)
      self->in_flight.erase(stuck);
    co_return Facts{};
  }

  static util::loop::Task<bool> admits(std::shared_ptr<Impl> self, ChannelSeen where) {
    if (where.direct) co_return false;
    Facts facts = std::move(where.facts);
    if (!facts) {
      if (where.id.size() > protocol::snowflake_length_limit || !is_snowflake(where.id))
        co_return false;
      facts = co_await facts_of(self, where.id);
    }
    if (!facts) co_return false;
    switch (facts->kind) {
      case ChannelFacts::Kind::direct: co_return false;
      case ChannelFacts::Kind::channel: co_return facts->nsfw;
      case ChannelFacts::Kind::thread: break;
    }
    // A thread has its parent's mark; the parent is a server channel, never another thread.
    const Facts parent = co_await facts_of(self, facts->parent_id);
    co_return parent && parent->kind == ChannelFacts::Kind::channel && parent->nsfw;
  }

  void apply(const ChannelChange& change) {
    const bool looking = in_flight.contains(change.id);
    if (!looking && !held.contains(change.id)) return;  // a channel no command asked about
    switch (change.what) {
      case ChannelChange::What::updated: store(change.id, change.facts, limits.life); break;
      case ChannelChange::What::unknown:
      case ChannelChange::What::deleted:
        // A lookup under way is overtaken: its questions get no mark, and nothing of its answer
        // is kept; an unknown channel is looked up again at the next question.
        if (looking)
          store(change.id, Facts{},
                change.what == ChannelChange::What::deleted ? limits.refusal_life
                                                            : std::chrono::milliseconds(0));
        else
          forget(held.find(change.id));
        break;
    }
  }
};

ChannelMarks::ChannelMarks(Fetch fetch, ChannelMarkLimits limits)
    : impl_(std::make_shared<Impl>(std::move(fetch), limits)) {}
ChannelMarks::~ChannelMarks() = default;

util::loop::Task<bool> ChannelMarks::admits(ChannelSeen where) const {
  return Impl::admits(impl_, std::move(where));
}

void ChannelMarks::apply(const ChannelChange& change) { impl_->apply(change); }

std::size_t ChannelMarks::size() const { return impl_->held.size(); }

}  // namespace marzipan::discord
