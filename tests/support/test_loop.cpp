#include "support/test_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cstdlib>
#include <thread>

namespace marzipan::testing {
namespace {

// Never destroyed: coroutines still suspended when the program ends keep their frames; at exit
// the loop is stopped and its thread joined, so no handler runs into the static objects' end.
struct TestLoop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      io.get_executor()};
  std::thread thread{[this] { run(); }};

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        loop::report_fault("test loop", std::current_exception());
      }
    }
  }
};

void stop_at_exit();

TestLoop& the_loop() {
  static TestLoop* const instance = [] {
    auto* made = new TestLoop;
    std::atexit(stop_at_exit);
    return made;
  }();
  return *instance;
}

void stop_at_exit() {
  TestLoop& made = the_loop();
  made.io.stop();
  if (made.thread.joinable() && made.thread.get_id() != std::this_thread::get_id())
    made.thread.join();
}

}  // namespace

boost::asio::io_context& test_loop() { return the_loop().io; }

boost::asio::any_io_executor test_executor() { return test_loop().get_executor(); }

}  // namespace marzipan::testing
