#include "discord/event.hpp"

#include <simdjson.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "discord/defaults.hpp"
#include "discord/protocol.hpp"
#include "util/inflate.hpp"

namespace marzipan::discord {
namespace {

using boost::system::error_code;
using Decoded = Result<std::optional<Frame>>;

// Every event name Discord documents is far shorter; a longer t names no event the bot knows.
constexpr std::size_t event_type_limit = 128;
// zlib-stream: each payload ends with the flush marker of an empty stored block.
constexpr std::string_view zlib_flush_suffix{"\x00\x00\xff\xff", 4};

// What every handler of basic_parser here shares: no limits of its own (the frame's size and
// depth are bounded already), documents and comments of no interest.
struct QuietHandler {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using string_view = boost::json::string_view;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Basic_parser's handler for a frame: checks the whole text as strict JSON and keeps only the
// top-level op, s and t, in whatever order they come; no value is stored.
struct HeadReader : QuietHandler {
  enum class Member { other, op, s, t };

  std::size_t depth = 0;  // of the container being read; 1 inside the frame's object
  Member member = Member::other;
  std::array<char, 2> key{};  // the top-level key read so far, when it is that short
  bool key_too_long = false;
  bool not_object = false;
  std::int64_t op = protocol::op_dispatch;
  std::optional<std::int64_t> sequence;
  std::string* type = nullptr;  // the decoder's, filled as t arrives
  bool type_too_long = false;

  void start(std::string& type_text) {
    *this = HeadReader{};
    type = &type_text;
    type->clear();
  }

  bool top_level() const { return depth == 1; }
  // A value begins: the frame itself must be an object.
  bool value(error_code& ec) {
    if (depth > 0) return true;
    not_object = true;
    ec = boost::json::error::syntax;
    return false;
  }
  bool on_object_begin(error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (!value(ec)) return false;
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(string_view s, std::size_t n, error_code&) {
    if (top_level()) add_to_key(s, n);
    return true;
  }
  bool on_key(string_view s, std::size_t n, error_code&) {
    if (!top_level()) return true;
    add_to_key(s, n);
    const std::string_view name(key.data(), key_too_long ? 0 : n);
    member = key_too_long   ? Member::other
             : name == "op" ? Member::op
             : name == "s"  ? Member::s
             : name == "t"  ? Member::t
                            : Member::other;
    key_too_long = false;
    if (member == Member::t) {
      type->clear();
      type_too_long = false;
    }
    if (member == Member::s) sequence.reset();
    if (member == Member::op) op = protocol::op_dispatch;
    return true;
  }
  void add_to_key(string_view s, std::size_t n) {
    if (n > key.size()) {
      key_too_long = true;
      return;
    }
    std::copy(s.begin(), s.end(), key.begin() + static_cast<std::ptrdiff_t>(n - s.size()));
  }
  bool on_string_part(string_view s, std::size_t n, error_code& ec) {
    if (!value(ec)) return false;
    if (top_level() && member == Member::t) add_to_type(s, n);
    return true;
  }
  bool on_string(string_view s, std::size_t n, error_code& ec) { return on_string_part(s, n, ec); }
  void add_to_type(string_view s, std::size_t n) {
    if (type_too_long || n > event_type_limit) {
      type_too_long = true;
      type->clear();
      return;
    }
    type->append(s.data(), s.size());
  }
  bool on_number_part(string_view, error_code& ec) { return value(ec); }
  bool on_int64(std::int64_t i, string_view, error_code& ec) {
    if (!value(ec)) return false;
    if (top_level() && member == Member::op) op = i;
    if (top_level() && member == Member::s) sequence = i;
    return true;
  }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return value(ec); }
  bool on_double(double, string_view, error_code& ec) { return value(ec); }
  bool on_bool(bool, error_code& ec) { return value(ec); }
  bool on_null(error_code& ec) { return value(ec); }
};

// Basic_parser's handler for a GUILD_CREATE that the head reader accepted: keeps, of each object
// in d.channels and d.threads, only the members a channel's mark needs, as they came (a member of
// another type is kept so, and found unusable later), and nothing else.
struct GuildChannelsReader : QuietHandler {
  // Longer than any member name read here or any snowflake; a longer text is kept empty.
  static constexpr std::size_t text_limit = 32;

  std::size_t depth = 0;               // of the container being read; 1 inside the frame's object
  bool in_data = false;                // depth 2 is d's object
  boost::json::array* list = nullptr;  // depth 3 is d.channels or d.threads
  std::optional<boost::json::object> channel;  // the element at depth 4
  std::string key, text;
  bool key_too_long = false, text_too_long = false;
  std::string_view member;  // the last key read at the current depth, when it is one of note
  // Made on the storage start() names: an array's assignment would keep the storage it has.
  std::optional<boost::json::array> channels, threads;
  std::size_t kept = 0;

  void start(const boost::json::storage_ptr& storage) {
    *this = GuildChannelsReader{};
    channels.emplace(storage);
    threads.emplace(storage);
  }

  void note_key() {
    const std::string_view name = key_too_long ? std::string_view() : std::string_view(key);
    member = {};
    if (depth == 1 && name == "d") member = "d";
    if (depth == 2 && in_data && (name == "channels" || name == "threads"))
      member = name == "channels" ? "channels" : "threads";
    if (depth == 4 && channel) {
      for (const std::string_view wanted : {"id", "type", "nsfw", "flags", "parent_id"})
        if (name == wanted) member = wanted;
    }
    key.clear();
    key_too_long = false;
  }
  // A scalar for the channel being read, when it is the value of a member of note.
  template <class Value>
  void keep(Value value) {
    if (member.empty()) return;
    if (depth == 4 && channel) (*channel)[member] = value;
    member = {};
  }
  static void add(std::string& to, bool& too_long, string_view part) {
    if (too_long || to.size() + part.size() > text_limit) {
      too_long = true;
      to.clear();
      return;
    }
    to.append(part.data(), part.size());
  }

  bool on_object_begin(error_code&) {
    if (depth == 1 && member == "d") in_data = true;
    if (depth == 3 && list != nullptr && kept < guild_channels_limit)
      channel.emplace(list->storage());
    ++depth;
    member = {};
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth;
    if (depth == 3 && channel) {
      list->push_back(std::move(*channel));
      channel.reset();
      ++kept;
    }
    if (depth == 1) in_data = false;
    member = {};
    return true;
  }
  bool on_array_begin(error_code&) {
    if (depth == 2 && in_data && !member.empty())
      list = member == "channels" ? &*channels : &*threads;
    ++depth;
    member = {};
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth;
    if (depth == 2) list = nullptr;
    member = {};
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    add(key, key_too_long, s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    add(key, key_too_long, s);
    note_key();
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (!member.empty()) add(text, text_too_long, s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (member.empty()) return true;
    add(text, text_too_long, s);
    keep(text_too_long ? std::string_view() : std::string_view(text));
    text.clear();
    text_too_long = false;
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    keep(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    keep(u);
    return true;
  }
  bool on_double(double d, string_view, error_code&) {
    keep(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    keep(b);
    return true;
  }
  bool on_null(error_code&) {
    keep(nullptr);
    return true;
  }
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Result<const util::json::Document*> checked(const util::json::Document& document) {
  using Checked = Result<const util::json::Document*>;
  if (!document.error.empty()) return Checked::failure(document.error);
  if (document.trailing_text) return Checked::failure("text after the JSON value");
  if (!document.root.is_object()) return Checked::failure("not a JSON object");
  return &document;
}

}  // namespace

// Frames up to this size are checked by simdjson first (one and a half to two and a half times as
// fast as the handler above); its storage, some 14 bytes per byte of the largest frame checked, is
// kept between frames.
constexpr std::size_t fast_check_limit = 64u << 10;

// Strict JSON, nested at most this deep: deeper than any event Discord sends, and a bound on the
// parser's own stack.
struct FrameDecoder::Scanner {
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = defaults::gateway_frame_depth_limit;
    return o;
  }
  Scanner() : fast(fast_check_limit) {
    // The depth is kept when the storage later grows to a larger frame; a failure here only
    // leaves every frame to the handler.
    const auto allocated = fast.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY,
                                         defaults::gateway_frame_depth_limit);
    static_cast<void>(allocated);
  }
  boost::json::basic_parser<HeadReader> parser{options()};
  boost::json::basic_parser<GuildChannelsReader> guild_channels{options()};
  // Where a GUILD_CREATE's channels are built, made afresh for each: an ordinary server's fit
  // in the first block, which is kept.
  static constexpr std::size_t guild_block_size = 64u << 10;
  std::unique_ptr<unsigned char[]> guild_block =
      std::make_unique<unsigned char[]>(guild_block_size);
  std::optional<boost::json::monotonic_resource> guild_storage;
  simdjson::dom::parser fast;
  simdjson::dom::object fast_frame;  // the frame `fast` parsed last, while read_fast says so
  bool fast_parsed = false;
};

std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::payload: return {};
    case Compression::zlib_stream: return "zlib-stream";
    case Compression::zstd_stream: return "zstd-stream";
  }
  return {};
}

EventType event_type_of(std::string_view type) {
  static constexpr std::pair<std::string_view, EventType> names[] = {
      {"MESSAGE_CREATE", EventType::message_create},
      {"INTERACTION_CREATE", EventType::interaction_create},
      {"READY", EventType::ready},
      {"RESUMED", EventType::resumed},
      {"CHANNEL_CREATE", EventType::channel_create},
      {"CHANNEL_UPDATE", EventType::channel_update},
      {"CHANNEL_DELETE", EventType::channel_delete},
      {"THREAD_CREATE", EventType::thread_create},
      {"THREAD_UPDATE", EventType::thread_update},
      {"THREAD_DELETE", EventType::thread_delete},
      {"GUILD_CREATE", EventType::guild_create},
  };
  for (const auto& [name, event_type] : names)
    if (name == type) return event_type;
  return EventType::other;
}

bool is_read_event(EventType type) { return type != EventType::other; }

bool is_channel_event(EventType type) {
  switch (type) {
    case EventType::channel_create:
    case EventType::channel_update:
    case EventType::channel_delete:
    case EventType::thread_create:
    case EventType::thread_update:
    case EventType::thread_delete:
    case EventType::guild_create: return true;
    default: return false;
  }
}

Result<util::json::Document> decode_frame(std::string_view data, bool binary) {
  std::string inflated;
  if (binary) {
    auto decoded = util::compression::inflate_whole(data, util::compression::Wrapping::zlib,
                                                    defaults::gateway_message_limit);
    if (!decoded)
      return Result<util::json::Document>::failure("compressed frame: " + decoded.error());
    inflated = std::move(decoded).value();
    data = inflated;
  }
  auto document = util::json::parse(data);
  if (const auto fit = checked(document); !fit)
    return Result<util::json::Document>::failure(fit.error());
  return document;
}

FrameDecoder::FrameDecoder(Compression compression, std::size_t message_limit)
    : compression_(compression),
      message_limit_(message_limit),
      scanner_(std::make_unique<Scanner>()) {}
FrameDecoder::~FrameDecoder() = default;

Decoded FrameDecoder::decode(std::string_view data, bool binary) {
  if (broken_) return Decoded::failure("the compressed stream failed earlier");
  // Text frames are plain JSON whatever the compression.
  if (!binary) return read(data);
  if (compression_ == Compression::payload) {
    auto decoded =
        util::compression::inflate_whole(data, util::compression::Wrapping::zlib, message_limit_);
    if (!decoded) return Decoded::failure("compressed frame: " + decoded.error());
    inflated_ = std::move(decoded).value();
  } else {
    if (!stream_) {
      stream_.emplace(compression_ == Compression::zlib_stream
                          ? util::compression::StreamInflater::Format::zlib
                          : util::compression::StreamInflater::Format::zstd);
    }
    if (auto done = stream_->inflate(data, inflated_, message_limit_); !done) {
      broken_ = true;
      release_buffer();
      return Decoded::failure("compressed stream: " + done.error());
    }
    // A zlib-stream payload may span messages; only the flush marker ends it.
    if (compression_ == Compression::zlib_stream && !data.ends_with(zlib_flush_suffix))
      return std::optional<Frame>();
  }
  auto frame = read(inflated_);
  release_buffer();
  return frame;
}

void FrameDecoder::release_buffer() {
  if (inflated_.capacity() > defaults::large_buffer_bytes)
    std::string().swap(inflated_);
  else
    inflated_.clear();
}

// The top-level op, s and t of a frame simdjson accepted, read as the handler reads them: the
// last of a repeated member counts, op and s only as integers within int64, t only as text of at
// most event_type_limit bytes. False when the frame is no object.
bool FrameDecoder::read_fast(std::string_view text, bool padded, Frame& frame) {
  simdjson::dom::object object;
  scanner_->fast_parsed = false;
  if (scanner_->fast.parse(text.data(), text.size(), !padded).get_object().get(object) !=
      simdjson::SUCCESS)
    return false;
  scanner_->fast_frame = object;
  scanner_->fast_parsed = true;
  type_.clear();
  for (const auto field : object) {
    if (field.key == "op") {
      frame.op =
          field.value.is_int64() ? field.value.get_int64().value_unsafe() : protocol::op_dispatch;
    } else if (field.key == "s") {
      frame.sequence.reset();
      if (field.value.is_int64()) frame.sequence = field.value.get_int64().value_unsafe();
    } else if (field.key == "t") {
      std::string_view type;
      if (field.value.get_string().get(type) == simdjson::SUCCESS &&
          type.size() <= event_type_limit)
        type_.assign(type);
      else
        type_.clear();
    }
  }
  frame.type = type_;
  return true;
}

Decoded FrameDecoder::read(std::string_view text) {
  // simdjson accepts only what the handler accepts (it is, if anything, stricter with numbers
  // out of range), so a refusal, rare in practice, is left to the handler for its verdict.
  Frame fast;
  const bool padded = text.data() == inflated_.data() &&
                      inflated_.capacity() - inflated_.size() >= simdjson::SIMDJSON_PADDING;
  if (text.size() <= fast_check_limit && read_fast(text, padded, fast))
    return with_event(text, fast);

  scanner_->fast_parsed = false;
  auto& parser = scanner_->parser;
  parser.reset();
  parser.handler().start(type_);
  error_code error;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), error);
  if (parser.handler().not_object) return Decoded::failure("not a JSON object");
  if (error) return Decoded::failure("document is not valid JSON: " + error.message());
  const auto rest = text.substr(consumed);
  if (!std::all_of(rest.begin(), rest.end(), is_json_white_space))
    return Decoded::failure("text after the JSON value");

  const HeadReader& head = parser.handler();
  return with_event(text, Frame{head.op, head.sequence, type_, EventType::other, nullptr});
}

// The event type is decoded here once, for both ways of reading the head.
Decoded FrameDecoder::with_event(std::string_view text, Frame frame) {
  frame.event_type = event_type_of(frame.type);
  if (frame.op == protocol::op_dispatch && frame.event_type == EventType::guild_create) {
    // A server's whole state, up to megabytes: no tree of it, only its channels' marks.
    read_guild_channels(text);
    frame.event = &*guild_channels_;
    return std::optional<Frame>(frame);
  }
  if (frame.op != protocol::op_dispatch || is_read_event(frame.event_type)) {
    const auto event = checked(reader_.parse(text));
    if (!event) return Decoded::failure(event.error());
    frame.event = event.value();
  }
  return std::optional<Frame>(frame);
}

namespace {

// A member of a channel as simdjson parsed it, as the handler above keeps it: scalars only, a
// text longer than its limit empty.
std::optional<boost::json::value> kept_member(simdjson::dom::element value,
                                              const boost::json::storage_ptr& storage) {
  using Type = simdjson::dom::element_type;
  switch (value.type()) {
    case Type::STRING: {
      const std::string_view text = value.get_string().value_unsafe();
      return boost::json::value(
          text.size() > GuildChannelsReader::text_limit ? std::string_view() : text, storage);
    }
    case Type::INT64: return boost::json::value(value.get_int64().value_unsafe(), storage);
    case Type::UINT64: return boost::json::value(value.get_uint64().value_unsafe(), storage);
    case Type::DOUBLE: return boost::json::value(value.get_double().value_unsafe(), storage);
    case Type::BOOL: return boost::json::value(value.get_bool().value_unsafe(), storage);
    case Type::NULL_VALUE: return boost::json::value(nullptr, storage);
    default: return std::nullopt;
  }
}

// The same reading of d.channels and d.threads from a frame simdjson parsed.
void read_guild_channels_fast(simdjson::dom::object frame, boost::json::array& channels,
                              boost::json::array& threads) {
  std::size_t kept = 0;
  for (const auto top : frame) {
    simdjson::dom::object data;
    if (top.key != "d" || top.value.get_object().get(data) != simdjson::SUCCESS) continue;
    for (const auto member : data) {
      simdjson::dom::array list;
      if ((member.key != "channels" && member.key != "threads") ||
          member.value.get_array().get(list) != simdjson::SUCCESS)
        continue;
      auto& into = member.key == "channels" ? channels : threads;
      for (const auto element : list) {
        simdjson::dom::object object;
        if (kept == guild_channels_limit) return;
        if (element.get_object().get(object) != simdjson::SUCCESS) continue;
        boost::json::object channel(into.storage());
        for (const auto field : object) {
          if (field.key != "id" && field.key != "type" && field.key != "nsfw" &&
              field.key != "flags" && field.key != "parent_id")
            continue;
          if (auto value = kept_member(field.value, into.storage()))
            channel[field.key] = std::move(*value);
        }
        into.push_back(std::move(channel));
        ++kept;
      }
    }
  }
}

}  // namespace

void FrameDecoder::read_guild_channels(std::string_view text) {
  // The last server's channels go, and with them every block past the first.
  guild_channels_.reset();
  auto& storage_place = scanner_->guild_storage;
  storage_place.emplace(scanner_->guild_block.get(), Scanner::guild_block_size);
  const boost::json::storage_ptr storage(&*storage_place);
  boost::json::array channels(storage), threads(storage);
  if (scanner_->fast_parsed) {
    // simdjson's tree of the frame is there already: only its channels are walked.
    read_guild_channels_fast(scanner_->fast_frame, channels, threads);
  } else {
    auto& parser = scanner_->guild_channels;
    parser.reset();
    parser.handler().start(storage);
    error_code error;  // none: the frame was checked already
    parser.write_some(false, text.data(), text.size(), error);
    channels = std::move(*parser.handler().channels);
    threads = std::move(*parser.handler().threads);
    parser.handler().start(boost::json::storage_ptr());
  }
  boost::json::object data(storage), frame(storage);
  data["channels"] = std::move(channels);
  data["threads"] = std::move(threads);
  frame["d"] = std::move(data);
  guild_channels_.emplace(util::json::Document{boost::json::value(std::move(frame)), {}, false});
}

std::string_view text_at(const util::json::Document& event, util::json::Path path) {
  const auto found = util::json::get_value(event, path);
  if (!found) return {};
  const auto* text = found.value()->if_string();
  return text == nullptr ? std::string_view() : std::string_view(text->data(), text->size());
}

Ready ready_of(const util::json::Document& event) {
  return Ready{std::string(text_at(event, {"d", "session_id"})),
               std::string(text_at(event, {"d", "resume_gateway_url"})),
               std::string(text_at(event, {"d", "user", "id"})),
               std::string(text_at(event, {"d", "application", "id"}))};
}

Message message_of(const util::json::Document& event) {
  return Message{std::string(text_at(event, {"d", "author", "id"})),
                 std::string(text_at(event, {"d", "content"})),
                 std::string(text_at(event, {"d", "channel_id"})),
                 std::chrono::steady_clock::now(),
                 std::string(text_at(event, {"d", "id"})),
                 !text_at(event, {"d", "guild_id"}).empty()};
}

}  // namespace marzipan::discord
