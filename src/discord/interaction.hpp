#pragma once
// The interactions Discord sends, read from their JSON (a gateway event's d, or the body of a
// request to the interactions endpoint), and the bodies of the answers to them.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discord/channel_marks.hpp"
#include "util/result.hpp"

namespace marzipan::discord {

struct Option {
  std::string name;
  std::string value;  // a text option's value
  bool focused = false;
};

struct Interaction {
  std::string id;
  std::string token;
  std::string application_id;
  std::int64_t type = 0;
  std::string command;  // data.name
  std::string user_id;  // member.user.id in a server, user.id elsewhere
  std::vector<Option> options;
  std::chrono::steady_clock::time_point received{};
  // channel_id, with the facts of its channel object when it carries usable ones.
  ChannelSeen channel{};
};

// The interaction object (a gateway event's d, or a request body); fails with the reason for a
// missing or malformed id, token, application id, type, data or option.
Result<Interaction> interaction_of(const boost::json::value& object);

// Callback bodies: a message that mentions no one, the deferred answer, the autocomplete choices;
// and the body of the deferred answer's edit. A content past Discord's message length limit is
// cut on a code-point boundary.
std::string message_response(std::string_view content);
std::string deferred_response();
std::string choices_response(const std::vector<std::string>& words);
std::string edit_body(std::string_view content);

}  // namespace marzipan::discord
