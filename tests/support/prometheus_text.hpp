#pragma once
// Reading the Prometheus text format in tests: one sample's value, and the verdict of Prometheus's
// own Python parser (python3-prometheus-client, run as /usr/bin/python3).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace marzipan::testing {

// The value of the sample written exactly `series` (name and labels as serialized, e.g.
// marzipan_commands_total{kind="roll"}); nullopt when no such line.
std::optional<double> sample_value(std::string_view text, std::string_view series);

// What the parser made of `text`: one line "NAME TYPE" per metric family, in order; the failure
// holds the parser's complaint.
Result<std::string> parse_with_prometheus_client(const std::string& text);

}  // namespace marzipan::testing
