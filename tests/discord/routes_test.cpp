#include "discord/routes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace marzipan::discord {
namespace {

// Every route the bot uses: where it goes, the bucket its limit is kept under (the method and
// only the major parameters), the form logs show (never a token) and the places it takes.
TEST(Routes, EachGivesItsMethodPathBucketAndLogForm) {
  struct Case {
    Route route;
    const char* method;
    const char* path;
    const char* bucket;
    const char* shown;
    Places places;
    bool repeat_harmless;
  };
  const std::vector<Case> cases{
      {routes::create_message("5"), "POST", "channels/5/messages", "POST channels/5/messages",
       "POST channels/5/messages", Places::shared, false},
      {routes::get_channel("5"), "GET", "channels/5", "GET channels/5", "GET channels/5",
       Places::lookup, false},
      {routes::get_gateway(), "GET", "gateway", "GET gateway", "GET gateway", Places::shared,
       false},
      {routes::get_gateway_bot(), "GET", "gateway/bot", "GET gateway/bot", "GET gateway/bot",
       Places::shared, false},
      {routes::get_current_application(), "GET", "applications/@me", "GET applications/@me",
       "GET applications/@me", Places::shared, false},
      {routes::get_commands("42"), "GET", "applications/42/commands",
       "GET applications/{application}/commands", "GET applications/42/commands", Places::shared,
       false},
      {routes::put_commands("42"), "PUT", "applications/42/commands",
       "PUT applications/{application}/commands", "PUT applications/42/commands", Places::shared,
       false},
      {routes::interaction_callback("900", "aW50.tok"), "POST",
       "interactions/900/aW50.tok/callback", "POST interactions/900/aW50.tok/callback",
       "POST interactions/900/***/callback", Places::interaction, true},
      {routes::edit_original("42", "aW50.tok"), "PATCH", "webhooks/42/aW50.tok/messages/@original",
       "PATCH webhooks/42/aW50.tok/messages/@original", "PATCH webhooks/42/***/messages/@original",
       Places::interaction, true},
      // A token is one path segment however it is written, and still never shown.
      {routes::interaction_callback("900", "a/b?c"), "POST", "interactions/900/a%2Fb%3Fc/callback",
       "POST interactions/900/a%2Fb%3Fc/callback", "POST interactions/900/***/callback",
       Places::interaction, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.route.method, c.method) << c.path;
    EXPECT_EQ(c.route.path, c.path);
    EXPECT_EQ(c.route.bucket, c.bucket) << c.path;
    EXPECT_EQ(c.route.shown, c.shown) << c.path;
    EXPECT_EQ(c.route.places, c.places) << c.path;
    EXPECT_EQ(c.route.interaction(), c.places == Places::interaction) << c.path;
    EXPECT_EQ(c.route.repeat_harmless, c.repeat_harmless) << c.path;
  }
}

}  // namespace
}  // namespace marzipan::discord
