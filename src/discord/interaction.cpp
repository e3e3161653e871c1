#include "discord/interaction.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <utility>

#include "discord/protocol.hpp"
#include "discord/rest.hpp"
#include "util/text.hpp"

namespace marzipan::discord {
namespace {

using Clock = std::chrono::steady_clock;

using protocol::name_length_limit;
using protocol::option_count_limit;

Result<std::string> user_of(const boost::json::object& object) {
  for (const std::string_view holder : {"member", "user"}) {
    const boost::json::value* v = object.if_contains(holder);
    if (!v || !v->is_object()) continue;
    const boost::json::object* user = &v->get_object();
    if (holder == "member") {
      const boost::json::value* inner = user->if_contains("user");
      if (!inner || !inner->is_object()) continue;
      user = &inner->get_object();
    }
    return snowflake_at(*user, "id");
  }
  return Result<std::string>::failure("no user");
}

Result<std::vector<Option>> options_of(const boost::json::object& data) {
  using Found = Result<std::vector<Option>>;
  std::vector<Option> options;
  const boost::json::value* v = data.if_contains("options");
  if (!v || v->is_null()) return options;
  if (!v->is_array() || v->get_array().size() > option_count_limit)
    return Found::failure("malformed options");
  for (const auto& item : v->get_array()) {
    const boost::json::object* o = item.if_object();
    const boost::json::value* name = o ? o->if_contains("name") : nullptr;
    const boost::json::value* value = o ? o->if_contains("value") : nullptr;
    const boost::json::value* focused = o ? o->if_contains("focused") : nullptr;
    if (!name || !name->is_string() || name->get_string().size() > name_length_limit || !value ||
        !value->is_string())
      return Found::failure("malformed option");
    options.push_back(Option{std::string(name->get_string()), std::string(value->get_string()),
                             focused && focused->is_bool() && focused->get_bool()});
  }
  return options;
}

// Where the answer goes: channel_id (or the channel object's id) and what that object says.
ChannelSeen channel_of(const boost::json::object& object) {
  ChannelSeen seen;
  const boost::json::value* channel = object.if_contains("channel");
  if (channel) seen.facts = channel_facts_of(*channel);
  // A server channel's object without nsfw says nothing of its mark: it is looked up instead.
  if (seen.facts && seen.facts->kind == ChannelFacts::Kind::channel &&
      !channel->get_object().contains("nsfw"))
    seen.facts.reset();
  if (auto id = snowflake_at(object, "channel_id")) {
    seen.id = std::move(id).value();
  } else if (channel && channel->is_object()) {
    seen.id = snowflake_at(channel->get_object(), "id").value_or("");
  }
  return seen;
}

}  // namespace

Result<Interaction> interaction_of(const boost::json::value& value) {
  using Found = Result<Interaction>;
  const boost::json::object* object = value.if_object();
  if (!object) return Found::failure("the interaction is no object");
  Interaction interaction;
  interaction.received = Clock::now();
  auto id = snowflake_at(*object, "id");
  auto application = snowflake_at(*object, "application_id");
  if (!id) return Found::failure(id.error());
  if (!application) return Found::failure(application.error());
  interaction.id = std::move(id).value();
  interaction.application_id = std::move(application).value();
  const boost::json::value* token = object->if_contains("token");
  if (!token || !token->is_string() || token->get_string().empty() ||
      token->get_string().size() > protocol::interaction_token_length_limit ||
      !util::text::visible_ascii(token->get_string()))
    return Found::failure("no usable token");
  interaction.token = std::string(token->get_string());
  const boost::json::value* type = object->if_contains("type");
  if (!type || !type->is_int64()) return Found::failure("no usable type");
  interaction.type = type->get_int64();
  interaction.channel = channel_of(*object);
  if (interaction.type != protocol::interaction_command &&
      interaction.type != protocol::interaction_autocomplete)
    return interaction;
  const boost::json::value* data = object->if_contains("data");
  const boost::json::value* name =
      data && data->is_object() ? data->get_object().if_contains("name") : nullptr;
  if (!name || !name->is_string() || name->get_string().empty() ||
      name->get_string().size() > name_length_limit)
    return Found::failure("no usable data");
  interaction.command = std::string(name->get_string());
  auto options = options_of(data->get_object());
  if (!options) return Found::failure(options.error());
  interaction.options = std::move(options).value();
  auto user = user_of(*object);
  if (!user) return Found::failure(user.error());
  interaction.user_id = std::move(user).value();
  return interaction;
}

std::string message_response(std::string_view content) {
  return boost::json::serialize(boost::json::object{
      {"type", protocol::callback_message},
      {"data",
       boost::json::object{
           {"content", util::text::first_characters(content, protocol::message_length_limit)},
           {"allowed_mentions", boost::json::object{{"parse", boost::json::array{}}}}}}});
}

std::string deferred_response() {
  return boost::json::serialize(boost::json::object{{"type", protocol::callback_deferred_message}});
}

std::string choices_response(const std::vector<std::string>& words) {
  boost::json::array choices;
  for (const auto& word : words)
    choices.push_back(boost::json::object{{"name", word}, {"value", word}});
  return boost::json::serialize(
      boost::json::object{{"type", protocol::callback_autocomplete_choices},
                          {"data", boost::json::object{{"choices", std::move(choices)}}}});
}

std::string edit_body(std::string_view content) {
  return boost::json::serialize(boost::json::object{
      {"content", util::text::first_characters(content, protocol::message_length_limit)},
      {"allowed_mentions", boost::json::object{{"parse", boost::json::array{}}}}});
}

}  // namespace marzipan::discord
