#include "discord/routes.hpp"

#include <initializer_list>

#include "net/https.hpp"

namespace marzipan::discord::routes {
namespace {

// One segment of a route's path: `value` as it goes out, `major` when it names the bucket (else
// the bucket holds `name` in braces), `secret` when logs show it as "***".
struct Segment {
  std::string_view value;
  std::string_view name = {};
  bool major = true;
  bool secret = false;
};

Segment fixed(std::string_view text) { return {text}; }
Segment minor(std::string_view name, std::string_view value) { return {value, name, false}; }
Segment token(std::string_view value) { return {value, "token", true, true}; }

Route route(std::string_view method, std::initializer_list<Segment> segments,
            Places places = Places::shared, bool repeat_harmless = false) {
  Route r{std::string(method),       {},     std::string(method) + " ",
          std::string(method) + " ", places, repeat_harmless};
  bool first = true;
  for (const Segment& s : segments) {
    if (!first) {
      r.path += '/';
      r.bucket += '/';
      r.shown += '/';
    }
    first = false;
    const std::string value = s.secret ? net::encode_path_segment(s.value) : std::string(s.value);
    r.path += value;
    r.bucket += s.major ? value : "{" + std::string(s.name) + "}";
    r.shown += s.secret ? std::string("***") : value;
  }
  return r;
}

}  // namespace

Route create_message(std::string_view channel_id) {
  return route("POST", {fixed("channels"), {channel_id}, fixed("messages")});
}

Route get_channel(std::string_view channel_id) {
  return route("GET", {fixed("channels"), {channel_id}}, Places::lookup);
}

Route get_gateway() { return route("GET", {fixed("gateway")}); }

Route get_gateway_bot() { return route("GET", {fixed("gateway"), fixed("bot")}); }

Route get_current_application() { return route("GET", {fixed("applications"), fixed("@me")}); }

Route get_commands(std::string_view application_id) {
  return route("GET",
               {fixed("applications"), minor("application", application_id), fixed("commands")});
}

Route put_commands(std::string_view application_id) {
  return route("PUT",
               {fixed("applications"), minor("application", application_id), fixed("commands")});
}

Route interaction_callback(std::string_view interaction_id, std::string_view token_text) {
  return route("POST",
               {fixed("interactions"), {interaction_id}, token(token_text), fixed("callback")},
               Places::interaction, true);
}

Route edit_original(std::string_view application_id, std::string_view token_text) {
  return route("PATCH",
               {fixed("webhooks"),
                {application_id},
                token(token_text),
                fixed("messages"),
                fixed("@original")},
               Places::interaction, true);
}

}  // namespace marzipan::discord::routes
