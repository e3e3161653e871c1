// What an interaction over HTTP costs: the Ed25519 check alone (and OpenSSL's, the yardstick the
// listener's figure is compared with), and the listener's whole path
// (read, check, answer) for a signed PING and a signed command with a stub handler, over
// keep-alive connections on loopback. The listener's figure is the CPU time of the loop's thread
// per interaction, beside the wall time of a round trip as the client sees it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "discord/interaction_endpoint.hpp"
#include "discord/signature.hpp"
#include "net/http_listener.hpp"
#include "support/http_client.hpp"
#include "support/signing_key.hpp"
#include "support/test_loop.hpp"
#include "util/loop.hpp"

namespace {

using namespace marzipan;
using namespace std::chrono_literals;

// A slash command's body as Discord sends it, about 1 KB, with an ID of its own: the endpoint
// refuses an interaction ID it has accepted before.
std::string command_body(std::uint64_t id) {
  return R"({"app_permissions":"562949953421311","application_id":"1100000000000000000",)"
         R"("channel":{"flags":0,"guild_id":"1200000000000000000","id":"1300000000000000000",)"
         R"("last_message_id":"1310000000000000000","name":"general","nsfw":false,"parent_id":null,)"
         R"("permissions":"562949953421311","position":0,"rate_limit_per_user":0,"topic":null,"type":0},)"
         R"("channel_id":"1300000000000000000","data":{"id":"1400000000000000000","name":"roll",)"
         R"("type":1},"entitlements":[],"guild":{"features":[],"id":"1200000000000000000",)"
         R"("locale":"en-US"},"guild_id":"1200000000000000000","guild_locale":"en-US",)"
         R"("id":")" +
         std::to_string(id) +
         R"(","locale":"en-GB",)"
         R"("member":{"avatar":null,"deaf":false,)"
         R"("flags":0,"joined_at":"2023-01-01T00:00:00.000000+00:00","mute":false,"nick":null,)"
         R"("pending":false,"permissions":"562949953421311","premium_since":null,"roles":[],)"
         R"("user":{"avatar":"0123456789abcdef0123456789abcdef","discriminator":"0",)"
         R"("global_name":"Someone","id":"1600000000000000000","public_flags":0,)"
         R"("username":"someone"}},"token":")" +
         std::string(180, 'T') + R"(","type":2,"version":1})";
}

double loop_cpu_seconds() {
  static const clockid_t clock = marzipan::testing::run([]() -> util::loop::Task<clockid_t> {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    co_return id;
  }());
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string per_item(double seconds, benchmark::IterationCount items, const char* what) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %.1f us per interaction", what,
                seconds * 1e6 / static_cast<double>(items));
  return text;
}

void BM_VerifySignature(benchmark::State& state) {
  const testing::SigningKey signer;
  const auto key = discord::PublicKey::from_hex(signer.public_hex());
  const std::string body = command_body(1500000000000000000u), timestamp = testing::unix_time();
  const std::string signature = signer.sign_hex(timestamp + body);
  for (auto _ : state) {
    const bool valid = key.value().verify(timestamp, body, signature);
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("the signature did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature);

// The same check through OpenSSL's EVP interface, with a fresh context per message.
void BM_VerifySignatureOpenSSL(benchmark::State& state) {
  const testing::SigningKey signer;
  const std::string hex = signer.public_hex();
  unsigned char raw[32];
  for (std::size_t i = 0; i < sizeof raw; ++i)
    raw[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
  const std::string body = command_body(1500000000000000000u), timestamp = testing::unix_time();
  const std::string signature_hex = signer.sign_hex(timestamp + body);
  unsigned char signature[64];
  for (std::size_t i = 0; i < sizeof signature; ++i)
    signature[i] =
        static_cast<unsigned char>(std::stoi(signature_hex.substr(2 * i, 2), nullptr, 16));
  for (auto _ : state) {
    std::string message;
    message.reserve(timestamp.size() + body.size());
    message.append(timestamp).append(body);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool valid = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                       EVP_DigestVerify(context, signature, sizeof signature,
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size()) == 1;
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("the signature did not verify");
  }
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignatureOpenSSL);

util::loop::Task<discord::InteractionAnswer> stub_handler(std::string) {
  co_return discord::InteractionAnswer{200, R"({"type":4,"data":{"content":"42"}})"};
}

// range(0): 0 a PING, 1 a command; range(1): connections, each with one request in flight.
void BM_ListenerRoundTrip(benchmark::State& state) {
  const testing::SigningKey signer;
  auto key = discord::PublicKey::from_hex(signer.public_hex());
  net::Routes routes;
  routes.body = discord::interaction_route(
      marzipan::testing::test_executor(),
      discord::InteractionRoute{"/interactions",
                                std::make_shared<const discord::PublicKey>(std::move(key).value()),
                                stub_handler});
  auto started = net::HttpListener::start(marzipan::testing::test_executor(), "127.0.0.1", 0, {},
                                          std::move(routes));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  const auto listener = std::move(started).value();
  const bool command = state.range(0) == 1;
  std::uint64_t next_id = 1500000000000000000u;
  // Signed on this thread, outside the loop's CPU that is measured.
  auto request_for = [&] {
    return testing::signed_request(signer, "/interactions", testing::unix_time(),
                                   command ? command_body(next_id++) : R"({"type":1})");
  };
  const std::string ping = request_for();
  std::vector<std::unique_ptr<testing::RawConnection>> connections;
  for (int i = 0; i < state.range(1); ++i)
    connections.push_back(std::make_unique<testing::RawConnection>(listener->port()));

  const double cpu_before = loop_cpu_seconds();
  for (auto _ : state) {
    for (auto& connection : connections) connection->send(command ? request_for() : ping);
    for (auto& connection : connections) {
      const auto answer = connection->read_answer(10s);
      if (!answer || answer->status != 200) {
        state.SkipWithError("no answer, or not 200");
        break;
      }
    }
  }
  const auto items = state.iterations() * state.range(1);
  state.SetItemsProcessed(items);
  state.SetLabel(per_item(loop_cpu_seconds() - cpu_before, items, "loop CPU"));
}
BENCHMARK(BM_ListenerRoundTrip)
    ->ArgNames({"command", "connections"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
