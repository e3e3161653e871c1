#pragma once
// Concurrent work: each task runs on a thread of its own and hands back exactly one answer.
#include <functional>
#include <future>
#include <string>

namespace marzipan::task {

// Starts `work` and returns its result channel at once. The future always receives exactly one
// text: what `work` returned, or the empty text when it threw or the thread could not start.
std::future<std::string> start(std::function<std::string()> work);

// Starts `work` with nobody waiting for it; a fault inside it is reported on standard error and
// never ends the process.
void detach(std::function<void()> work);

}  // namespace marzipan::task
