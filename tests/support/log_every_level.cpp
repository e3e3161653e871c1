// Linked into every test program: the parts' warning and info lines are what many tests read,
// while the shipped binary writes only errors unless its operator asks for more.
#include "util/log.hpp"

namespace {

const bool every_level = [] {
  marzipan::set_log_level(marzipan::LogLevel::info);
  return true;
}();

}  // namespace
