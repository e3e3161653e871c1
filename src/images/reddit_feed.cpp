#include "images/reddit_feed.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "images/defaults.hpp"
#include "util/text.hpp"

namespace marzipan::images {
namespace {

constexpr auto npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Where the next "<a" opening tag starts at or after `from`, or npos.
std::size_t anchor_start(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find('<', from); at != npos; at = html.find('<', at + 1)) {
    if (at + 2 < html.size() && (html[at + 1] == 'a' || html[at + 1] == 'A') &&
        is_space(html[at + 2]))
      return at;
  }
  return npos;
}

std::size_t anchor_end(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find("</", from); at != npos; at = html.find("</", at + 2)) {
    if (at + 2 < html.size() && (html[at + 2] == 'a' || html[at + 2] == 'A')) return at;
  }
  return npos;
}

// The value of attribute `name` in an opening tag, quoted or not, as written.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !is_space(tag[at - 1])) continue;
    std::string_view rest = tag.substr(at + name.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const std::size_t close = rest.find(rest.front(), 1);
      if (close == npos) return std::nullopt;
      return rest.substr(1, close - 1);
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end]) && rest[end] != '>') ++end;
    return rest.substr(0, end);
  }
  return std::nullopt;
}

// The character references HTML writers put into an href; any other stays as
// written.
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'},
      {"&gt;", '>'},  {"&#39;", '\''}, {"&#x27;", '\''}, {"&#38;", '&'}};
  std::string decoded;
  decoded.reserve(text.size());
  while (!text.empty()) {
    const auto known = std::find_if(std::begin(named), std::end(named), [&](const auto& entry) {
      return text.starts_with(entry.first);
    });
    if (text.front() == '&' && known != std::end(named)) {
      decoded += known->second;
      text.remove_prefix(known->first.size());
    } else {
      decoded += text.front();
      text.remove_prefix(1);
    }
  }
  return decoded;
}

// A link worth a post: http(s) with a host, printable ASCII only (so it goes
// into JSON and a reply as it is).
bool usable_feed_link(std::string_view link) {
  return !link_host(link).empty() && util::text::visible_ascii(link);
}

std::string own_link(const pugi::xml_node& entry) {
  for (auto link = entry.child("link"); link; link = link.next_sibling("link")) {
    const std::string_view rel = link.attribute("rel").value();
    if (rel.empty() || rel == "alternate") return link.attribute("href").value();
  }
  return {};
}

std::string entry_link(const pugi::xml_node& entry) {
  // The content is HTML as escaped text, which the XML parser has already
  // unescaped.
  if (auto anchor = link_anchor(entry.child("content").text().get()))
    if (usable_feed_link(*anchor)) return std::move(*anchor);
  return own_link(entry);
}

}  // namespace

std::string_view link_host(std::string_view link) {
  std::string_view rest;
  if (link.starts_with("https://"))
    rest = link.substr(8);
  else if (link.starts_with("http://"))
    rest = link.substr(7);
  else
    return {};
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto user = rest.rfind('@'); user != npos) rest.remove_prefix(user + 1);
  // A bracketed IPv6 address keeps its colons; the port goes either way.
  rest =
      rest.starts_with('[') ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.rfind(':'));
  return rest;
}

std::optional<std::string> link_anchor(std::string_view html) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = anchor_start(html, from);
    if (open == npos) return std::nullopt;
    const std::size_t tag_end = html.find('>', open);
    if (tag_end == npos) return std::nullopt;
    const std::size_t close = anchor_end(html, tag_end);
    if (close == npos) return std::nullopt;
    if (trimmed(html.substr(tag_end + 1, close - tag_end - 1)) == "[link]") {
      if (auto href = attribute(html.substr(open, tag_end - open), "href"))
        return decode_references(*href);
    }
    from = close + 2;
  }
}

// `text` escaped as Reddit escapes the texts of its logged-out listing: & < and >.
std::string legacy_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

std::optional<std::string> listing_from_feed(std::string_view feed) {
  if (feed.size() > defaults::reddit_feed_body_limit) return std::nullopt;
  // No DOCTYPE is read and no entity beyond XML's own is known, so nothing
  // expands.
  pugi::xml_document document;
  if (!document.load_buffer(feed.data(), feed.size(), pugi::parse_default, pugi::encoding_utf8))
    return std::nullopt;
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "feed") return std::nullopt;
  boost::json::array children;
  for (auto entry = root.child("entry");
       entry && children.size() < defaults::reddit_feed_entry_limit;
       entry = entry.next_sibling("entry")) {
    const std::string link = entry_link(entry);
    if (!usable_feed_link(link)) continue;
    boost::json::object post;
    post["url"] = legacy_escaped(link);
    post["domain"] = link_host(link);
    children.push_back(boost::json::object{{"kind", "t3"}, {"data", std::move(post)}});
  }
  boost::json::object data;
  data["dist"] = children.size();
  data["children"] = std::move(children);
  return boost::json::serialize(
      boost::json::object{{"kind", "Listing"}, {"data", std::move(data)}});
}

}  // namespace marzipan::images
