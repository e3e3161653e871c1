#pragma once
// A count of answers on their way, which the stop awaits to reach zero instead of asking again
// and again.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "util/latch.hpp"
#include "util/loop.hpp"

namespace marzipan::util {

// Touched on the loop's thread only.
class InFlight {
 public:
  explicit InFlight(const boost::asio::any_io_executor& executor);

  // Counts one piece of work for as long as it lives; an empty InFlight pointer counts nothing.
  class Held {
   public:
    explicit Held(std::shared_ptr<InFlight> counter);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    std::shared_ptr<InFlight> counter_;
  };

  std::size_t count() const { return count_; }
  void add() { ++count_; }
  // The waits of settled() wake when the count comes back to zero.
  void done();
  // Ends once the count is zero (at once when it is) or at `deadline`: whether it settled.
  static loop::Task<bool> settled(std::shared_ptr<InFlight> counter,
                                  std::chrono::steady_clock::time_point deadline);

 private:
  std::size_t count_ = 0;
  Latch zero_;  // released when the count comes back to zero, shut again by the next wait
};

}  // namespace marzipan::util
