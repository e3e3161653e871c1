#pragma once
// Where the tests find the shipped binary and their fixtures.
#include <filesystem>
#include <string>

namespace marzipan::testing {

std::filesystem::path marzipan_binary();
std::filesystem::path fixture_path(const std::string& name);
std::string read_fixture(const std::string& name);

}  // namespace marzipan::testing
