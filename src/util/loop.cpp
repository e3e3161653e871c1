#include "util/loop.hpp"

#include "util/log.hpp"

#include <string>

namespace marzipan::util::loop {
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

}  // namespace marzipan::util::loop
