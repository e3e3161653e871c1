#include "support/fake_discord.hpp"

#include <zlib.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>

#include "support/compressed_stream.hpp"
#include "support/connect_proxy.hpp"
#include "support/proxied_environment.hpp"
#include "support/test_ca.hpp"
#include "util/json_path.hpp"

namespace marzipan::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view api_prefix = "/api/v6/";  // of api_base()
constexpr std::string_view messages_suffix = "/messages";
// Intents Discord treats as privileged: guild members, presences, message content.
constexpr std::int64_t privileged_intents = (1 << 1) | (1 << 8) | (1 << 15);
constexpr std::int64_t known_intents = (1 << 25) - 1;

// The path under /api/v6/ or /api/v10/, and the version; nullopt for any other path.
std::optional<std::pair<int, std::string>> api_path(const std::string& path) {
  for (const int version : {6, 10}) {
    const std::string prefix = "/api/v" + std::to_string(version) + "/";
    if (path.starts_with(prefix)) return std::pair{version, path.substr(prefix.size())};
  }
  return std::nullopt;
}

// The API version a gateway upgrade asks for with ?v=N; 0 without one.
int version_of_upgrade(const std::string& target) {
  for (const int version : {10, 6}) {
    const std::string query = "v=" + std::to_string(version) + "&";
    if (target.find("?" + query) != std::string::npos) return version;
  }
  return 0;
}

std::string chat_data(std::int64_t sequence, const std::string& author, const std::string& content,
                      const std::string& channel, const FakeChannel& known) {
  return message_data(std::to_string(900000 + sequence), author, content, channel,
                      known.direct() ? "" : known.guild_id);
}

// How the gateway compresses a connection's frames, as the upgrade's query asks.
enum class Transport { plain, zlib_stream, zstd_stream };

Transport transport_of_upgrade(const std::string& target) {
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return Transport::plain;
  const auto params = parsed->params();
  const auto found = params.find("compress");
  if (found == params.end() || !(*found).has_value) return Transport::plain;
  if ((*found).value == "zlib-stream") return Transport::zlib_stream;
  if ((*found).value == "zstd-stream") return Transport::zstd_stream;
  return Transport::plain;
}

std::string host_without_port(std::string_view host) {
  const auto colon = host.rfind(':');
  return std::string(colon == std::string_view::npos ? host : host.substr(0, colon));
}

// What the test thread asks of a connection's own thread.
struct Command {
  enum Kind { frame, raw_binary, drop, close } kind = frame;
  std::string text;
  int code = 0;
  std::int64_t sequence = 0;  // of a queued dispatch, whose write time is kept; 0 otherwise
};

struct Live {
  std::deque<Command> commands;
  std::optional<std::string> session;  // bound by identify or resume
  int version = 0;                     // of the upgrade's query
  std::string host;                    // the upgrade's Host
  std::int64_t shard = -1;             // of identify's shard field
  Transport transport = Transport::plain;
};

struct SessionLog {
  std::int64_t sequence = 0;
  std::vector<std::pair<std::int64_t, std::string>> events;  // dispatches with their sequence
};

}  // namespace

struct FakeDiscord::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  DiscordRecord record;
  std::string authorization;
  milliseconds heartbeat_interval{100};
  bool compressed = false;
  bool withhold_acks = false;
  std::string user_id = "1000";
  std::optional<std::string> first_frame;
  bool silent_after_upgrade = false;
  std::string silent_host;
  std::deque<int> resume_answers;
  bool withhold_ready = false;
  int connections_to_fail = 0;
  milliseconds post_delay{0};
  struct PostReply {
    HttpReply reply;
    bool after_creating = false;
  };
  std::deque<PostReply> post_replies;
  std::map<std::string, HttpReply> channel_post_replies;
  std::map<std::string, std::string> message_of_nonce;  // enforced nonce -> message ID
  std::uint64_t messages_made = 0;
  std::map<std::string, int> posts_in_flight;
  int posts_in_flight_overall = 0;
  std::map<std::string, SessionLog> sessions;
  int sessions_made = 0;
  std::string current_session;
  std::shared_ptr<Live> live;  // the latest connection
  std::vector<std::shared_ptr<Live>> lives;
  std::optional<std::string> gateway_url;
  std::string start_limit =
      R"({"total":1000,"remaining":1000,"reset_after":86400000,"max_concurrency":1})";
  std::optional<std::string> resume_gateway_url;
  bool message_content_allowed = true;
  bool stopping = false;
  std::atomic<std::uint64_t> bytes_written{0};
  std::map<std::int64_t, Clock::time_point> dispatch_write_times;  // by sequence
  std::map<std::string, FakeChannel> known_channels;
  std::map<std::string, HttpReply> channel_lookup_replies;

  FakeChannel channel(const std::string& id) const {
    const auto found = known_channels.find(id);
    return found == known_channels.end() ? FakeChannel{} : found->second;
  }

  HttpReply channel_answer(const std::string& id) {
    std::lock_guard lock(mutex);
    record.channel_lookups.push_back(id);
    notify();
    if (const auto reply = channel_lookup_replies.find(id); reply != channel_lookup_replies.end())
      return reply->second;
    return HttpReply{200, {{"Content-Type", "application/json"}}, channel(id).json(id)};
  }

  FakeApplication application;
  std::unique_ptr<TlsServer> server;
  std::optional<ConnectProxy> proxy;

  void notify() { changed.notify_all(); }

  std::string append_event(SessionLog& log, const Dispatch& event,
                           MemberOrder order = MemberOrder::usual) {
    const auto sequence = ++log.sequence;
    auto text = dispatch_frame(sequence, event, order);
    log.events.emplace_back(sequence, text);
    return text;
  }

  // Under real names the gateway's own, else this server's.
  std::string own_gateway_url(const HttpRequest& request, std::string_view path = "") const {
    const auto host = host_without_port(request.host);
    const bool real_names = host == "discord.com" || host.ends_with(".discord.gg");
    if (real_names) return path.empty() ? "wss://gateway.discord.gg" : "wss://resume.discord.gg";
    return "wss://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }

  HttpReply gateway_answer(const HttpRequest& request, bool bot) {
    std::lock_guard lock(mutex);
    ++(bot ? record.gateway_bot_fetches : record.gateway_fetches);
    notify();
    const std::string url =
        boost::json::serialize(boost::json::value(gateway_url.value_or(own_gateway_url(request))));
    const std::string body =
        bot ? R"({"url":)" + url + R"(,"shards":1,"session_start_limit":)" + start_limit + "}"
            : R"({"url":)" + url + "}";
    return HttpReply{200, {{"Content-Type", "application/json"}}, body};
  }

  HttpReply http(const HttpRequest& request) {
    const auto under_api = api_path(request.target.substr(0, request.target.find('?')));
    const std::string path = under_api ? under_api->second : std::string();
    if (request.method == "GET" && (path == "gateway" || path == "gateway/bot"))
      return gateway_answer(request, path == "gateway/bot");
    if (constexpr std::string_view channel_path = "channels/";
        request.method == "GET" && path.starts_with(channel_path) &&
        path.find('/', channel_path.size()) == std::string::npos)
      return channel_answer(path.substr(channel_path.size()));
    if (under_api) {
      if (auto reply = application.answer(request, path)) {
        // Taken and let go so that a waiter checks the application's record before or after
        // the change, never between.
        { std::lock_guard lock(mutex); }
        notify();
        return std::move(*reply);
      }
    }
    constexpr std::string_view channels = "channels/";
    const bool is_post = request.method == "POST" &&
                         path.size() > channels.size() + messages_suffix.size() &&
                         path.starts_with(channels) && path.ends_with(messages_suffix);
    if (!is_post)
      return HttpReply{404,
                       {{"Content-Type", "application/json"}},
                       R"({"message": "404: Not Found", "code": 0})"};

    const std::string channel =
        path.substr(channels.size(), path.size() - channels.size() - messages_suffix.size());
    std::unique_lock lock(mutex);
    record.posts.push_back(request);
    record.post_times.push_back(Clock::now());
    const int in_channel = ++posts_in_flight[channel];
    ++posts_in_flight_overall;
    record.most_posts_at_once[channel] = std::max(record.most_posts_at_once[channel], in_channel);
    record.most_posts_at_once_overall =
        std::max(record.most_posts_at_once_overall, posts_in_flight_overall);
    notify();
    HttpReply reply;
    if (!authorization.empty() && request.header("Authorization") != authorization) {
      reply = HttpReply{401,
                        {{"Content-Type", "application/json"}},
                        R"({"message": "401: Unauthorized", "code": 0})"};
    } else if (const auto sticky = channel_post_replies.find(channel);
               sticky != channel_post_replies.end()) {
      reply = sticky->second;
    } else if (!post_replies.empty() && !post_replies.front().after_creating) {
      reply = std::move(post_replies.front().reply);
      post_replies.pop_front();
    } else {
      reply = create_message(channel, request.body);
      if (!post_replies.empty()) {
        reply = std::move(post_replies.front().reply);
        post_replies.pop_front();
      }
    }
    if (post_delay.count() > 0)
      changed.wait_for(lock, post_delay, [&] { return stopping; });  // stands for latency
    --posts_in_flight[channel];
    --posts_in_flight_overall;
    ++record.posts_answered;
    notify();
    return reply;
  }

  // A message from a POST body, unless its enforced nonce already made one: then that one is the
  // answer, as Discord does. The mutex held.
  HttpReply create_message(const std::string& channel, const std::string& body) {
    const auto document = util::json::parse(body);
    const auto nonce = util::json::get_text(document, {"nonce"});
    const auto enforce = util::json::get_value(document, {"enforce_nonce"});
    const bool enforced =
        nonce && enforce && enforce.value()->is_bool() && enforce.value()->get_bool();
    std::string id;
    if (enforced) {
      if (const auto made = message_of_nonce.find(nonce.value()); made != message_of_nonce.end())
        id = made->second;
    }
    if (id.empty()) {
      id = std::to_string(++messages_made);
      record.messages_created[channel].push_back(
          util::json::get_text(document, {"content"}).value_or(""));
      if (enforced) message_of_nonce[nonce.value()] = id;
    }
    return HttpReply{200,
                     {{"Content-Type", "application/json"}},
                     R"({"id": ")" + id + R"(", "channel_id": ")" + channel + "\"}"};
  }

  // Writes one message as the connection compresses them: through its stream, as a whole zlib
  // stream of its own, or as text.
  void write(WebSocketPeer& peer, const std::string& text, bool compress,
             std::optional<CompressedStream>& stream) {
    if (stream)
      write_binary(peer, stream->message(text));
    else if (compress)
      write_binary(peer, zlib_compress(text));
    else if (peer.write_text(text))
      bytes_written += text.size();
  }

  void write_binary(WebSocketPeer& peer, const std::string& bytes) {
    if (peer.write_binary(bytes)) bytes_written += bytes.size();
  }

  // Discord's refusals of an identify: a shard field that is no [ID, COUNT] with ID < COUNT, and
  // under v10 intents missing, unknown or privileged without permission. 0 when accepted.
  int refused_identify(Live& me, const util::json::Document& identify) const {
    if (const auto shard = util::json::get_value(identify, {"d", "shard"})) {
      const auto id = util::json::get_integer(identify, {"d", "shard", 0});
      const auto count = util::json::get_integer(identify, {"d", "shard", 1});
      if (!shard.value()->is_array() || shard.value()->as_array().size() != 2 || !id || !count ||
          id.value() < 0 || id.value() >= count.value())
        return 4010;
      me.shard = id.value();
    }
    if (me.version != 10) return 0;
    const auto intents = util::json::get_integer(identify, {"d", "intents"});
    if (!intents || intents.value() < 0 || (intents.value() & ~known_intents) != 0) return 4013;
    const auto allowed = message_content_allowed ? privileged_intents : (1 << 1) | (1 << 8);
    if ((intents.value() & privileged_intents & ~allowed) != 0) return 4014;
    return 0;
  }

  // The upgrade's Host, for the names the answer uses.
  static HttpRequest me_upgrade(const Live& me) {
    HttpRequest request;
    request.host = me.host;
    return request;
  }

  // The frames that answer one frame of the bot; `end_code` set when the gateway closes instead.
  std::vector<std::string> answer(Live& me, const std::string& text, int& end_code) {
    const auto document = util::json::parse(text);
    const auto op = util::json::get_integer(document, {"op"}).value_or(-1);
    std::lock_guard lock(mutex);
    std::vector<std::string> frames;
    const auto token = util::json::get_text(document, {"d", "token"}).value_or("");
    const bool token_ok = authorization.empty() || token == authorization;
    if (op == 1) {
      const auto sequence = util::json::get_integer(document, {"d"});
      record.heartbeats.push_back(sequence ? std::optional<std::int64_t>(sequence.value())
                                           : std::nullopt);
      if (!withhold_acks) frames.push_back(R"({"op":11})");
    } else if (op == 2) {
      record.identifies.push_back(text);
      record.identify_times.push_back(Clock::now());
      if (!token_ok) {
        end_code = 4004;
      } else if (const int refused = refused_identify(me, document); refused != 0) {
        end_code = refused;
      } else if (!withhold_ready) {
        const std::string id = "session-" + std::to_string(++sessions_made);
        auto& log = sessions[id];
        me.session = id;
        current_session = id;
        boost::json::object ready;
        ready["v"] = me.version == 10 ? 10 : 6;
        ready["user"] = boost::json::object{
            {"id", user_id}, {"username", "Marzipan"}, {"discriminator", "0001"}, {"bot", true}};
        ready["application"] = boost::json::object{{"id", application.id()}, {"flags", 0}};
        ready["session_id"] = id;
        ready["guilds"] = boost::json::array{};
        ready["private_channels"] = boost::json::array{};
        if (me.version == 10) {
          ready["resume_gateway_url"] =
              resume_gateway_url ? boost::json::parse(*resume_gateway_url)
                                 : boost::json::value(own_gateway_url(me_upgrade(me), "/resume"));
        }
        frames.push_back(append_event(log, {"READY", boost::json::serialize(ready)}));
      }
    } else if (op == 6) {
      record.resumes.push_back(text);
      const auto id = util::json::get_text(document, {"d", "session_id"}).value_or("");
      const auto seen = util::json::get_integer(document, {"d", "seq"}).value_or(0);
      const auto found = sessions.find(id);
      if (!token_ok) {
        end_code = 4004;
      } else if (found == sessions.end()) {
        frames.push_back(R"({"op":9,"d":false})");
      } else if (!resume_answers.empty()) {
        const int refusal = resume_answers.front();
        resume_answers.pop_front();
        if (refusal >= 4000) {
          end_code = refusal;
        } else {
          frames.push_back(R"({"op":)" + std::to_string(refusal) + R"(,"d":false})");
          if (refusal == 9) sessions.erase(found);
        }
      } else if (!withhold_ready) {
        me.session = id;
        current_session = id;
        for (const auto& [sequence, event] : found->second.events) {
          if (sequence > seen) frames.push_back(event);
        }
        frames.push_back(append_event(found->second, {"RESUMED", R"({"_trace":["fake"]})"}));
      }
    }
    notify();
    return frames;
  }

  void gateway(WebSocketPeer& peer, const HttpRequest& upgrade) {
    auto me = std::make_shared<Live>();
    me->version = version_of_upgrade(upgrade.target);
    me->host = upgrade.host;
    me->transport = transport_of_upgrade(upgrade.target);
    std::optional<CompressedStream> stream;  // one for the connection's whole life
    if (me->transport != Transport::plain)
      stream.emplace(me->transport == Transport::zlib_stream ? CompressedStream::Format::zlib
                                                             : CompressedStream::Format::zstd);
    bool compress = false;
    std::optional<std::string> hello;
    {
      std::lock_guard lock(mutex);
      record.upgrades.push_back(upgrade);
      record.upgrade_times.push_back(Clock::now());
      if (connections_to_fail > 0) {
        --connections_to_fail;
        record.close_codes.push_back(0);
        notify();
        peer.drop();
        return;
      }
      live = me;
      lives.push_back(me);
      ++record.connections_live;
      compress = compressed;
      if (!silent_after_upgrade && host_without_port(upgrade.host) != silent_host)
        hello = first_frame.value_or(R"({"op":10,"s":null,"t":null,"d":{"heartbeat_interval":)" +
                                     std::to_string(heartbeat_interval.count()) +
                                     R"(,"_trace":["fake"]}})");
      notify();
    }
    if (hello) write(peer, *hello, compress, stream);
    bool ended = false;
    // Answers one frame of the bot; true when the gateway ended the connection instead.
    std::function<bool(const WebSocketFrame&)> answer_frame;
    // Answers the frames that came in while the gateway was writing: in a long run of frames (a
    // flood, a replay) heartbeats get their acks at once, as Discord's would.
    const auto answer_arrived = [&] {
      while (const auto early = peer.read(milliseconds(0)))
        if (answer_frame(*early)) return true;
      return false;
    };
    bool answering_arrived = false;  // no nesting: a reply written there waits for the next
    answer_frame = [&](const WebSocketFrame& frame) {
      int end_code = 0;
      for (const auto& reply : answer(*me, frame.data, end_code)) {
        write(peer, reply, compress, stream);
        if (answering_arrived) continue;
        answering_arrived = true;
        const bool closed = answer_arrived();
        answering_arrived = false;
        if (closed) return true;
      }
      if (end_code == 0) return false;
      peer.close(end_code);
      return true;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!ended && Clock::now() < give_up) {
      std::deque<Command> todo;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        todo.swap(me->commands);
      }
      for (const auto& command : todo) {
        if (command.kind == Command::frame) write(peer, command.text, compress, stream);
        if (command.sequence > 0) {
          const auto written = Clock::now();  // before the lock, which a waiting test may hold
          std::lock_guard lock(mutex);
          dispatch_write_times[command.sequence] = written;
        }
        if (command.kind == Command::raw_binary) write_binary(peer, command.text);
        if (command.kind == Command::drop) peer.drop();
        if (command.kind == Command::close) peer.close(command.code);
        if (command.kind == Command::drop || command.kind == Command::close) {
          ended = true;
          break;
        }
        ended = answer_arrived();
        if (ended) break;
      }
      if (ended) break;
      constexpr milliseconds poll{20};
      const auto started = Clock::now();
      auto frame = peer.read(poll);
      if (!frame) {
        ended = Clock::now() - started < poll / 2;  // an early empty read means the peer is gone
        continue;
      }
      ended = answer_frame(*frame);
    }
    // Let the bot's close frame, if one is on its way, arrive before the code is read.
    if (!ended) peer.read(milliseconds(0));
    const int code = peer.close_code();
    std::lock_guard lock(mutex);
    record.close_codes.push_back(code);
    --record.connections_live;
    std::erase(lives, me);
    if (live == me) live = lives.empty() ? nullptr : lives.back();
    if ((code == 1000 || code == 1001) && me->session)
      sessions.erase(*me->session);  // as Discord does
    notify();
  }

  // A MESSAGE_CREATE of `on`'s session on that connection; the mutex held.
  bool inject(const std::shared_ptr<Live>& on, const std::string& author_id,
              const std::string& content, const std::string& channel_id) {
    if (!on || !on->session) return false;
    auto& log = sessions[*on->session];
    auto text = append_event(log, {"MESSAGE_CREATE", chat_data(log.sequence + 1, author_id, content,
                                                               channel_id, channel(channel_id))});
    on->commands.push_back({Command::frame, std::move(text), 0});
    return true;
  }

  // Appends `dispatches` to the session of `on` (or the current session when `on` is null,
  // without sending them); the mutex held.
  std::optional<std::int64_t> append_all(const std::shared_ptr<Live>& on,
                                         std::span<const Dispatch> dispatches, MemberOrder order) {
    const auto found = sessions.find(on ? on->session.value_or("") : current_session);
    if (found == sessions.end()) return std::nullopt;
    for (const auto& event : dispatches) {
      auto text = append_event(found->second, event, order);
      if (on) on->commands.push_back({Command::frame, std::move(text), 0, found->second.sequence});
    }
    return found->second.sequence;
  }

  bool command(Command c) {
    std::lock_guard lock(mutex);
    if (!live) return false;
    live->commands.push_back(std::move(c));
    return true;
  }
};

FakeDiscord::FakeDiscord() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<TlsServer>(
      [impl = impl_.get()](const HttpRequest& request) { return impl->http(request); },
      [impl = impl_.get()](WebSocketPeer& peer, const HttpRequest& upgrade) {
        impl->gateway(peer, upgrade);
      });
  impl_->proxy.emplace(impl_->server->port());
}

FakeDiscord::~FakeDiscord() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->notify();
  impl_->proxy.reset();  // first, so no new tunnel reaches a server that is shutting down
  impl_->server.reset();
}

void FakeDiscord::expect_authorization(std::string authorization) {
  std::lock_guard lock(impl_->mutex);
  impl_->authorization = std::move(authorization);
}
void FakeDiscord::set_heartbeat_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->mutex);
  impl_->heartbeat_interval = interval;
}
void FakeDiscord::set_compressed(bool compressed) {
  std::lock_guard lock(impl_->mutex);
  impl_->compressed = compressed;
}
void FakeDiscord::set_withhold_acks(bool withhold) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold_acks = withhold;
}
void FakeDiscord::set_user_id(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->user_id = std::move(id);
}
void FakeDiscord::set_first_frame(std::optional<std::string> frame) {
  std::lock_guard lock(impl_->mutex);
  impl_->first_frame = std::move(frame);
}
void FakeDiscord::set_silent_after_upgrade(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent_after_upgrade = silent;
}
void FakeDiscord::set_silent_host(std::string host) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent_host = std::move(host);
}
void FakeDiscord::answer_next_resume_with(int op_or_close_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->resume_answers.push_back(op_or_close_code);
}
void FakeDiscord::set_withhold_ready(bool withhold) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold_ready = withhold;
}
void FakeDiscord::fail_connections(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->connections_to_fail = count;
}
void FakeDiscord::set_post_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->post_delay = delay;
}
void FakeDiscord::push_post_reply(HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->post_replies.push_back({std::move(reply), false});
}
void FakeDiscord::push_post_reply_after_creating(HttpReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->post_replies.push_back({std::move(reply), true});
}
void FakeDiscord::set_channel_post_reply(std::string channel, std::optional<HttpReply> reply) {
  std::lock_guard lock(impl_->mutex);
  if (reply)
    impl_->channel_post_replies[std::move(channel)] = std::move(*reply);
  else
    impl_->channel_post_replies.erase(channel);
}
void FakeDiscord::set_gateway_url(std::string url) {
  std::lock_guard lock(impl_->mutex);
  impl_->gateway_url = std::move(url);
}
void FakeDiscord::set_session_start_limit(std::string json) {
  std::lock_guard lock(impl_->mutex);
  impl_->start_limit = std::move(json);
}
void FakeDiscord::set_resume_gateway_url(std::optional<std::string> json) {
  std::lock_guard lock(impl_->mutex);
  impl_->resume_gateway_url = std::move(json);
}
void FakeDiscord::set_message_content_allowed(bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->message_content_allowed = allowed;
}

bool FakeDiscord::inject_message(const std::string& author_id, const std::string& content,
                                 const std::string& channel_id) {
  std::lock_guard lock(impl_->mutex);
  return impl_->inject(impl_->live, author_id, content, channel_id);
}

bool FakeDiscord::inject_message_to_shard(std::int64_t shard_id, const std::string& author_id,
                                          const std::string& content,
                                          const std::string& channel_id) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& live : impl_->lives) {
    if (live->shard == shard_id) return impl_->inject(live, author_id, content, channel_id);
  }
  return false;
}

bool FakeDiscord::lose_message(const std::string& author_id, const std::string& content,
                               const std::string& channel_id) {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->sessions.find(impl_->current_session);
  if (found == impl_->sessions.end()) return false;
  auto& log = found->second;
  impl_->append_event(log, {"MESSAGE_CREATE", chat_data(log.sequence + 1, author_id, content,
                                                        channel_id, impl_->channel(channel_id))});
  return true;
}

std::optional<std::int64_t> FakeDiscord::queue_dispatches(std::span<const Dispatch> dispatches,
                                                          MemberOrder order) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->live || !impl_->live->session) return std::nullopt;
  return impl_->append_all(impl_->live, dispatches, order);
}

std::optional<std::int64_t> FakeDiscord::lose_dispatches(std::span<const Dispatch> dispatches) {
  std::lock_guard lock(impl_->mutex);
  return impl_->append_all(nullptr, dispatches, MemberOrder::usual);
}

bool FakeDiscord::send_op(int op, const std::string& data_json) {
  return impl_->command(
      {Command::frame, R"({"op":)" + std::to_string(op) + R"(,"d":)" + data_json + "}", 0});
}
bool FakeDiscord::send_frame(const std::string& text) {
  return impl_->command({Command::frame, text, 0});
}
bool FakeDiscord::send_binary_as_is(std::string bytes) {
  return impl_->command({Command::raw_binary, std::move(bytes), 0});
}
bool FakeDiscord::drop_connection() { return impl_->command({Command::drop, {}, 0}); }
bool FakeDiscord::close_connection(int code) { return impl_->command({Command::close, {}, code}); }

FakeApplication& FakeDiscord::application() { return impl_->application; }

bool FakeDiscord::inject_interaction(const std::string& command, const std::string& options_json,
                                     std::int64_t type, bool in_guild) {
  const Dispatch event{"INTERACTION_CREATE",
                       impl_->application.interaction(command, options_json, type, in_guild)};
  return queue_dispatches(std::span<const Dispatch>(&event, 1)).has_value();
}

bool FakeDiscord::inject_interaction_in(const std::string& channel_id, const std::string& command,
                                        const std::string& options_json) {
  FakeChannel channel;
  {
    std::lock_guard lock(impl_->mutex);
    channel = impl_->channel(channel_id);
  }
  const Dispatch event{"INTERACTION_CREATE",
                       impl_->application.interaction(command, options_json, 2, !channel.direct(),
                                                      channel_id, channel.json(channel_id))};
  return queue_dispatches(std::span<const Dispatch>(&event, 1)).has_value();
}

void FakeDiscord::set_channel(std::string id, FakeChannel channel) {
  std::lock_guard lock(impl_->mutex);
  impl_->known_channels[std::move(id)] = std::move(channel);
}

void FakeDiscord::set_channel_lookup_reply(std::string id, std::optional<HttpReply> reply) {
  std::lock_guard lock(impl_->mutex);
  if (reply)
    impl_->channel_lookup_replies[std::move(id)] = std::move(*reply);
  else
    impl_->channel_lookup_replies.erase(id);
}

bool FakeDiscord::update_channel(const std::string& id, FakeChannel channel) {
  set_channel(id, channel);
  const bool thread = channel.type == 10 || channel.type == 11 || channel.type == 12;
  const Dispatch event{thread ? "THREAD_UPDATE" : "CHANNEL_UPDATE", channel.json(id)};
  return queue_dispatches(std::span<const Dispatch>(&event, 1)).has_value();
}

std::string FakeChannel::json(const std::string& id) const {
  boost::json::object channel{{"id", id}, {"type", type}};
  if (!direct()) {
    channel["guild_id"] = guild_id;
    channel["name"] = "channel-" + id;
    channel["position"] = 0;
    channel["permission_overwrites"] = boost::json::array{};
  }
  // Discord sends nsfw for server channels; a thread has its parent's mark instead.
  const bool thread = type == 10 || type == 11 || type == 12;
  if (!direct() && !thread) channel["nsfw"] = nsfw;
  if (!parent_id.empty()) channel["parent_id"] = parent_id;
  if (thread)
    channel["thread_metadata"] = boost::json::object{{"archived", false}, {"locked", false}};
  return boost::json::serialize(channel);
}

DiscordRecord FakeDiscord::record() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->record;
}

bool FakeDiscord::wait_until(const std::function<bool(const DiscordRecord&)>& condition,
                             std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, deadline, [&] { return condition(impl_->record); });
}

std::string FakeDiscord::api_base() const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(api_prefix);
}
std::size_t FakeDiscord::connection_count() const { return impl_->server->connection_count(); }
std::uint64_t FakeDiscord::gateway_bytes_written() const { return impl_->bytes_written; }
std::optional<std::chrono::steady_clock::time_point> FakeDiscord::dispatch_written_at(
    std::int64_t sequence) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->dispatch_write_times.find(sequence);
  if (found == impl_->dispatch_write_times.end()) return std::nullopt;
  return found->second;
}

std::uint16_t FakeDiscord::port() const { return impl_->server->port(); }
std::vector<std::string> FakeDiscord::proxy_targets() const { return impl_->proxy->targets(); }

std::map<std::string, std::string> FakeDiscord::environment() const {
  return proxied_environment(impl_->proxy->url());
}

void FakeDiscord::aim(ScopedEnv& env) const { apply_environment(env, environment()); }

void FakeDiscord::aim_direct(ScopedEnv& env) const {
  env.set("SSL_CERT_FILE", test_ca().ca_file.string());
  for (const char* name : {"SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                           "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
    env.unset(name);
  }
}

HttpReply rate_limited_reply(std::chrono::milliseconds wait, int api_version, bool global) {
  char amount[32];
  if (api_version >= 10)
    std::snprintf(amount, sizeof amount, "%.3f", static_cast<double>(wait.count()) / 1000.0);
  else
    std::snprintf(amount, sizeof amount, "%lld", static_cast<long long>(wait.count()));
  HttpReply reply{429,
                  {{"Content-Type", "application/json"}, {"Retry-After", amount}},
                  std::string(R"({"message": "You are being rate limited.", "retry_after": )") +
                      amount + R"(, "global": )" + (global ? "true" : "false") + "}"};
  if (global) reply.headers.push_back({"X-RateLimit-Global", "true"});
  return reply;
}

std::string channel_of_post(const HttpRequest& post) {
  const auto under_api = api_path(post.target);
  constexpr std::string_view channels = "channels/";
  if (!under_api || !under_api->second.starts_with(channels) ||
      !under_api->second.ends_with(messages_suffix))
    return {};
  const auto& path = under_api->second;
  return path.substr(channels.size(), path.size() - channels.size() - messages_suffix.size());
}

std::string zlib_compress(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
            Z_BEST_SPEED);
  out.resize(size);
  return out;
}

}  // namespace marzipan::testing
