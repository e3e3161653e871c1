#pragma once
// Where the tests find the shipped binary and their fixtures.
#include <filesystem>
#include <optional>
#include <string>

namespace marzipan::testing {

std::filesystem::path marzipan_binary();
std::filesystem::path fixture_path(const std::string& name);
std::string read_fixture(const std::string& name);
// A file of the real material kept beside the project (../shared/fixtures), or nothing when it is
// not there: the tests that read it then skip.
std::optional<std::filesystem::path> shared_fixture_path(const std::string& name);

}  // namespace marzipan::testing
