#pragma once
// One fetch per key, shared by its waiters: the first caller for a key leads the fetch, and the
// callers that come while it runs wait for what the leader gives, each until its own deadline.
// A waiter awaits the Pending itself: with a coroutine of this template awaiting it for them,
// every waiter of GCC 12's optimised build hung (clang's build did not).
// The leader gives exactly one result on every way out: when it ends without giving one (a
// fault, a cancellation), its waiters get the fallback it was made with. On the loop only.
#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include "util/loop.hpp"
#include "util/pending.hpp"

namespace marzipan::util {

template <class Key, class T>
class SharedFetches {
 public:
  // The place of the fetch in flight for one key, held by its leader: the key is in the table
  // from its making to its end.
  class Leader {
   public:
    Leader(SharedFetches& fetches, Key key, T fallback)
        : fetches_(fetches),
          key_(std::move(key)),
          fallback_(std::move(fallback)),
          result_(fetches_.running_[key_]) {}
    ~Leader() {
      give(std::move(fallback_));
      fetches_.running_.erase(key_);
    }
    Leader(const Leader&) = delete;
    Leader& operator=(const Leader&) = delete;

    // The result for every waiter, now; only the first counts.
    void give(T result) const { result_.set(std::move(result)); }

   private:
    SharedFetches& fetches_;
    Key key_;
    T fallback_;
    loop::Pending<T> result_;
  };

  // Whether a fetch of `key` runs now.
  bool running(const Key& key) const { return running_.contains(key); }
  std::size_t size() const { return running_.size(); }

  // The result the running fetch of `key` will give, to wait for with its own deadline
  // (Pending::ready_by, then value). Only while running(key).
  loop::Pending<T> result_of(const Key& key) const { return running_.at(key); }

 private:
  std::unordered_map<Key, loop::Pending<T>> running_;
};

}  // namespace marzipan::util
