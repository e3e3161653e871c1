#pragma once
// Fake Discord: REST and gateway on one TLS server on 127.0.0.1 (port 0), with a CONNECT proxy in
// front of it.
//
// In-process tests: trust the test CA (SSL_CERT_FILE, e.g. through aim_direct()) and give the
// session api_base(); GET gateway then answers "wss://127.0.0.1:PORT".
// The shipped binary: apply environment() to the child (or aim() in-process); discord.com and
// gateway.discord.gg then reach this server through the proxy, and GET gateway answers
// "wss://gateway.discord.gg" because the request came for discord.com.
//
// The gateway behaves like Discord's for one bot: Hello, READY after identify, RESUMED after a
// resume of a known session (replaying the events the bot missed), acks, op 9 for a resume of a
// session that ended with close code 1000 or 1001; when told to, it stays silent instead. It
// speaks API v6 or v10 as each request asks (/api/vN/, ?v=N): under v10 identify must carry
// intents (else close code 4013, 4014 for a privileged one not allowed) and READY carries a
// resume_gateway_url. A shard field must be [ID, COUNT] with ID < COUNT (else 4010); several
// shards may be connected at once. Transport compression follows the upgrade's query as Discord's
// does: compress=zlib-stream sends every frame through one deflate stream per connection (each
// message ends with a sync flush, 00 00 FF FF), compress=zstd-stream through one zstd stream per
// connection (each message flushed); both as binary frames. Without it frames are text, or each
// its own zlib stream after set_compressed(true). It knows channels (set_channel): GET
// channels/{id} answers their object with type, nsfw and a thread's parent_id, and messages outside
// DMs carry their guild_id. Tests drive it (inject_message, send_op, queue_dispatches,
// drop_connection, ...) and read what the bot did from record(), waiting with wait_until().
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/discord_traffic.hpp"
#include "support/fake_application.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_server.hpp"

namespace marzipan::testing {

// Everything the bot did so far, in arrival order.
struct DiscordRecord {
  std::vector<HttpRequest> upgrades;  // WebSocket upgrade requests, one per connection
  std::vector<std::chrono::steady_clock::time_point> upgrade_times;
  std::vector<std::string> identifies;                  // op 2 payloads as sent
  std::vector<std::string> resumes;                     // op 6 payloads as sent
  std::vector<std::optional<std::int64_t>> heartbeats;  // `d` of each op 1 (nullopt for null)
  std::vector<int> close_codes;         // per ended connection: the bot's close code, 0 without one
  std::size_t gateway_fetches = 0;      // GET gateway requests
  std::size_t gateway_bot_fetches = 0;  // GET gateway/bot requests
  std::vector<std::chrono::steady_clock::time_point> identify_times;
  std::vector<HttpRequest> posts;  // message POSTs, in arrival order
  std::vector<std::chrono::steady_clock::time_point> post_times;
  std::size_t posts_answered = 0;
  std::map<std::string, int> most_posts_at_once;  // per channel ID: the highest number in flight
  int most_posts_at_once_overall = 0;
  // Per channel ID: the content of each message the fake made, in order. A POST whose nonce it
  // already made a message for (with enforce_nonce) makes none, as Discord does.
  std::map<std::string, std::vector<std::string>> messages_created;
  std::size_t connections_live = 0;          // gateway connections open right now
  std::vector<std::string> channel_lookups;  // the ID of every GET channels/{id}, in order
};

// A channel as the fake's Discord knows it. Every channel it was told nothing about is an
// ordinary text channel of server 500.
struct FakeChannel {
  int type = 0;  // 0 text, 1 DM, 3 group DM, 11 public thread, ...
  bool nsfw = false;
  std::string parent_id{};  // a thread's channel
  std::string guild_id = "500";
  bool direct() const { return type == 1 || type == 3; }
  std::string json(const std::string& id) const;  // the channel object Discord sends
};

class FakeDiscord {
 public:
  FakeDiscord();
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Configuration; applies to later connections and requests.
  // The authorization text the fake accepts ("Bot " + token); empty accepts any. Another one gets
  // 401 on message POSTs and close code 4004 after identify.
  void expect_authorization(std::string authorization);
  void set_heartbeat_interval(std::chrono::milliseconds interval);  // in Hello; default 100 ms
  // Without transport compression: frames as zlib binary frames (each a whole stream), not text.
  void set_compressed(bool compressed);
  void set_withhold_acks(bool withhold);  // heartbeats go unanswered
  void set_user_id(std::string id);       // of READY; default "1000"
  // The first frame of a connection instead of Hello (a whole JSON text).
  void set_first_frame(std::optional<std::string> frame);
  // Later connections send nothing after the upgrade (no Hello), though they read and answer.
  void set_silent_after_upgrade(bool silent);
  // Connections upgraded for `host` (as the upgrade's Host names it, without the port) send
  // nothing after the upgrade; empty: none.
  void set_silent_host(std::string host);
  // The next resumes, one each, are answered with op `op` ({"op":7} or {"op":9,"d":false}) or,
  // for a code of 4000 and more, a close frame with it, instead of the replay and RESUMED. An op
  // 9 ends the session, as Discord's does.
  void answer_next_resume_with(int op_or_close_code);
  // Identify gets no READY and resume no RESUMED (nor the replayed events); heartbeats are
  // still answered.
  void set_withhold_ready(bool withhold);
  // The next `count` gateway connections are cut right after the upgrade.
  void fail_connections(int count);
  // Message POSTs take this long before their answer.
  void set_post_delay(std::chrono::milliseconds delay);
  // Answers for the next message POSTs, in order; after them 200 with a message object. A pushed
  // answer makes no message.
  void push_post_reply(HttpReply reply);
  // The next message POST makes its message (or finds the one its enforced nonce made), then
  // gets `reply` instead of the message: a 502, or a reply with drop_unanswered for a connection
  // cut before the answer. Queued with push_post_reply's answers, in order.
  void push_post_reply_after_creating(HttpReply reply);
  // Every message POST to `channel` gets `reply` and makes no message; nullopt ends it. Ahead of
  // the pushed answers, which the channel's POSTs then leave to other channels.
  void set_channel_post_reply(std::string channel, std::optional<HttpReply> reply);
  // GET channels/{id} answers with the channel object, and messages injected into it carry its
  // guild_id unless it is a DM.
  void set_channel(std::string id, FakeChannel channel);
  // Every GET channels/{id} gets `reply` instead; nullopt ends it.
  void set_channel_lookup_reply(std::string id, std::optional<HttpReply> reply);
  // The url that GET gateway and gateway/bot answer, instead of this fake's own gateway.
  void set_gateway_url(std::string url);
  // session_start_limit of GET gateway/bot, as a whole JSON text (hostile ones included).
  void set_session_start_limit(std::string json);
  // READY's resume_gateway_url under v10 (a JSON value); nullopt: this fake's own, at /resume.
  void set_resume_gateway_url(std::optional<std::string> json);
  // Whether identify may ask for the privileged message-content intent; default true.
  void set_message_content_allowed(bool allowed);

  // A MESSAGE_CREATE with the next sequence on the live connection; false when there is none or
  // the bot has no session on it yet.
  bool inject_message(const std::string& author_id, const std::string& content,
                      const std::string& channel_id);
  // The same on the live connection of shard `shard_id` (from its identify).
  bool inject_message_to_shard(std::int64_t shard_id, const std::string& author_id,
                               const std::string& content, const std::string& channel_id);
  // A MESSAGE_CREATE of the current session that never reaches the bot (lost in transit): only a
  // resume replays it. False without a session.
  bool lose_message(const std::string& author_id, const std::string& content,
                    const std::string& channel_id);
  // `dispatches` appended to the live connection's session with the next sequences and sent on
  // it in order, every one before the connection reads again; a resume replays them like any
  // event. The sequence of the last one; nullopt when there is no live session.
  std::optional<std::int64_t> queue_dispatches(std::span<const Dispatch> dispatches,
                                               MemberOrder order = MemberOrder::usual);
  // The same appended to the current session but never sent (lost in transit): only a resume
  // replays them.
  std::optional<std::int64_t> lose_dispatches(std::span<const Dispatch> dispatches);
  // A frame {"op": op, "d": data} on the live connection.
  bool send_op(int op, const std::string& data_json = "null");
  // Any text as one frame, compressed like the connection's other frames (through its stream
  // under transport compression).
  bool send_frame(const std::string& text);
  // A binary frame of exactly `bytes`, past any compression (corrupt compressed data, say).
  bool send_binary_as_is(std::string bytes);
  bool drop_connection();           // cut without a close frame
  bool close_connection(int code);  // a close frame from the gateway

  // The application: its commands, interactions, callbacks and edits.
  FakeApplication& application();
  // An INTERACTION_CREATE on the live connection with d from application().interaction(...);
  // false without a live session.
  bool inject_interaction(const std::string& command, const std::string& options_json,
                          std::int64_t type = 2, bool in_guild = true);
  // The same in channel `channel_id` as this fake knows it, with its channel object.
  bool inject_interaction_in(const std::string& channel_id, const std::string& command,
                             const std::string& options_json);
  // Changes a channel and sends its CHANNEL_UPDATE (THREAD_UPDATE for a thread) on the live
  // connection; false without a live session.
  bool update_channel(const std::string& id, FakeChannel channel);

  DiscordRecord record() const;
  // Waits until `condition` holds for the record (or application().record()); false when
  // `deadline` passed first.
  bool wait_until(const std::function<bool(const DiscordRecord&)>& condition,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  std::string api_base() const;          // "https://127.0.0.1:PORT/api/v6/"
  std::uint16_t port() const;            // of the TLS server
  std::size_t connection_count() const;  // TCP connections accepted, REST and gateway
  // Bytes of the frame payloads the gateway wrote to the bot so far, after compression.
  std::uint64_t gateway_bytes_written() const;
  // When the dispatch with `sequence`, queued by queue_dispatches, was written to the bot; nullopt
  // while it has not been.
  std::optional<std::chrono::steady_clock::time_point> dispatch_written_at(
      std::int64_t sequence) const;
  std::vector<std::string> proxy_targets() const;  // "host:port" of every tunnel asked for
  // Proxy and trust-store variables reaching this fake under the real names; empty means unset.
  std::map<std::string, std::string> environment() const;
  void aim(ScopedEnv& env) const;         // environment() in-process
  void aim_direct(ScopedEnv& env) const;  // only the trust store, no proxy (127.0.0.1 URLs)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One whole zlib stream holding `text`, as the gateway compresses a frame.
std::string zlib_compress(std::string_view text);

// A 429 as API `api_version` words it: Retry-After and retry_after in milliseconds under v6, in
// seconds (with a fraction) under v10.
HttpReply rate_limited_reply(std::chrono::milliseconds wait, int api_version, bool global = false);

// The channel ID of a message POST under any API version's base ("" when it is not one).
std::string channel_of_post(const HttpRequest& post);

}  // namespace marzipan::testing
