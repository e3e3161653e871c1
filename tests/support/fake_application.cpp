#include "support/fake_application.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <regex>
#include <set>
#include <string_view>

#include "support/process.hpp"

namespace marzipan::testing {
namespace {

// The start of every interaction token the fake hands out ("interaction:" in base64).
constexpr std::string_view token_prefix = "aW50ZXJhY3Rpb246";

HttpReply json_reply(int status, std::string body) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpReply error_reply(int status, int code, const std::string& message) {
  return json_reply(status,
                    R"({"message": ")" + message + R"(", "code": )" + std::to_string(code) + "}");
}

// "a/b/c" split at "/".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

bool text_between(const boost::json::value* v, std::size_t low, std::size_t high) {
  return v && v->is_string() && v->get_string().size() >= low && v->get_string().size() <= high;
}

}  // namespace

std::string refused_command_set(const std::string& body) {
  boost::system::error_code error;
  const auto set = boost::json::parse(body, error);
  if (error || !set.is_array()) return "not an array of commands";
  if (set.get_array().size() > 100) return "more than 100 commands";
  const std::regex name_rule("^[-_a-z0-9]{1,32}$");
  std::set<std::string> names;
  for (const auto& value : set.get_array()) {
    const auto* command = value.if_object();
    if (!command) return "a command is no object";
    const auto* name = command->if_contains("name");
    if (!name || !name->is_string() ||
        !std::regex_match(std::string(name->get_string()), name_rule))
      return "name: must be 1-32 lower-case letters, digits, - or _";
    if (!names.insert(std::string(name->get_string())).second) return "duplicate name";
    if (!text_between(command->if_contains("description"), 1, 100))
      return "description: must be 1-100 characters";
    if (const auto* options = command->if_contains("options")) {
      if (!options->is_array() || options->get_array().size() > 25) return "options: at most 25";
      bool optional_seen = false;
      for (const auto& option_value : options->get_array()) {
        const auto* option = option_value.if_object();
        if (!option) return "an option is no object";
        const auto* option_name = option->if_contains("name");
        if (!option_name || !option_name->is_string() ||
            !std::regex_match(std::string(option_name->get_string()), name_rule))
          return "option name: must be 1-32 lower-case letters, digits, - or _";
        if (!text_between(option->if_contains("description"), 1, 100))
          return "option description: must be 1-100 characters";
        const auto* type = option->if_contains("type");
        if (!type || !type->is_int64() || type->get_int64() < 1 || type->get_int64() > 11)
          return "option type: unknown";
        const auto* required = option->if_contains("required");
        const bool is_required = required && required->is_bool() && required->get_bool();
        if (is_required && optional_seen)
          return "required options must be placed before non-required options";
        optional_seen = optional_seen || !is_required;
        const auto* autocomplete = option->if_contains("autocomplete");
        if (autocomplete && autocomplete->is_bool() && autocomplete->get_bool() &&
            type->get_int64() != 3 && type->get_int64() != 4 && type->get_int64() != 10)
          return "autocomplete: only for string, integer and number options";
      }
    }
    for (const char* list : {"integration_types", "contexts"}) {
      const auto* v = command->if_contains(list);
      if (!v) continue;
      if (!v->is_array()) return std::string(list) + ": must be an array";
      for (const auto& item : v->get_array())
        if (!item.is_int64() || item.get_int64() < 0 || item.get_int64() > 2)
          return std::string(list) + ": unknown value";
    }
  }
  return {};
}

void FakeApplication::set_limits(Limits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

void FakeApplication::set_registered(std::string commands_json) {
  std::lock_guard lock(mutex_);
  registered_ = std::move(commands_json);
}

std::string FakeApplication::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::string FakeApplication::interaction(const std::string& command,
                                         const std::string& options_json, std::int64_t type,
                                         bool in_guild, const std::string& channel_id,
                                         const std::string& channel_json) {
  std::lock_guard lock(mutex_);
  const std::string id = std::to_string(880000000000000000 + next_);
  // Every token starts so, and no output of the bot may show it.
  static const bool forbidden = (forbid_in_output(std::string(token_prefix)), true);
  (void)forbidden;
  const std::string token = std::string(token_prefix) + std::to_string(next_) + ".fake-token_" +
                            std::to_string(next_ * 7919);
  ++next_;
  issued_[id] = Issued{token, Clock::now(), false};
  const std::string user =
      R"({"id":"200","username":"someone","global_name":"Some One","avatar":null})";
  return R"({"id":")" + id + R"(","application_id":")" + this->id() + R"(","type":)" +
         std::to_string(type) + R"(,"token":")" + token +
         R"(","version":1,"locale":"en-GB","app_permissions":"562949953421311",)" +
         R"("channel_id":")" + channel_id + R"(","channel":)" +
         (channel_json.empty()
              ? R"({"id":")" + channel_id + R"(","type":)" + (in_guild ? "0" : "1") + "}"
              : channel_json) +
         R"(,"context":)" + (in_guild ? "0" : "1") +
         R"(,"authorizing_integration_owners":{"0":"500"},"entitlements":[],)" +
         R"("data":{"id":"77","name":")" + command + R"(","type":1,"options":)" + options_json +
         "}," +
         (in_guild
              ? R"("guild_id":"500","member":{"roles":[],"permissions":"0","user":)" + user + "}"
              : R"("user":)" + user) +
         "}";
}

std::optional<HttpReply> FakeApplication::answer(const HttpRequest& request,
                                                 const std::string& path) {
  const auto parts = segments(path);
  std::lock_guard lock(mutex_);
  // applications/@me: the bot's own application
  if (parts.size() == 2 && parts[0] == "applications" && parts[1] == "@me" &&
      request.method == "GET") {
    ++record_.application_gets;
    return json_reply(
        200,
        R"({"id":")" + id() +
            R"(","name":"Marzipan","description":"","bot_public":true,"flags":0,"verify_key":"0"})");
  }
  // applications/{id}/commands
  if (parts.size() == 3 && parts[0] == "applications" && parts[2] == "commands") {
    if (parts[1] != id()) return error_reply(403, 50001, "Missing Access");
    if (request.method == "GET") {
      ++record_.command_gets;
      return json_reply(200, registered_);
    }
    if (request.method == "PUT") {
      record_.command_puts.push_back(request.body);
      if (const auto refused = refused_command_set(request.body); !refused.empty())
        return json_reply(
            400,
            R"({"message": "Invalid Form Body", "code": 50035, "errors": {"_errors": [{"code": "INVALID", "message": ")" +
                refused + R"("}]}})");
      registered_ = request.body;
      return json_reply(200, registered_);
    }
    return error_reply(405, 0, "405: Method Not Allowed");
  }
  // interactions/{id}/{token}/callback
  if (parts.size() == 4 && parts[0] == "interactions" && parts[3] == "callback") {
    record_.callbacks.push_back(request);
    const auto found = issued_.find(parts[1]);
    if (request.method != "POST") return error_reply(405, 0, "405: Method Not Allowed");
    if (found == issued_.end() || found->second.token != parts[2] ||
        Clock::now() - found->second.at > limits_.callback_window)
      return error_reply(404, 10062, "Unknown interaction");
    if (found->second.answered)
      return error_reply(400, 40060, "Interaction has already been acknowledged.");
    boost::system::error_code error;
    const auto body = boost::json::parse(request.body, error);
    if (error || !body.is_object() || !body.get_object().contains("type"))
      return error_reply(400, 50035, "Invalid Form Body");
    found->second.answered = true;
    record_.answers.push_back(request.body);
    return HttpReply{204, {}, {}};
  }
  // webhooks/{application}/{token}/messages/@original
  if (parts.size() == 5 && parts[0] == "webhooks" && parts[3] == "messages" &&
      parts[4] == "@original") {
    record_.edits.push_back(request);
    const auto found = std::find_if(issued_.begin(), issued_.end(), [&](const auto& entry) {
      return entry.second.token == parts[2];
    });
    if (parts[1] != id() || found == issued_.end() ||
        Clock::now() - found->second.at > limits_.token_life)
      return error_reply(404, 10015, "Unknown Webhook");
    if (!found->second.answered) return error_reply(404, 10008, "Unknown Message");
    if (request.method != "PATCH") return error_reply(405, 0, "405: Method Not Allowed");
    return json_reply(200, R"({"id":"1","channel_id":"300","content":"edited"})");
  }
  return std::nullopt;
}

std::size_t FakeApplication::answer_count() const {
  std::lock_guard lock(mutex_);
  return record_.answers.size();
}
std::size_t FakeApplication::edit_count() const {
  std::lock_guard lock(mutex_);
  return record_.edits.size();
}
std::size_t FakeApplication::put_count() const {
  std::lock_guard lock(mutex_);
  return record_.command_puts.size();
}

ApplicationRecord FakeApplication::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace marzipan::testing
