#pragma once
// Discord's REST routes the bot uses, each built in one place: its method and path, the key of
// its rate-limit bucket, the REST places it takes and the form logs show. No Discord path is
// written anywhere else.
#include <string>
#include <string_view>

namespace marzipan::discord {

// The places among the REST requests in flight that a route's requests take: interaction answers
// and channel lookups have their own, so that no queue of replies holds them.
enum class Places { shared, interaction, lookup };

struct Route {
  std::string method;
  std::string path;  // under the API base
  // The rate-limit bucket: the method, then the path with only its major parameters (a channel's,
  // a server's, a webhook's ID and token) filled in, so that the limit of one method of a path
  // never holds another.
  std::string bucket;
  std::string shown;  // the method and the path, a token as "***", since it lets anyone post
  Places places = Places::shared;
  // A repeat is refused or changes nothing, so a request with no answer may go out once more.
  bool repeat_harmless = false;

  // An interaction's answer: held by its own bucket, but not by the global limit.
  bool interaction() const { return places == Places::interaction; }
};

namespace routes {

Route create_message(std::string_view channel_id);    // POST channels/{channel}/messages
Route get_channel(std::string_view channel_id);       // GET channels/{channel}
Route get_gateway();                                  // GET gateway
Route get_gateway_bot();                              // GET gateway/bot
Route get_current_application();                      // GET applications/@me
Route get_commands(std::string_view application_id);  // GET applications/{application}/commands
Route put_commands(std::string_view application_id);  // PUT applications/{application}/commands
// POST interactions/{interaction}/{token}/callback. An interaction's ID and token count as a
// webhook's: each interaction has its own bucket.
Route interaction_callback(std::string_view interaction_id, std::string_view token);
// PATCH webhooks/{application}/{token}/messages/@original: the edit of a deferred answer.
Route edit_original(std::string_view application_id, std::string_view token);

}  // namespace routes
}  // namespace marzipan::discord
