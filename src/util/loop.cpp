#include "util/loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include "util/log.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace marzipan::loop {
namespace {

constexpr int pool_threads = 2;

// Never destroyed: coroutines still suspended when the process ends keep their frames, and no
// destructor of a static object can run into a loop that is still turning.
struct Loop {
  boost::asio::io_context io{1};  // one thread: its services need no locking
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  std::thread thread{[this] { run(); }};

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        report_fault("event loop", std::current_exception());
      }
    }
  }
};

// At exit the loop's thread is stopped and joined, so it cannot run a handler while the
// process's static objects are being destroyed.
void stop_at_exit();

Loop& the_loop() {
  static Loop* const instance = [] {
    auto* loop = new Loop;
    std::atexit(stop_at_exit);
    return loop;
  }();
  return *instance;
}

void stop_at_exit() {
  Loop& loop = the_loop();
  loop.io.stop();
  if (loop.thread.joinable() && loop.thread.get_id() != std::this_thread::get_id())
    loop.thread.join();
}

}  // namespace

boost::asio::io_context& context() { return the_loop().io; }

boost::asio::any_io_executor executor() { return context().get_executor(); }

bool on_loop_thread() { return context().get_executor().running_in_this_thread(); }

boost::asio::thread_pool& pool() {
  static auto* const instance = new boost::asio::thread_pool(pool_threads);
  return *instance;
}

void report_fault(std::string_view where, const std::exception_ptr& fault) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  log_error(where, what);
}

}  // namespace marzipan::loop
