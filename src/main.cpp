// Marzipan's entry point: start-up in its fixed order, the session's life, the orderly stop.
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/auth.hpp"
#include "app/console.hpp"
#include "app/listener_caps.hpp"
#include "app/options.hpp"
#include "app/status_routes.hpp"
#include "bot/autocomplete.hpp"
#include "bot/handler.hpp"
#include "bot/interactions.hpp"
#include "bot/metrics.hpp"
#include "discord/defaults.hpp"
#include "discord/interaction_endpoint.hpp"
#include "discord/metrics.hpp"
#include "discord/saved_session.hpp"
#include "discord/session.hpp"
#include "images/images.hpp"
#include "images/metrics.hpp"
#include "images/shared_cache.hpp"
#include "net/defaults.hpp"
#include "net/environment.hpp"
#include "net/http_listener.hpp"
#include "net/https.hpp"
#include "util/defaults.hpp"
#include "util/descriptors.hpp"
#include "util/files.hpp"
#include "util/in_flight.hpp"
#include "util/log.hpp"
#include "util/loop.hpp"
#include "util/random.hpp"

namespace {

namespace asio = boost::asio;

// What the running bot holds: the operator's settings and credentials, the loop, and the parts
// that live on it for the process's life. Each part is given what it needs of the settings.
struct Application {
  marzipan::app::Options options;             // read before the loop starts
  marzipan::app::ListenerCaps listener_caps;  // within the descriptor limit
  marzipan::app::Auth auth;                   // loaded by the start-up
  asio::io_context io{1};                     // one thread, main's: its services need no locking
  // Answers on their way (handlers, replies queued, posted interactions), which a graceful stop
  // lets finish.
  std::shared_ptr<marzipan::util::InFlight> answers =
      std::make_shared<marzipan::util::InFlight>(io.get_executor());
  std::unique_ptr<marzipan::net::HttpListener> status_listener;
  std::unique_ptr<marzipan::net::HttpListener> interactions_listener;
  std::unique_ptr<marzipan::discord::Session> session;
  std::shared_ptr<marzipan::images::SharedCache> shared_cache;  // with MARZIPAN_CACHE_URL
  // With a state directory SIGINT and SIGTERM are held from the first moment, so that a stop at
  // any point of the start-up saves what the process holds.
  std::optional<asio::signal_set> signals;
  bool stopping = false;
  std::string bot_id;   // the token's, naming its saved session
  std::string claimed;  // the state file this process took, until it is resumed or saved again
};

// The health check and metrics listener, when the operator asked for one at an address of its
// own. An address it cannot listen on stops the start-up like a malformed setting.
std::unique_ptr<marzipan::net::HttpListener> start_status_listener(
    const asio::any_io_executor& executor, const marzipan::app::Options& options,
    std::size_t connections) {
  using namespace marzipan;
  if (!options.metrics_address || options.metrics_address == options.interactions_address)
    return nullptr;
  auto started =
      net::HttpListener::start(executor, options.metrics_address->host,
                               options.metrics_address->port, {.connections = connections},
                               {.plain = app::status_route(executor, {.gateway = options.gateway},
                                                           app::gateway_health(executor))});
  if (!started) app::stop_on_bad_setting("MARZIPAN_METRICS_ADDR: " + started.error());
  console_line({"Health check and metrics listening on", started.value()->address()});
  return std::move(started).value();
}

// The endpoint where Discord posts interactions, when the operator asked for one; at the metrics
// address it serves the health check and metrics too. It needs the public key from auth.json.
std::unique_ptr<marzipan::net::HttpListener> start_interactions_listener(
    const asio::any_io_executor& executor, const Application& app,
    marzipan::discord::InteractionHandler handler) {
  using namespace marzipan;
  const app::Options& options = app.options;
  if (!options.interactions_address) return nullptr;
  const bool with_status = options.metrics_address == options.interactions_address;
  net::Routes routes{
      .plain = app::status_route(executor, {.status = with_status, .gateway = options.gateway},
                                 app::gateway_health(executor)),
      .body = discord::interaction_route(
          executor, discord::InteractionRoute{.path = options.interactions_path,
                                              .key = app.auth.discord_public_key,
                                              .handler = std::move(handler),
                                              .in_flight = app.answers})};
  auto started = net::HttpListener::start(
      executor, options.interactions_address->host, options.interactions_address->port,
      {.connections = app.listener_caps.interactions}, std::move(routes));
  if (!started) app::stop_on_bad_setting("MARZIPAN_INTERACTIONS_ADDR: " + started.error());
  const std::string address = started.value()->address();
  if (with_status) console_line({"Health check and metrics listening on", address});
  console_line({"Interactions listening on", address + options.interactions_path});
  return std::move(started).value();
}

// Registers the application commands once the application is known: from READY, or over REST
// without a gateway session.
marzipan::util::loop::Task<bool> register_commands(marzipan::bot::RestCall call,
                                                   std::string application_id) {
  using namespace marzipan;
  if (application_id.empty()) {
    auto asked = co_await bot::application_id_of(call);
    if (!asked) {
      log_error("interactions", "the application's ID could not be read: " + asked.error());
      co_return false;
    }
    application_id = std::move(asked).value();
  }
  co_return co_await bot::register_commands(std::move(call), std::move(application_id));
}

[[noreturn]] void end_program(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Handler and image tasks still running are abandoned, not awaited.
  std::_Exit(status);
}

// The image lookup: the redditbooru source list loaded (or the start stops with status 2), the
// cache directory made and swept (or the shared cache set up); and /picture's autocomplete fed
// from it.
marzipan::util::loop::Task<marzipan::images::Images> start_images(Application* app) {
  using namespace marzipan;
  const app::Options& options = app->options;
  images::Config config{.reddit = app->auth.reddit, .stale_if_error = options.cache_stale_if_error};
  // Start-up does not wait for Redis: the first lookups connect, or go on without it.
  if (options.cache_url) {
    const auto executor = co_await asio::this_coro::executor;
    config.shared =
        std::make_shared<images::SharedCache>(executor, *options.cache_url, options.cache_prefix);
    app->shared_cache = config.shared;
  }
  auto images_started = co_await images::start(std::move(config));
  if (!images_started)
    app::stop_abnormally(images_started.error().context, images_started.error().error);
  auto lookup = std::move(images_started).value();
  const images::Config& image_config = lookup.config();
  if (options.commands != app::CommandMode::prefix) {
    // /picture's autocomplete answers from the loop's memory: the sources and the fresh entries.
    bot::autocomplete::Index& words = bot::autocomplete::of(app->io.get_executor());
    bot::autocomplete::set_sources(words, image_config.redditbooru_sources);
    if (!image_config.shared)
      bot::autocomplete::load_cache_directory(words, image_config.cache_location,
                                              images::cache_time);
  }
  co_return lookup;
}

// The channel marks, looked up through the session's REST client; kept up to date by its
// channel events.
std::shared_ptr<marzipan::discord::ChannelMarks> start_channel_marks(
    marzipan::discord::Session& session) {
  using namespace marzipan;
  auto marks = std::make_shared<discord::ChannelMarks>(
      [&session](discord::Route route) { return session.call(std::move(route)); });
  session.on_channel_change(
      [marks](const discord::ChannelChange& change) { marks->apply(change); });
  return marks;
}

// Every picture command's lookup: an age-restricted picture only where the channel admits it,
// or nowhere under MARZIPAN_AGE_RESTRICTED=nowhere.
marzipan::bot::ImageLookupFor picture_lookups(
    const marzipan::images::Images& lookup, std::shared_ptr<marzipan::discord::ChannelMarks> marks,
    marzipan::app::AgeRestricted restricted) {
  using namespace marzipan;
  bot::ChannelAdmission admission;
  if (restricted == app::AgeRestricted::channels)
    admission = [marks](discord::ChannelSeen where) { return marks->admits(std::move(where)); };
  return bot::image_lookup_for(lookup, std::move(admission));
}

// The session's handlers: messages, interactions over the gateway, and its end.
void register_handlers(marzipan::discord::Session& session,
                       const marzipan::bot::ImageLookupFor& lookup_for,
                       marzipan::app::CommandMode commands) {
  using namespace marzipan;
  const bot::MessageCommands accepted{commands != app::CommandMode::slash,
                                      commands != app::CommandMode::prefix};
  session.on_message_create(bot::message_handler(lookup_for, accepted));

  // Discord ended the session for good, or the reconnect loop failed: the process ends, so that
  // its supervisor starts it again rather than leaving a silent bot.
  session.on_end([](const discord::SessionEnd& end) {
    console_line({end.reason});
    end_program(EXIT_FAILURE);
  });
  if (commands != app::CommandMode::prefix)
    session.on_interaction([lookup_for](discord::Session& s, boost::json::value v) {
      return bot::interaction_create(s, std::move(v), lookup_for);
    });
}

// The state directory, made when missing; one the bot cannot write to stops the start-up like a
// malformed setting, rather than the first stop losing its session.
void prepare_state_directory(const std::string& state_dir) {
  using namespace marzipan;
  if (state_dir.empty()) return;
  if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST)
    app::stop_on_bad_setting("MARZIPAN_STATE_DIR: cannot make " + state_dir + ": " +
                             std::generic_category().message(errno));
  if (::access(state_dir.c_str(), W_OK | X_OK) != 0)
    app::stop_on_bad_setting("MARZIPAN_STATE_DIR: cannot write to " + state_dir + ": " +
                             std::generic_category().message(errno));
}

// Claims the session the previous process of this bot and shard saved, when it may be resumed.
std::optional<marzipan::discord::SavedSession> claim_saved_session(Application* app) {
  using namespace marzipan;
  const app::Options& options = app->options;
  if (options.state_dir.empty()) return std::nullopt;
  auto found = discord::claim_saved_session(options.state_dir, app->bot_id, options.shard,
                                            options.discord_api, options.resume_within,
                                            std::chrono::system_clock::now());
  if (!found) {
    console_line({found.error()});
    return std::nullopt;
  }
  if (!found.value()) return std::nullopt;
  app->claimed = found.value()->path;
  return std::move(found.value()->saved);
}

// The session saved for the next process, on the pool: it writes a file. The claimed file goes
// once the session is saved again, or when there is none to save.
void store_session(const std::string& directory, const std::string& bot_id,
                   const std::optional<marzipan::discord::SavedSession>& saved,
                   const std::string& claimed) {
  using namespace marzipan;
  if (saved) {
    if (auto stored = discord::store_saved_session(directory, bot_id, *saved); !stored) {
      console_line({"Error saving the gateway session,", stored.error()});
      return;
    }
  }
  discord::release_claim(claimed);
}

// A second signal during the graceful stop ends the process at once.
void end_at_second_signal(const boost::system::error_code& error, int /*signal*/) {
  if (!error) end_program(EXIT_SUCCESS);
}

// The handler of the interactions posted over HTTP: answered like the gateway's, their edits
// over REST, each counted among the answers in flight.
marzipan::discord::InteractionHandler posted_interactions(
    marzipan::discord::Session& session, marzipan::bot::ImageLookupFor lookup_for,
    std::shared_ptr<marzipan::util::InFlight> answers) {
  using namespace marzipan;
  return [call = bot::rest_of(session), lookup_for = std::move(lookup_for),
          answers = std::move(answers)](std::string body) {
    return bot::answer_posted(call, std::move(body), lookup_for, {}, answers);
  };
}

// Registers the application commands in a task of its own; a fault is reported.
void start_command_registration(const asio::any_io_executor& executor,
                                marzipan::discord::Session& session) {
  using namespace marzipan;
  asio::co_spawn(executor, register_commands(bot::rest_of(session), session.application_id()),
                 [](const std::exception_ptr& fault, bool) {
                   if (fault) util::loop::report_fault("command registration", fault);
                 });
}

// The fleet's other processes need not wait out the locks of fetches a stop cuts short.
marzipan::util::loop::Task<void> release_shared_locks(Application* app) {
  if (app->shared_cache) co_await app->shared_cache->release_locks();
}

// The stop of an operator who keeps a state directory: no new events, the session saved for the
// next process to resume, the answers in flight given the grace time. A second signal ends the
// process at once with what was saved by then.
// Any moment of the start-up too: before the session exists nothing is held, while it opens the
// claimed session is what it holds.
marzipan::util::loop::Task<void> stop_gracefully(Application* app) {
  using namespace marzipan;
  const app::Options& options = app->options;
  const auto deadline = std::chrono::steady_clock::now() + options.stop_grace;
  app->stopping = true;
  // /healthz answers 503 now.
  discord::set_gateway_state(app->io.get_executor(), discord::GatewayState::stopping);
  app->signals->async_wait(end_at_second_signal);
  if (options.gateway && app->session) {
    auto saved = co_await app->session->suspend(discord::defaults::graceful_stop_close_code);
    co_await util::loop::on_pool(store_session, options.state_dir, app->bot_id, saved,
                                 app->claimed);
  }
  co_await util::InFlight::settled(app->answers, deadline);
  co_await release_shared_locks(app);
}

// With a state directory: the first signal, whenever it comes, stops the process gracefully.
marzipan::util::loop::Task<void> stop_at_signal(Application* app) {
  using namespace marzipan;
  co_await app->signals->async_wait(util::loop::use_tuple);
  co_await stop_gracefully(app);
  end_program(EXIT_SUCCESS);
}

// The Discord session, not yet open, counting its answers among the application's.
marzipan::discord::Session& create_session(Application* app) {
  using namespace marzipan;
  const app::Options& options = app->options;
  const auto executor = app->io.get_executor();
  discord::Endpoints endpoints{options.discord_rest, options.discord_api, options.shard,
                               options.gateway_compression,
                               options.commands != app::CommandMode::slash};
  auto created =
      discord::Session::create(executor, "Bot " + app->auth.discord, std::move(endpoints));
  if (!created) {
    console_line({"Error creating Discord session, ", created.error()});
    end_program(EXIT_FAILURE);  // a failed log-in must not look like an orderly stop
  }
  app->session = std::move(created).value();
  discord::Session& session = *app->session;
  session.count_answers_in(app->answers);
  // A sharded bot's identifies keep the day's reserve and, with a shared Redis, take their
  // bucket's turn across the fleet.
  if (options.shard) {
    discord::IdentifyPacing pacing;
    pacing.reserve = options.identify_reserve;
    session.pace_identifies_with(std::make_shared<discord::IdentifyGate>(
        executor, options.cache_url, options.cache_prefix, pacing));
  }
  return session;
}

// Start-up in its fixed order, then the bot runs until the first interrupt or terminate, which
// stops it. Without a state directory both signals keep their default action until the bot runs;
// from then on the set holds them, so a later signal never kills the process mid-stop.
marzipan::util::loop::Task<void> run(Application* app) {
  using namespace marzipan;
  const auto executor = app->io.get_executor();
  const app::Options& options = app->options;
  // Every layer's metrics are listed from the first scrape, before anything is counted.
  discord::register_metrics(executor);
  images::register_metrics(executor);
  bot::register_metrics(executor);
  app->status_listener = start_status_listener(executor, options, app->listener_caps.status);
  app->auth = app::build_auth(options.interactions_address.has_value());
  const auto lookup = co_await start_images(app);

  discord::Session& session = create_session(app);
  const auto lookup_for =
      picture_lookups(lookup, start_channel_marks(session), options.age_restricted);
  register_handlers(session, lookup_for, options.commands);

  app->interactions_listener = start_interactions_listener(
      executor, *app, posted_interactions(session, lookup_for, app->answers));

  // Without a gateway session the process only serves interactions (and metrics).
  if (options.gateway) {
    // A stop that began meanwhile ends the process; nothing is claimed any more.
    if (app->stopping) co_return;
    app->bot_id = discord::bot_id_of_token(app->auth.discord);
    auto opened = co_await session.open(claim_saved_session(app), options.resume_within);
    if (app->stopping) co_return;
    // Resumed, refused or identified anew: the claimed file has served.
    discord::release_claim(std::exchange(app->claimed, {}));
    if (!opened) {
      console_line({"Error opening connection, ", opened.error()});
      end_program(EXIT_FAILURE);
    }
  } else {
    // marzipan_gateway_ready follows /healthz, which answers ok here: no shard is down.
    discord::set_gateway_state(executor, discord::GatewayState::ready);
  }
  // The application is known from READY (or asked over REST): its commands are registered now,
  // while the bot runs.
  if (options.commands != app::CommandMode::prefix) start_command_registration(executor, session);
  console_line({"Bot is now running. Press Ctrl+C to exit."});

  if (app->signals) co_return;  // stop_at_signal stops the process
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  co_await signals.async_wait(util::loop::use_tuple);
  co_await session.close(discord::protocol::close_normal);
  co_await release_shared_locks(app);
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
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());

  // Never destroyed: the process ends through end_program, with coroutines still suspended.
  Application app;
  app.options = app::build_options();
  set_log_level(app.options.log_level);
  app.listener_caps = app::listener_caps(app.options, util::raise_descriptor_limit());
  prepare_state_directory(app.options.state_dir);
  if (!app.options.state_dir.empty()) app.signals.emplace(app.io, SIGINT, SIGTERM);
  // What a process killed mid-write (SIGKILL) left in the state and cache directories.
  for (const std::string& directory : {app.options.state_dir, images::Config{}.cache_location})
    if (!directory.empty())
      util::files::remove_stale_temporaries(directory, util::defaults::leftover_temporary_age);
  if (auto trusted = net::check_trust_store(); !trusted) app::stop_on_bad_setting(trusted.error());
  net::limit_connections_per_host(app.io.get_executor(), net::defaults::connections_per_host_limit);
  util::random::seed(util::random::of(app.io.get_executor()), seed);
  // The pool's threads start now, so the bot runs on the same threads from start to end.
  util::loop::of_loop<util::loop::Pool>(app.io.get_executor());
  if (app.signals)
    asio::co_spawn(app.io, stop_at_signal(&app), [](const std::exception_ptr& fault) {
      if (fault) util::loop::report_fault("stop", fault);
    });
  asio::co_spawn(app.io, run(&app), [](const std::exception_ptr& fault) {
    if (!fault) return;
    util::loop::report_fault("start-up", fault);
    end_program(EXIT_FAILURE);
  });
  for (;;) {
    try {
      app.io.run();
      break;
    } catch (...) {
      util::loop::report_fault("event loop", std::current_exception());
    }
  }
  end_program(EXIT_SUCCESS);
}
