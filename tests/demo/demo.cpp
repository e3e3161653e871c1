// A scripted conversation with the real bot for a newcomer without a token: fake Discord, Reddit
// and redditbooru run on 127.0.0.1, the shipped binary talks to them through HTTPS_PROXY and
// SSL_CERT_FILE, and the conversation is printed as a chat transcript.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/fake_world.hpp"

namespace {

using namespace std::chrono_literals;
using marzipan::testing::FakeWorld;

std::string clock_time() {
  const std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
  return text;
}

void line(const std::string& who, const std::string& text) {
  std::printf("[%s] %-9s %s\n", clock_time().c_str(), (who + ":").c_str(), text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::puts(
      "Marzipan demo: the real bot binary against fake Discord, Reddit and redditbooru on "
      "127.0.0.1.\n");
  FakeWorld world;
  if (!world.start_and_wait_running()) {
    std::fprintf(stderr, "the bot did not start:\n%s%s\n", world.bot().standard_output().c_str(),
                 world.bot().standard_error().c_str());
    return 1;
  }
  std::printf("bot> %s\n", world.bot().standard_output().c_str());  // the running line

  const char* script[] = {"m.source",  "m.coin", "m.coinflip Pizza Tacos", "//roll", "m.aww",
                          "m.awwnime", "m.aww",  "m.nosuchplace"};
  bool all_answered = true;
  for (const char* message : script) {
    const auto requests_before = world.reddit.request_count();
    line("alice", message);
    const auto reply = world.ask(message);
    line("Marzipan", reply ? *reply : "(no reply)");
    all_answered = all_answered && reply.has_value();
    if (std::string(message) == "m.aww" && requests_before > 0 &&
        world.reddit.request_count() == requests_before)
      std::puts("           (from cache/: no request reached the fake Reddit)");
  }

  marzipan::testing::wait_until_catching(world.bot().pid(), SIGINT);
  world.bot().send_signal(SIGINT);
  const auto status = world.bot().wait(10s);
  const auto codes = world.discord.record().close_codes;
  std::printf("\nCtrl+C: the bot closed its session with code %d and exited with status %d.\n",
              codes.empty() ? 0 : codes.back(), status ? status->code : -1);
  return all_answered && status && status->code == 0 ? 0 : 1;
}
