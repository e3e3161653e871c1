#include "util/task.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace marzipan::task {

std::future<std::string> start(std::function<std::string()> work) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto result = promise->get_future();
  auto run = [promise, work = std::move(work)] {
    std::string answer;
    try {
      answer = work();
    } catch (...) {
      answer.clear();  // a fault is "nothing found", never an exception in the caller
    }
    promise->set_value(std::move(answer));
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    promise->set_value({});
  }
  return result;
}

void detach(std::function<void()> work) {
  auto run = [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("task failed\n", stderr);
    }
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start task: %s\n", e.what());
  }
}

}  // namespace marzipan::task
