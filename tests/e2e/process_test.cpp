// The child-process runner that the tests of the binary stand on.
#include "support/process.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsInTheGivenDirectoryWithTheChangedEnvironment) {
  TemporaryDirectory directory;
  ::setenv("MARZIPAN_PROCESS_TEST_UNSET", "present", 1);
  {
    ChildProcess pwd("/bin/pwd", directory.path());
    const auto status = pwd.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(
        std::filesystem::path(pwd.standard_output().substr(0, pwd.standard_output().size() - 1)),
        std::filesystem::canonical(directory.path()));
  }
  ChildProcess env("/usr/bin/env", directory.path(),
                   {{"MARZIPAN_PROCESS_TEST_SET", "yes"}, {"MARZIPAN_PROCESS_TEST_UNSET", ""}});
  ASSERT_TRUE(env.wait(20s).has_value());
  ::unsetenv("MARZIPAN_PROCESS_TEST_UNSET");
  EXPECT_NE(env.standard_output().find("\nMARZIPAN_PROCESS_TEST_SET=yes\n"), std::string::npos);
  EXPECT_EQ(env.standard_output().find("MARZIPAN_PROCESS_TEST_UNSET"), std::string::npos);
}

// A credential a fake handed out fails the test wherever a child shows it.
TEST(ChildProcess, OutputShowingAForbiddenTextFailsTheTest) {
  const TemporaryDirectory directory;
  forbid_in_output("marzipan-process-test-secret");
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess env("/usr/bin/env", directory.path(),
                         {{"MARZIPAN_PROCESS_TEST", "x marzipan-process-test-secret y"}});
        ASSERT_TRUE(env.wait(std::chrono::seconds(10)));
      },
      "MARZIPAN_PROCESS_TEST=x marzipan-process-test-secret y");
}

TEST(ChildProcess, WaitsAreBoundedAndSignalsEndTheChild) {
  TemporaryDirectory directory;
  ChildProcess yes("/usr/bin/yes", directory.path());  // writes until stopped
  EXPECT_TRUE(yes.wait_for_output("y\ny\n", 20s));
  EXPECT_FALSE(yes.wait(10ms).has_value());
  yes.send_signal(SIGTERM);
  const auto status = yes.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, -1);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(yes.wait_for_output("never written", 10ms));
}

TEST(ChildProcess, DestructionKillsARunningChild) {
  TemporaryDirectory directory;
  pid_t pid = -1;
  {
    ChildProcess yes("/usr/bin/yes", directory.path());
    pid = yes.pid();
    ASSERT_TRUE(yes.wait_for_output("y", 20s));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived its runner";  // reaped, so no such process
}

TEST(TemporaryDirectory, IsRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TemporaryDirectory directory;
    kept = directory.path();
    std::filesystem::create_directory(kept / "inner");
    EXPECT_TRUE(std::filesystem::is_directory(kept / "inner"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace marzipan::testing
