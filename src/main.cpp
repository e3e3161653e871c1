// Marzipan's entry point: start-up in its fixed order, the session's life, the orderly stop.
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "app/auth.hpp"
#include "app/console.hpp"
#include "app/options.hpp"
#include "app/status_routes.hpp"
#include "bot/autocomplete.hpp"
#include "bot/handler.hpp"
#include "bot/interactions.hpp"
#include "discord/defaults.hpp"
#include "discord/interaction_endpoint.hpp"
#include "discord/saved_session.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "images/shared_cache.hpp"
#include "net/defaults.hpp"
#include "net/environment.hpp"
#include "net/http_listener.hpp"
#include "net/https.hpp"
#include "util/loop.hpp"
#include "util/metrics.hpp"
#include "util/random.hpp"

namespace {

// Blocks until the first interrupt or terminate. Until this runs both keep their default action;
// from here on the returned set holds them, so a second signal during the close changes nothing.
std::unique_ptr<boost::asio::signal_set> wait_for_stop_signal(boost::asio::io_context& io) {
  auto signals = std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM);
  signals->async_wait([](const boost::system::error_code&, int) {});
  io.run_one();
  signals->async_wait([](const boost::system::error_code&, int) {});  // absorbs later signals
  return signals;
}

// The health check and metrics listener, when the operator asked for one at an address of its
// own. An address it cannot listen on stops the start-up like a malformed setting.
std::unique_ptr<marzipan::net::HttpListener> start_status_listener() {
  using namespace marzipan;
  if (!options.metrics_address || options.metrics_address == options.interactions_address)
    return nullptr;
  auto started = net::HttpListener::start(options.metrics_address->host,
                                          options.metrics_address->port, {},
                                          {.plain = status_route({.gateway = options.gateway})});
  if (!started) stop_on_bad_setting("MARZIPAN_METRICS_ADDR: " + started.error());
  console_line({"Health check and metrics listening on", started.value()->address()});
  return std::move(started).value();
}

// The endpoint where Discord posts interactions, when the operator asked for one; at the metrics
// address it serves the health check and metrics too. It needs the public key from auth.json.
std::unique_ptr<marzipan::net::HttpListener> start_interactions_listener(
    marzipan::discord::InteractionHandler handler) {
  using namespace marzipan;
  if (!options.interactions_address) return nullptr;
  const bool with_status = options.metrics_address == options.interactions_address;
  net::Routes routes{
      .plain = status_route({.status = with_status, .gateway = options.gateway}),
      .body = discord::interaction_route(discord::InteractionRoute{
          options.interactions_path, auth.discord_public_key, std::move(handler)})};
  auto started = net::HttpListener::start(
      options.interactions_address->host, options.interactions_address->port,
      {.connections = discord::defaults::interactions_connections_limit}, std::move(routes));
  if (!started) stop_on_bad_setting("MARZIPAN_INTERACTIONS_ADDR: " + started.error());
  const std::string address = started.value()->address();
  if (with_status) console_line({"Health check and metrics listening on", address});
  console_line({"Interactions listening on", address + options.interactions_path});
  return std::move(started).value();
}

// Registers the application commands once the application is known: from READY, or over REST
// without a gateway session.
marzipan::loop::Task<bool> register_commands(marzipan::interactions::RestCall call,
                                             std::string application_id) {
  using namespace marzipan;
  if (application_id.empty()) application_id = co_await interactions::application_id_of(call);
  co_return co_await interactions::register_commands(std::move(call), std::move(application_id));
}

[[noreturn]] void end_program(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Handler and image tasks still running are abandoned, not awaited.
  std::_Exit(status);
}

// The image lookup's configuration: the redditbooru source list loaded (or the start stops with
// status 2), the cache directory made and swept (or the shared cache set up); and /picture's
// autocomplete fed from it.
std::shared_ptr<const marzipan::images::Config> start_images() {
  using namespace marzipan;
  images::Config config{.reddit = auth.reddit, .stale_if_error = options.cache_stale_if_error};
  // Start-up does not wait for Redis: the first lookups connect, or go on without it.
  if (options.cache_url)
    config.shared = std::make_shared<images::SharedCache>(*options.cache_url, options.cache_prefix);
  auto images_started = images::start(std::move(config));
  if (const auto* failed = std::get_if<images::StartFailure>(&images_started))
    stop_abnormally(failed->context, failed->error);
  auto image_config = std::get<std::shared_ptr<const images::Config>>(images_started);
  if (options.commands != CommandMode::prefix) {
    // /picture's autocomplete answers from memory: the sources and the fresh entries now.
    autocomplete::set_sources(image_config->redditbooru_sources);
    if (!image_config->shared)
      autocomplete::load_cache_directory(image_config->cache_location, images::cache_time);
  }
  return image_config;
}

// The channel marks, looked up through the session's REST client; kept up to date by its
// channel events.
std::shared_ptr<marzipan::discord::ChannelMarks> start_channel_marks(
    marzipan::discord::Session& session) {
  using namespace marzipan;
  auto marks = std::make_shared<discord::ChannelMarks>(
      [&session](std::string path) { return session.call("GET", std::move(path)); });
  session.on_channel_change(
      [marks](const discord::ChannelChange& change) { marks->apply(change); });
  return marks;
}

// Every picture command's lookup: an age-restricted picture only where the channel admits it,
// or nowhere under MARZIPAN_AGE_RESTRICTED=nowhere.
marzipan::ImageLookupFor picture_lookups(
    const std::shared_ptr<const marzipan::images::Config>& image_config,
    std::shared_ptr<marzipan::discord::ChannelMarks> marks) {
  using namespace marzipan;
  ChannelAdmission admission;
  if (options.age_restricted == AgeRestricted::channels)
    admission = [marks](discord::ChannelSeen where) { return marks->admits(std::move(where)); };
  return image_lookup_for(image_config, std::move(admission));
}

// The session's handlers: messages, interactions over the gateway, and its end.
void register_handlers(marzipan::discord::Session& session,
                       const marzipan::ImageLookupFor& lookup_for) {
  using namespace marzipan;
  const MessageCommands accepted{options.commands != CommandMode::slash,
                                 options.commands != CommandMode::prefix};
  session.on_message_create(
      message_handler(lookup_for, accepted),
      [accepted](std::string_view own_id, const discord::Message& m) {
        return may_be_command(own_id, m, accepted);
      });

  // Discord ended the session for good, or the reconnect loop failed: the process ends, so that
  // its supervisor starts it again rather than leaving a silent bot.
  session.on_end([](const discord::SessionEnd& end) {
    console_line({end.reason});
    end_program(EXIT_FAILURE);
  });
  if (options.commands != CommandMode::prefix)
    session.on_interaction([lookup_for](discord::Session& s, boost::json::value v) {
      return interactions::interaction_create(s, std::move(v), lookup_for);
    });
}

// The state directory, made when missing; one the bot cannot write to stops the start-up like a
// malformed setting, rather than the first stop losing its session.
void prepare_state_directory() {
  using namespace marzipan;
  if (options.state_dir.empty()) return;
  if (::mkdir(options.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    stop_on_bad_setting("MARZIPAN_STATE_DIR: cannot make " + options.state_dir + ": " +
                        std::generic_category().message(errno));
  if (::access(options.state_dir.c_str(), W_OK | X_OK) != 0)
    stop_on_bad_setting("MARZIPAN_STATE_DIR: cannot write to " + options.state_dir + ": " +
                        std::generic_category().message(errno));
}

// The session the previous process of this shard saved, when it may be resumed.
std::optional<marzipan::discord::SavedSession> saved_session() {
  using namespace marzipan;
  if (options.state_dir.empty()) return std::nullopt;
  auto found = discord::take_saved_session(options.state_dir, options.shard, options.discord_api,
                                           options.resume_within,
                                           std::chrono::system_clock::now());
  if (!found.problem.empty()) console_line({found.problem});
  return std::move(found.session);
}

// Whether an answer is still on its way: a handler, a reply waiting to be posted, a posted
// interaction being answered.
bool answers_in_flight(const marzipan::discord::Session& session,
                       const marzipan::net::HttpListener* interactions_listener) {
  using namespace marzipan;
  if (session.busy()) return true;
  if (interactions_listener && interactions_listener->answering()) return true;
  return boost::asio::post(loop::context(), boost::asio::use_future([] {
           return interactions::posted_answers_running() > 0;
         })).get();
}

// The stop of an operator who keeps a state directory: no new events, the session saved for the
// next process to resume, the answers in flight given the grace time. A second signal ends the
// process at once with what was saved by then.
[[noreturn]] void stop_gracefully(marzipan::discord::Session& session,
                                  const marzipan::net::HttpListener* interactions_listener,
                                  boost::asio::io_context& signal_context,
                                  boost::asio::signal_set& signals) {
  using namespace marzipan;
  const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
  metrics::set_gateway_state(metrics::GatewayState::stopping);  // /healthz answers 503 now
  signals.cancel();
  signals.async_wait([](const boost::system::error_code& error, int) {
    if (!error) end_program(EXIT_SUCCESS);
  });
  std::thread([&signal_context] { signal_context.run(); }).detach();
  if (options.gateway) {
    if (auto saved = session.suspend(discord::defaults::graceful_stop_close_code)) {
      if (auto stored = discord::store_saved_session(options.state_dir, *saved); !stored)
        console_line({"Error saving the gateway session,", stored.error()});
    }
  }
  constexpr auto poll = std::chrono::milliseconds(25);
  while (std::chrono::steady_clock::now() < deadline &&
         answers_in_flight(session, interactions_listener))
    std::this_thread::sleep_for(poll);
  end_program(EXIT_SUCCESS);
}

}  // namespace

int main() {
  using namespace marzipan;
  // The bot sets up TLS itself; reading the system's OpenSSL configuration would only load
  // modules and settings it never uses.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // A fixed threshold: glibc's own rises with the first large block freed, after which large
  // event buffers come from the heap and its freed top stays resident.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(discord::defaults::large_buffer_bytes));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  random::seed(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));

  build_options();
  prepare_state_directory();
  if (auto trusted = net::check_trust_store(); !trusted) stop_on_bad_setting(trusted.error());
  net::limit_connections_per_host(net::defaults::connections_per_host_limit);
  // The pool's threads start now, so the bot runs on the same threads from start to end.
  loop::pool();
  const auto status_listener = start_status_listener();
  build_auth();
  const auto image_config = start_images();

  discord::Endpoints endpoints{options.discord_rest, options.discord_api, options.shard,
                               options.gateway_compression,
                               options.commands != CommandMode::slash};
  auto created = discord::Session::create("Bot " + auth.discord, std::move(endpoints));
  if (!created) {
    console_line({"Error creating Discord session, ", created.error()});
    end_program(EXIT_FAILURE);  // a failed log-in must not look like an orderly stop
  }
  discord::Session& session = *created.value();
  const auto lookup_for = picture_lookups(image_config, start_channel_marks(session));
  register_handlers(session, lookup_for);

  // Interactions posted over HTTP are answered like the gateway's; their edits go over REST.
  const auto interactions_listener = start_interactions_listener(
      [call = interactions::rest_of(session), lookup_for](std::string body) {
        return interactions::answer_posted(call, std::move(body), lookup_for);
      });

  // Without a gateway session the process only serves interactions (and metrics).
  if (options.gateway) {
    if (auto opened = session.open(saved_session()); !opened) {
      console_line({"Error opening connection, ", opened.error()});
      end_program(EXIT_FAILURE);
    }
  }
  // The application is known from READY (or asked over REST): its commands are registered now,
  // while the bot runs.
  if (options.commands != CommandMode::prefix) {
    boost::asio::co_spawn(loop::context(),
                          register_commands(interactions::rest_of(session), session.application_id()),
                          [](const std::exception_ptr& fault, bool) {
                            if (fault) loop::report_fault("command registration", fault);
                          });
  }
  console_line({"Bot is now running. Press Ctrl+C to exit."});

  boost::asio::io_context signal_context;
  auto held_signals = wait_for_stop_signal(signal_context);
  if (!options.state_dir.empty())
    stop_gracefully(session, interactions_listener.get(), signal_context, *held_signals);
  session.close(1000);
  end_program(EXIT_SUCCESS);
}
