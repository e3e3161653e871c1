#include "support/prometheus_text.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/process.hpp"

namespace marzipan::testing {

std::optional<double> sample_value(std::string_view text, std::string_view series) {
  const std::string prefix = std::string(series) + " ";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(prefix))
      return std::strtod(std::string(line.substr(prefix.size())).c_str(), nullptr);
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::string> parse_with_prometheus_client(const std::string& text) {
  TemporaryDirectory directory;
  const auto file = directory.path() / "metrics.txt";
  std::ofstream(file, std::ios::binary) << text;
  // The system's Python: the one first on PATH may lack the module.
  const std::string command =
      "/usr/bin/python3 -c '"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    print(family.name, family.type)\n"
      "' " +
      file.string() + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return Result<std::string>::failure("cannot run /usr/bin/python3");
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    output.append(chunk, got);
  const int status = ::pclose(pipe);
  if (status != 0)
    return Result<std::string>::failure(output.empty() ? "the parser failed" : output);
  return output;
}

}  // namespace marzipan::testing
