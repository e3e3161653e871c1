// The container image that ./dev image builds, run by podman as an operator would: read-only, as
// its own non-root user, auth.json mounted, reaching the fakes on this host through the proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "support/fake_world.hpp"
#include "support/proxied_environment.hpp"
#include "support/test_ca.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;

const std::string image = "localhost/marzipan:latest";

std::string podman_path() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / "podman";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return {};
}

// Podman's settings as ./dev uses them, before the command.
std::string with_settings(const std::string& command) {
  const std::string settings = MARZIPAN_PODMAN_SETTINGS;
  return "CONTAINERS_CONF='" + settings + "/containers.conf' CONTAINERS_STORAGE_CONF='" + settings +
         "/storage.conf' " + command;
}

// The first line a shell command printed.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(with_settings(command).c_str(), "r")) {
    char line[512];
    if (std::fgets(line, sizeof line, pipe)) out = line;
    ::pclose(pipe);
  }
  return out;
}

// The container goes with the test, however it ends.
struct Container {
  explicit Container(int number)
      : name("marzipan-test-" + std::to_string(::getpid()) + "-" + std::to_string(number)) {}
  ~Container() {
    [[maybe_unused]] const int removed =
        std::system(with_settings("podman rm -f -t 0 " + name + " >/dev/null 2>&1").c_str());
  }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  const std::string name;
};

// A rolling restart of the image as an orchestrator makes it: read-only, auth.json mounted, the
// state directory on a volume that outlives the container, the fakes on this host reached through
// the proxy; the second container resumes what the first saved.
TEST(ContainerImage, RestartedReadOnlyAsItsUserItResumesAndLosesNoCommand) {
  const std::string podman = podman_path();
  if (podman.empty()) GTEST_SKIP() << "podman is not installed (./dev image installs it)";
  if (std::system(with_settings(podman + " image exists " + image).c_str()) != 0)
    GTEST_SKIP() << "there is no image " << image << " (./dev image builds it)";
  EXPECT_EQ(output_of("podman image inspect --format "
                      "'{{.Config.User}} {{.Config.WorkingDir}} {{json .Config.Entrypoint}}' " +
                      image),
            "65532:65532 /var/lib/marzipan [\"/usr/local/bin/marzipan\"]\n");

  FakeWorld world;
  world.write_file("auth.json", auth_json(world_token));
  const auto state = world.directory() / "state";
  std::filesystem::create_directory(state);
  ASSERT_EQ(::chown(state.c_str(), 65532, 65532), 0) << "the volume is the bot's user's";
  const auto ca = test_ca().ca_file.string();
  std::map<std::string, std::string> settings =
      proxied_environment(world.environment().at("HTTPS_PROXY"));
  settings["MARZIPAN_DISCORD_API"] = "10";
  settings["MARZIPAN_STATE_DIR"] = "/var/lib/marzipan/state";
  // One container's run: a script, since the child runner starts a program without arguments.
  const auto start = [&](const Container& container) {
    std::string command = "exec " + podman + " run --rm --name " + container.name +
                          " --network=host --read-only -v " +
                          (world.directory() / "auth.json").string() +
                          ":/var/lib/marzipan/auth.json:ro -v " + state.string() +
                          ":/var/lib/marzipan/state -v " + ca + ":" + ca + ":ro";
    for (const auto& [name, value] : settings)
      if (!value.empty()) command += " -e " + name + "=" + value;
    command += " " + image;
    const std::string script = "run-" + container.name + ".sh";
    world.write_file(script, "#!/bin/sh\n" + with_settings(command) + "\n");
    std::filesystem::permissions(world.directory() / script, std::filesystem::perms::owner_all);
    return std::make_unique<ChildProcess>(world.directory() / script, world.directory());
  };
  const std::string running = "Bot is now running. Press Ctrl+C to exit.\n";

  const Container first(1);
  auto bot = start(first);
  ASSERT_TRUE(bot->wait_for_output(running, 60s)) << bot->transcript();
  EXPECT_THAT(world.ask("m.roll", "900", 20s),
              ::testing::Optional(::testing::MatchesRegex(".*They roll \\*\\*[0-9]+\\*\\*.*")))
      << bot->transcript();
  EXPECT_EQ(output_of("podman top " + first.name + " user | tail -n 1"), "marzipan\n");
  // podman hands the signal on to the bot, which stops as it does outside a container.
  bot->send_signal(SIGTERM);
  const auto ended = bot->wait(30s);
  ASSERT_TRUE(ended) << bot->transcript();
  EXPECT_EQ(ended->code, 0) << bot->transcript();
  EXPECT_THAT(world.discord.record().close_codes, ::testing::ElementsAre(1012));
  EXPECT_TRUE(std::filesystem::exists(state / "gateway-session.json"));
  ASSERT_TRUE(world.discord.lose_message(std::string(user_id), "m.coin", "901"));

  const Container second(2);
  bot = start(second);
  ASSERT_TRUE(bot->wait_for_output(running, 60s)) << bot->transcript();
  ASSERT_TRUE(
      world.discord.wait_until([](const DiscordRecord& r) { return r.posts.size() >= 2; }, 20s))
      << bot->transcript();
  const auto record = world.discord.record();
  EXPECT_EQ(record.resumes.size(), 1u);
  EXPECT_EQ(record.identifies.size(), 1u) << "the restart spent no identify";
  EXPECT_EQ(reply_of(record.posts.back()).channel, "901");
}

}  // namespace
}  // namespace marzipan::testing
