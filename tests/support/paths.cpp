#include "support/paths.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marzipan::testing {

std::filesystem::path marzipan_binary() { return MARZIPAN_BINARY; }

std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(MARZIPAN_FIXTURES_DIR) / name;
}

std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

std::optional<std::filesystem::path> shared_fixture_path(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(MARZIPAN_SHARED_FIXTURES_DIR) / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

}  // namespace marzipan::testing
