#include "support/discord_traffic.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "support/paths.hpp"

namespace marzipan::testing {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// IDs of generated servers: far from the fixture's and from each other.
constexpr std::int64_t large_guild_base = 700000000000000000;
constexpr std::int64_t large_guild_stride = 100000000;
constexpr std::int64_t ordinary_guild_stride = 100000;

std::string id_text(std::int64_t id) { return std::to_string(id); }

const value& fixture_guild() {
  static const value guild = [] {
    auto frame = boost::json::parse(read_fixture("gateway-guild-create.json"));
    return frame.as_object().at("d");
  }();
  return guild;
}

// The fixture's d as text cut where its snowflakes (18 digits) and its name go, so that each
// server of a flood of thousands costs a copy instead of a parse.
struct GuildTemplate {
  std::vector<std::string> pieces;  // text between the holes: one more than the holes
  std::vector<std::int64_t> ids;    // the fixture's ID at each hole; -1 for the name
};

constexpr std::string_view hole = "\x01hole\x01";

void punch_holes(value& node, GuildTemplate& cut) {
  if (auto* text = node.if_string()) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), id);
    if (text->size() == 18 && error == std::errc() && end == text->data() + text->size()) {
      cut.ids.push_back(id);
      *text = hole;
    }
  } else if (auto* items = node.if_array()) {
    for (auto& item : *items) punch_holes(item, cut);
  } else if (auto* fields = node.if_object()) {
    for (auto& field : *fields) punch_holes(field.value(), cut);
  }
}

const GuildTemplate& guild_template() {
  static const GuildTemplate cut = [] {
    GuildTemplate made;
    value guild = fixture_guild();
    // Holes in the order serialising meets them; of the names only the server's own varies.
    for (auto& field : guild.as_object()) {
      if (field.key() == "name") {
        made.ids.push_back(-1);
        field.value() = hole;
      } else {
        punch_holes(field.value(), made);
      }
    }
    const std::string text = boost::json::serialize(guild);
    const std::string quoted_hole = boost::json::serialize(value(hole));
    std::size_t from = 0;
    for (auto at = text.find(quoted_hole); at != std::string::npos;
         at = text.find(quoted_hole, from)) {
      made.pieces.push_back(text.substr(from, at - from));
      from = at + quoted_hole.size();
    }
    made.pieces.push_back(text.substr(from));
    if (made.pieces.size() != made.ids.size() + 1) throw std::logic_error("guild template");
    return made;
  }();
  return cut;
}

std::string timestamp(std::int64_t minute) {
  char text[40];
  std::snprintf(text, sizeof text, "2024-03-%02lldT%02lld:%02lld:00.000000+00:00",
                static_cast<long long>(1 + minute / 1440 % 28),
                static_cast<long long>(minute / 60 % 24), static_cast<long long>(minute % 60));
  return text;
}

// Permission overwrites for the everyone role, a few roles and a member.
array overwrites(std::int64_t guild, std::int64_t channel, int count) {
  array result;
  result.push_back(object{{"id", id_text(guild)}, {"type", 0}, {"allow", "0"}, {"deny", "1024"}});
  for (int k = 1; k < count; ++k) {
    const bool member = k == count - 1;
    result.push_back(object{{"id", id_text(guild + (member ? 50000 : 1000) + (channel + k) % 250)},
                            {"type", member ? 1 : 0},
                            {"allow", std::to_string(1024 + 2048 * k)},
                            {"deny", k % 2 == 0 ? "8192" : "0"}});
  }
  return result;
}

object large_channel(std::int64_t guild, std::int64_t k) {
  const std::int64_t id = guild + 10000 + k;
  const std::int64_t category = guild + 10000 + (k / 20) * 20;
  object channel{{"id", id_text(id)},
                 {"guild_id", id_text(guild)},
                 {"position", k % 20},
                 {"flags", 0},
                 {"permission_overwrites", overwrites(guild, k, 4)}};
  if (k % 20 == 0) {
    channel["type"] = 4;
    channel["name"] = "category " + std::to_string(k / 20);
    return channel;
  }
  channel["parent_id"] = id_text(category);
  if (k % 10 == 9) {
    channel["type"] = 2;
    channel["name"] = "Voice " + std::to_string(k);
    channel["bitrate"] = 64000;
    channel["user_limit"] = 0;
    channel["rtc_region"] = nullptr;
    channel["nsfw"] = false;
    channel["rate_limit_per_user"] = 0;
    channel["last_message_id"] = nullptr;
    return channel;
  }
  channel["type"] = k % 10 == 5 ? 5 : 0;
  channel["name"] = "channel-" + std::to_string(k);
  channel["topic"] = "Talk about topic " + std::to_string(k) +
                     " here. Read the pinned rules before posting; be kind to each other.";
  channel["nsfw"] = false;
  channel["last_message_id"] = id_text(guild + 90000000 + k);
  channel["last_pin_timestamp"] = k % 3 == 0 ? value(timestamp(k)) : value(nullptr);
  channel["rate_limit_per_user"] = k % 7 == 0 ? 5 : 0;
  channel["default_thread_rate_limit_per_user"] = 0;
  return channel;
}

object large_role(std::int64_t guild, std::int64_t k) {
  object role{{"id", id_text(k == 0 ? guild : guild + 1000 + k)},
              {"name", k == 0 ? std::string("@everyone") : "role " + std::to_string(k)},
              {"description", nullptr},
              {"color", k * 97531 % 16777216},
              {"hoist", k % 10 == 0},
              {"icon", nullptr},
              {"unicode_emoji", nullptr},
              {"position", k},
              {"permissions", k == 0 ? "1071698660929" : std::to_string(104324673 + k * 1024)},
              {"managed", k % 50 == 1},
              {"mentionable", k % 4 == 0},
              {"flags", 0}};
  if (k % 50 == 1) role["tags"] = object{{"bot_id", id_text(guild + 80000 + k)}};
  return role;
}

object emoji(std::int64_t guild, std::int64_t k) {
  return object{{"id", id_text(guild + 20000 + k)},
                {"name", "emoji_" + std::to_string(k)},
                {"roles", array{}},
                {"require_colons", true},
                {"managed", false},
                {"animated", k % 5 == 0},
                {"available", true}};
}

object user(std::int64_t id, std::int64_t k, bool bot = false) {
  return object{{"id", id_text(id)},
                {"username", "member" + std::to_string(k)},
                {"discriminator", "0"},
                {"global_name", "Member " + std::to_string(k)},
                {"avatar", k % 3 == 0 ? value(nullptr) : value("a1b2c3d4e5f60718293a4b5c6d7e8f90")},
                {"public_flags", 0},
                {"bot", bot}};
}

object member(std::int64_t guild, std::int64_t k) {
  return object{{"user", user(guild + 50000 + k, k)},
                {"roles", array{id_text(guild + 1000 + 1 + k % 249),
                                id_text(guild + 1000 + 1 + (k * 7) % 249)}},
                {"joined_at", timestamp(k)},
                {"premium_since", nullptr},
                {"deaf", false},
                {"mute", false},
                {"flags", 0},
                {"pending", false},
                {"nick", k % 4 == 0 ? value("nick " + std::to_string(k)) : value(nullptr)},
                {"avatar", nullptr},
                {"communication_disabled_until", nullptr}};
}

object presence(std::int64_t guild, std::int64_t k) {
  static const char* const statuses[] = {"online", "idle", "dnd"};
  const char* status = statuses[k % 3];
  array activities;
  if (k % 2 == 0)
    activities.push_back(object{{"name", "Custom Status"},
                                {"type", 4},
                                {"state", "working on something"},
                                {"id", "custom"},
                                {"created_at", 1709251200000 + k}});
  if (k % 3 == 0)
    activities.push_back(object{{"name", "A Game"},
                                {"type", 0},
                                {"id", "a1b2c3d4e5f6a7b8"},
                                {"application_id", id_text(guild + 70000)},
                                {"created_at", 1709251200000 + k},
                                {"timestamps", object{{"start", 1709251100000 + k}}}});
  return object{{"user", object{{"id", id_text(guild + 50000 + k)}}},
                {"status", status},
                {"client_status", object{{k % 2 == 0 ? "desktop" : "mobile", status}}},
                {"activities", std::move(activities)},
                {"broadcast", nullptr}};
}

object thread(std::int64_t guild, std::int64_t k) {
  return object{{"id", id_text(guild + 30000 + k)},
                {"guild_id", id_text(guild)},
                {"parent_id", id_text(guild + 10001 + k % 19)},
                {"owner_id", id_text(guild + 50000 + k)},
                {"type", 11},
                {"name", "thread about item " + std::to_string(k)},
                {"last_message_id", id_text(guild + 90001000 + k)},
                {"rate_limit_per_user", 0},
                {"flags", 0},
                {"message_count", 10 + k},
                {"member_count", 3 + k % 40},
                {"total_message_sent", 10 + k},
                {"thread_metadata", object{{"archived", false},
                                           {"auto_archive_duration", 1440},
                                           {"archive_timestamp", timestamp(k)},
                                           {"locked", false},
                                           {"create_timestamp", timestamp(k)}}}};
}

object voice_state(std::int64_t guild, std::int64_t k) {
  return object{{"user_id", id_text(guild + 50000 + k)},
                {"channel_id", id_text(guild + 10009 + (k % 25) * 20)},
                {"session_id", "0123456789abcdef0123456789ab" + std::to_string(1000 + k)},
                {"deaf", false},
                {"mute", false},
                {"self_deaf", k % 4 == 0},
                {"self_mute", k % 2 == 0},
                {"self_video", false},
                {"self_stream", false},
                {"suppress", false},
                {"request_to_speak_timestamp", nullptr}};
}

template <typename Make>
array many(std::int64_t guild, std::int64_t count, Make make) {
  array items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) items.push_back(make(guild, k));
  return items;
}

// A message object as Discord sends it in MESSAGE_CREATE, of a user that is not the bot.
object chat_message(std::int64_t id, std::int64_t channel, std::int64_t guild,
                    const std::string& content, std::int64_t author) {
  return object{{"id", id_text(id)},
                {"type", 0},
                {"channel_id", id_text(channel)},
                {"guild_id", id_text(guild)},
                {"author", user(author, author % 1000)},
                {"member", object{{"roles", array{}},
                                  {"joined_at", timestamp(author % 1000)},
                                  {"deaf", false},
                                  {"mute", false},
                                  {"flags", 0},
                                  {"pending", false},
                                  {"premium_since", nullptr},
                                  {"nick", nullptr},
                                  {"avatar", nullptr},
                                  {"communication_disabled_until", nullptr}}},
                {"content", content},
                {"timestamp", timestamp(id % 1000)},
                {"edited_timestamp", nullptr},
                {"tts", false},
                {"mention_everyone", false},
                {"mentions", array{}},
                {"mention_roles", array{}},
                {"attachments", array{}},
                {"embeds", array{}},
                {"pinned", false},
                {"flags", 0},
                {"components", array{}},
                {"nonce", id_text(id + 17)}};
}

Dispatch make(std::string type, const value& data) {
  return Dispatch{std::move(type), boost::json::serialize(data)};
}

}  // namespace

std::string dispatch_frame(std::int64_t sequence, const Dispatch& dispatch, MemberOrder order) {
  const std::string t = R"("t":)" + boost::json::serialize(value(dispatch.type));
  const std::string s = R"("s":)" + std::to_string(sequence);
  const std::string op = R"("op":0)";
  const std::string d = R"("d":)" + dispatch.data;
  switch (order) {
    case MemberOrder::usual: return "{" + t + "," + s + "," + op + "," + d + "}";
    case MemberOrder::type_last: return "{" + op + "," + s + "," + d + "," + t + "}";
    case MemberOrder::sequence_first: return "{" + s + "," + t + "," + op + "," + d + "}";
    case MemberOrder::data_first: return "{" + d + "," + op + "," + s + "," + t + "}";
  }
  throw std::logic_error("member order");
}

std::string ordinary_guild(std::int64_t n) {
  const auto& cut = guild_template();
  std::string text;
  text.reserve(32 << 10);
  for (std::size_t k = 0; k < cut.ids.size(); ++k) {
    text += cut.pieces[k];
    text += '"';
    text += cut.ids[k] < 0 ? "guild " + std::to_string(n)
                           : id_text(cut.ids[k] + n * ordinary_guild_stride);
    text += '"';
  }
  text += cut.pieces.back();
  return text;
}

std::string large_guild(std::int64_t n) {
  const std::int64_t guild = large_guild_base + n * large_guild_stride;
  object data = fixture_guild().as_object();  // the server's own fields
  data["id"] = id_text(guild);
  data["name"] = "large guild " + std::to_string(n);
  data["owner_id"] = id_text(guild + 50000);
  data["system_channel_id"] = id_text(guild + 10001);
  data["large"] = true;
  data["member_count"] = 250000 + n;
  data["premium_tier"] = 3;
  data["features"] = array{"COMMUNITY",  "NEWS",       "ANIMATED_ICON", "BANNER",
                           "VANITY_URL", "ROLE_ICONS", "DISCOVERABLE",  "WELCOME_SCREEN_ENABLED"};
  data["channels"] = many(guild, 500, large_channel);
  data["roles"] = many(guild, 250, large_role);
  data["emojis"] = many(guild, 2000, emoji);
  data["threads"] = many(guild, 100, thread);
  data["members"] = many(guild, 1500, member);
  data["presences"] = many(guild, 1000, presence);
  data["voice_states"] = many(guild, 120, voice_state);
  return boost::json::serialize(data);
}

std::vector<Dispatch> guild_flood(std::int64_t ordinary, std::int64_t large) {
  std::vector<Dispatch> flood;
  flood.reserve(static_cast<std::size_t>(ordinary + large));
  for (std::int64_t n = 0; n < ordinary; ++n) flood.push_back({"GUILD_CREATE", ordinary_guild(n)});
  for (std::int64_t n = 0; n < large; ++n) flood.push_back({"GUILD_CREATE", large_guild(n)});
  return flood;
}

std::string message_data(std::string_view message_id, std::string_view author_id,
                         std::string_view content, std::string_view channel_id,
                         std::string_view guild_id) {
  object data;
  data["id"] = message_id;
  data["type"] = 0;
  data["channel_id"] = channel_id;
  if (!guild_id.empty()) data["guild_id"] = guild_id;
  data["author"] = object{{"id", author_id}, {"username", "someone"}, {"discriminator", "0001"}};
  data["content"] = content;
  data["timestamp"] = "2024-03-01T12:00:00.000000+00:00";
  data["edited_timestamp"] = nullptr;
  data["tts"] = false;
  data["mention_everyone"] = false;
  data["mentions"] = array{};
  data["mention_roles"] = array{};
  data["attachments"] = array{};
  data["embeds"] = array{};
  data["pinned"] = false;
  return boost::json::serialize(data);
}

std::vector<Dispatch> everyday_events(bool every_event) {
  constexpr std::int64_t guild = 800000000000000000;
  constexpr std::int64_t channel = guild + 10001;  // the text channel of CHANNEL_CREATE
  constexpr std::int64_t other_user = guild + 50001;
  constexpr std::int64_t bot = 1000;  // the bot's own user, as the fakes name it
  const value guild_fields = [&] {
    object fields = fixture_guild().as_object();
    for (const char* list : {"channels", "members", "threads", "presences", "voice_states",
                             "stage_instances", "guild_scheduled_events"})
      fields.erase(list);
    fields["id"] = id_text(guild);
    return value(std::move(fields));
  }();
  const object text_channel = large_channel(guild, 1);
  const object role = large_role(guild, 3);
  const object a_thread = thread(guild, 1);
  const object thread_member{{"id", id_text(guild + 30001)},
                             {"user_id", id_text(other_user)},
                             {"join_timestamp", timestamp(5)},
                             {"flags", 1}};
  const object stage{{"id", id_text(guild + 40000)},
                     {"guild_id", id_text(guild)},
                     {"channel_id", id_text(guild + 10009)},
                     {"topic", "Town hall"},
                     {"privacy_level", 2},
                     {"discoverable_disabled", false},
                     {"guild_scheduled_event_id", nullptr}};
  const object integration{
      {"id", id_text(guild + 60000)},
      {"guild_id", id_text(guild)},
      {"name", "Some App"},
      {"type", "discord"},
      {"enabled", true},
      {"account", object{{"id", id_text(guild + 60001)}, {"name", "Some App"}}},
      {"application", object{{"id", id_text(guild + 60001)},
                             {"name", "Some App"},
                             {"icon", nullptr},
                             {"description", "does things"},
                             {"bot", user(guild + 60001, 1, true)}}},
      {"scopes", array{"bot", "applications.commands"}},
      {"user", user(other_user, 1)}};
  const object entitlement{{"id", id_text(guild + 61000)},
                           {"sku_id", id_text(guild + 61001)},
                           {"application_id", id_text(bot)},
                           {"user_id", id_text(other_user)},
                           {"guild_id", id_text(guild)},
                           {"type", 8},
                           {"deleted", false},
                           {"consumed", false},
                           {"starts_at", timestamp(10)},
                           {"ends_at", nullptr}};

  object chat = chat_message(guild + 91000, channel, guild, "good morning everyone", other_user);
  object with_embed = chat_message(guild + 91001, channel, guild,
                                   "look at https://example.com/article", other_user);
  with_embed["embeds"] =
      array{object{{"type", "link"},
                   {"url", "https://example.com/article"},
                   {"title", "An article"},
                   {"description", "What the article is about."},
                   {"color", 3447003},
                   {"thumbnail", object{{"url", "https://example.com/t.png"},
                                        {"proxy_url", "https://media.discordapp.net/t.png"},
                                        {"width", 400},
                                        {"height", 300}}},
                   {"provider", object{{"name", "Example"}}}}};
  object with_file = chat_message(guild + 91002, channel, guild, "", other_user);
  with_file["attachments"] =
      array{object{{"id", id_text(guild + 92000)},
                   {"filename", "cat.png"},
                   {"size", 182736},
                   {"url", "https://cdn.discordapp.com/attachments/1/2/cat.png?ex=1&is=2&hm=3"},
                   {"proxy_url", "https://media.discordapp.net/attachments/1/2/cat.png"},
                   {"width", 1024},
                   {"height", 768},
                   {"content_type", "image/png"}}};
  // A reply whose quoted message was a command: the reply itself is chat.
  object quoted = chat_message(guild + 90999, channel, guild, "m.roll", other_user);
  object reply = chat_message(guild + 91003, channel, guild, "nice roll", other_user + 1);
  reply["type"] = 19;
  reply["message_reference"] = object{{"type", 0},
                                      {"message_id", id_text(guild + 90999)},
                                      {"channel_id", id_text(channel)},
                                      {"guild_id", id_text(guild)}};
  reply["referenced_message"] = std::move(quoted);
  reply["mentions"] = array{user(other_user, 1)};
  // The bot's own earlier answer, which Discord sends back like anyone's message.
  object own = chat_message(guild + 91004, channel, guild, "m.coin", bot);
  own["author"] = object{
      {"id", id_text(bot)}, {"username", "Marzipan"}, {"discriminator", "0001"}, {"bot", true}};
  object direct =
      chat_message(guild + 91005, guild + 200, guild, "hey, are you there?", other_user);
  direct.erase("guild_id");
  direct.erase("member");
  // An edit that turns a message into a command text is no command.
  object edited = chat_message(guild + 91000, channel, guild, "m.coin", other_user);
  edited["edited_timestamp"] = timestamp(61);

  std::vector<Dispatch> events = {
      make("GUILD_UPDATE", guild_fields),
      make("GUILD_ROLE_CREATE", object{{"guild_id", id_text(guild)}, {"role", role}}),
      make("GUILD_ROLE_UPDATE", object{{"guild_id", id_text(guild)}, {"role", role}}),
      make("GUILD_ROLE_DELETE", object{{"guild_id", id_text(guild)}, {"role_id", role.at("id")}}),
      make("CHANNEL_CREATE", text_channel),
      make("CHANNEL_UPDATE", text_channel),
      make("CHANNEL_PINS_UPDATE", object{{"guild_id", id_text(guild)},
                                         {"channel_id", id_text(channel)},
                                         {"last_pin_timestamp", timestamp(30)}}),
      make("THREAD_CREATE",
           [&] {
             object created = a_thread;
             created["newly_created"] = true;
             created["member"] = thread_member;
             return created;
           }()),
      make("THREAD_UPDATE", a_thread),
      make("THREAD_LIST_SYNC", object{{"guild_id", id_text(guild)},
                                      {"channel_ids", array{id_text(guild + 10002)}},
                                      {"threads", array{a_thread, thread(guild, 2)}},
                                      {"members", array{thread_member}}}),
      make("THREAD_MEMBER_UPDATE",
           [&] {
             object updated = thread_member;
             updated["guild_id"] = id_text(guild);
             return updated;
           }()),
      make("THREAD_MEMBERS_UPDATE", object{{"id", id_text(guild + 30001)},
                                           {"guild_id", id_text(guild)},
                                           {"member_count", 4},
                                           {"added_members", array{thread_member}},
                                           {"removed_member_ids", array{id_text(other_user + 9)}}}),
      make("THREAD_DELETE", object{{"id", id_text(guild + 30001)},
                                   {"guild_id", id_text(guild)},
                                   {"parent_id", a_thread.at("parent_id")},
                                   {"type", 11}}),
      make("STAGE_INSTANCE_CREATE", stage),
      make("STAGE_INSTANCE_UPDATE", stage),
      make("STAGE_INSTANCE_DELETE", stage),
      make("MESSAGE_CREATE", chat),
      make("MESSAGE_CREATE", with_embed),
      make("MESSAGE_CREATE", with_file),
      make("MESSAGE_CREATE", reply),
      make("MESSAGE_CREATE", own),
      make("MESSAGE_CREATE", direct),
      make("MESSAGE_UPDATE", edited),
      make("MESSAGE_UPDATE", object{{"id", id_text(guild + 91001)},  // an embed resolved later
                                    {"channel_id", id_text(channel)},
                                    {"guild_id", id_text(guild)},
                                    {"embeds", with_embed.at("embeds")}}),
      make("MESSAGE_DELETE", object{{"id", id_text(guild + 91002)},
                                    {"channel_id", id_text(channel)},
                                    {"guild_id", id_text(guild)}}),
      make("MESSAGE_DELETE_BULK",
           object{{"ids", array{id_text(guild + 91000), id_text(guild + 91001)}},
                  {"channel_id", id_text(channel)},
                  {"guild_id", id_text(guild)}}),
      make("GUILD_MEMBER_UPDATE", object{{"guild_id", id_text(guild)},
                                         {"roles", array{role.at("id")}},
                                         {"user", user(bot, 0, true)},
                                         {"nick", "Marzipan"},
                                         {"avatar", nullptr},
                                         {"joined_at", timestamp(1)},
                                         {"premium_since", nullptr},
                                         {"deaf", false},
                                         {"mute", false},
                                         {"pending", false},
                                         {"communication_disabled_until", nullptr},
                                         {"flags", 0}}),
      make("USER_UPDATE",
           [&] {
             object me = user(bot, 0, true);
             me["username"] = "Marzipan";
             me["verified"] = true;
             me["mfa_enabled"] = true;
             me["flags"] = 0;
             return me;
           }()),
      make("VOICE_SERVER_UPDATE", object{{"token", "0123456789abcdef"},
                                         {"guild_id", id_text(guild)},
                                         {"endpoint", "rotterdam1234.discord.media:443"}}),
      make("INTEGRATION_CREATE", integration),
      make("INTEGRATION_UPDATE", integration),
      make("INTEGRATION_DELETE", object{{"id", integration.at("id")},
                                        {"guild_id", id_text(guild)},
                                        {"application_id", id_text(guild + 60001)}}),
      make("GUILD_INTEGRATIONS_UPDATE", object{{"guild_id", id_text(guild)}}),
      make("ENTITLEMENT_CREATE", entitlement),
      make("ENTITLEMENT_UPDATE", entitlement),
      make("ENTITLEMENT_DELETE", entitlement),
      make("CHANNEL_DELETE", large_channel(guild, 2)),
      make("GUILD_DELETE", object{{"id", id_text(guild)}, {"unavailable", true}}),
  };
  if (!every_event) return events;

  const object invite{{"channel_id", id_text(channel)},
                      {"code", "aBcDeF12"},
                      {"created_at", timestamp(40)},
                      {"guild_id", id_text(guild)},
                      {"inviter", user(other_user, 1)},
                      {"max_age", 604800},
                      {"max_uses", 0},
                      {"temporary", false},
                      {"uses", 0},
                      {"type", 0}};
  const object reaction{{"user_id", id_text(other_user)},
                        {"channel_id", id_text(channel)},
                        {"message_id", id_text(guild + 91000)},
                        {"guild_id", id_text(guild)},
                        {"emoji", object{{"id", nullptr}, {"name", "\xF0\x9F\x8D\xB0"}}},
                        {"burst", false},
                        {"type", 0}};
  const std::vector<Dispatch> more = {
      make("TYPING_START", object{{"channel_id", id_text(channel)},
                                  {"guild_id", id_text(guild)},
                                  {"user_id", id_text(other_user)},
                                  {"timestamp", 1709294400},
                                  {"member", member(guild, 1)}}),
      make("PRESENCE_UPDATE",
           [&] {
             object update = presence(guild, 2);
             update["guild_id"] = id_text(guild);
             return update;
           }()),
      make("VOICE_STATE_UPDATE",
           [&] {
             object state = voice_state(guild, 3);
             state["guild_id"] = id_text(guild);
             state["member"] = member(guild, 3);
             return state;
           }()),
      make("MESSAGE_REACTION_ADD",
           [&] {
             object added = reaction;
             added["member"] = member(guild, 1);
             added["message_author_id"] = id_text(other_user + 1);
             return added;
           }()),
      make("MESSAGE_REACTION_REMOVE", reaction),
      make("MESSAGE_REACTION_REMOVE_ALL", object{{"channel_id", id_text(channel)},
                                                 {"message_id", id_text(guild + 91000)},
                                                 {"guild_id", id_text(guild)}}),
      make("GUILD_MEMBER_ADD",
           [&] {
             object added = member(guild, 7);
             added["guild_id"] = id_text(guild);
             return added;
           }()),
      make("GUILD_MEMBER_REMOVE",
           object{{"guild_id", id_text(guild)}, {"user", user(guild + 50007, 7)}}),
      make("GUILD_BAN_ADD", object{{"guild_id", id_text(guild)}, {"user", user(guild + 50008, 8)}}),
      make("GUILD_EMOJIS_UPDATE",
           object{{"guild_id", id_text(guild)}, {"emojis", many(guild, 30, emoji)}}),
      make("INVITE_CREATE", invite),
      make("INVITE_DELETE", object{{"channel_id", id_text(channel)},
                                   {"guild_id", id_text(guild)},
                                   {"code", "aBcDeF12"}}),
      make("WEBHOOKS_UPDATE",
           object{{"guild_id", id_text(guild)}, {"channel_id", id_text(channel)}}),
      make("GUILD_AUDIT_LOG_ENTRY_CREATE", object{{"id", id_text(guild + 63000)},
                                                  {"guild_id", id_text(guild)},
                                                  {"user_id", id_text(other_user)},
                                                  {"target_id", id_text(guild + 50008)},
                                                  {"action_type", 22},
                                                  {"changes", array{}},
                                                  {"reason", "spam"}}),
  };
  events.insert(events.end() - 2, more.begin(), more.end());  // before the deletions
  return events;
}

std::vector<Dispatch> future_events() {
  std::string nested;
  for (int level = 0; level < 64; ++level) nested += level % 2 == 0 ? "[" : R"({"deeper":)";
  nested += "0";
  for (int level = 63; level >= 0; --level) nested += level % 2 == 0 ? "]" : "}";
  return {
      {"GUILD_HOLOGRAM_CREATE",
       R"({"id":"800000000000070000","guild_id":"800000000000000000",)"
       R"("shape":{"sides":12,"colors":["#ff8800","#0088ff"]},"tags":[]})"},
      {"SESSION_WEATHER_UPDATE", "null"},
      {"CHANNEL_MOOD_BATCH", R"([1,"two",{"three":3},[4.5e1],null,true])"},
      {"PING_COUNTER", "18446744073709551615"},
      {"MOTD", R"("Hello, \"shard\" \u00e9\ud83c\udf70")"},
      {"DEEPLY_NESTED_THING", nested},
  };
}

}  // namespace marzipan::testing
