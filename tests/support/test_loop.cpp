#include "support/test_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <cstdlib>
#include <thread>

namespace marzipan::testing {
namespace {

// Runs `io` until stopped; a fault that escapes a handler is reported and the loop goes on.
void run_reporting(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      util::loop::report_fault("test loop", std::current_exception());
    }
  }
}

// Never destroyed: coroutines still suspended when the program ends keep their frames; at exit
// the loop is stopped and its thread joined, so no handler runs into the static objects' end.
struct TestLoop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { run_reporting(io); }};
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

OwnLoop::OwnLoop() : thread_([this] { run_reporting(io_); }) {}

OwnLoop::~OwnLoop() {
  io_.stop();
  thread_.join();
}

}  // namespace marzipan::testing
