#pragma once
// The response cache shared by both image sources: one file per word in `cache_location`, no
// index, no lock. Stores are atomic renames, so a reader sees one whole body or none.
#include <optional>
#include <string>
#include <string_view>

#include "net/https.hpp"
#include "util/lookup.hpp"

namespace marzipan::images {

// Whether `sub` can name one file inside the cache directory.
bool usable_as_file_name(std::string_view sub);

// Whether a fresh entry for `sub` exists; a stale one is removed on the way.
bool fresh_entry_exists(std::string_view sub);

Lookup<std::string> read_cache_entry(std::string_view sub);
// Replaces the entry with `body`; a failure leaves the old entry (or none) and is not reported.
void store_cache_entry(std::string_view sub, std::string_view body);

// The listing body of `sub`: the entry when `cache`, else the response to `request`, stored as
// the entry. Failures print their console line (`reading_error` for an unreadable response) and
// give nothing.
std::optional<std::string> listing_body(std::string_view sub, bool cache,
                                        const net::Request& request,
                                        std::string_view reading_error);

}  // namespace marzipan::images
