#pragma once
// Diagnostics on standard error, for the operator reading the journal.
#include <string_view>

namespace marzipan {

// One error line with a date-and-time prefix, naming the component; never carries a secret.
void log_error(std::string_view component, std::string_view text);

}  // namespace marzipan
