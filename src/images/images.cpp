#include "images/images.hpp"

#include <algorithm>
#include <exception>

#include "images/cache.hpp"
#include "images/redditbooru.hpp"
#include "images/state.hpp"
#include "images/subreddit.hpp"

namespace marzipan::images {
namespace {

util::loop::Task<std::string> find_image(std::shared_ptr<Images::State> images, std::string sub,
                                         AdmitsRestricted admits) {
  if (!usable_as_file_name(sub)) co_return std::string{};
  const auto& sources = images->config.redditbooru_sources;
  const bool on_redditbooru = std::find(sources.begin(), sources.end(), sub) != sources.end();
  if (on_redditbooru)
    co_return co_await get_redditbooru_image(std::move(images), std::move(sub), std::move(admits));
  co_return co_await get_subreddit_image(std::move(images), std::move(sub), std::move(admits));
}

util::loop::Task<std::string> lookup(std::shared_ptr<Images::State> images, std::string sub,
                                     AdmitsRestricted admits) {
  try {
    co_return co_await find_image(std::move(images), std::move(sub), std::move(admits));
  } catch (...) {
    // A fault anywhere in the lookup is "nothing found"; it is still worth a line.
    util::loop::report_fault("image lookup", std::current_exception());
  }
  co_return std::string{};
}

}  // namespace

Images::Images(Config config, Faults faults)
    : state_(std::make_shared<State>(std::move(config), std::move(faults))) {}

Images::Images(std::shared_ptr<State> state) : state_(std::move(state)) {}

const Config& Images::config() const { return state_->config; }

util::loop::Task<std::string> Images::get_image(std::string sub, AdmitsRestricted admits) const {
  return lookup(state_, std::move(sub), std::move(admits));
}

util::loop::Task<Started<Images>> start(Config config) {
  auto sources = co_await load_redditbooru_sources(config);
  if (!sources) co_return Started<Images>::failure(sources.error());
  config.redditbooru_sources = std::move(sources).value();
  // With a shared cache the directory is not used at all.
  if (!config.shared) {
    make_cache_directory(config.cache_location);
    const auto executor = co_await boost::asio::this_coro::executor;
    start_cache_sweeps(executor, config.cache_location, config.stale_if_error);
  }
  co_return Images(std::move(config));
}

}  // namespace marzipan::images
