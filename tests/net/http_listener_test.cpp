// The listeners' share of the process's descriptors.
#include "net/http_listener.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace marzipan::net {
namespace {

TEST(ConnectionCaps, FitTheDescriptorsLeftAfterWhatTheProcessKeeps) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::size_t> wanted, caps;
  };
  for (const auto& [limit, wanted, caps] : std::vector<Case>{
           {65536, {1024, 64}, {1024, 64}},
           {1024 + 64 + defaults::descriptors_kept, {1024, 64}, {1024, 64}},
           // Cut in proportion to what is left.
           {512, {1024, 64}, {240, 15}},
           {1024, {1024}, {768}},
           // Nothing left: each keeps the floor, and running out closes connections as the cap does.
           {100, {1024, 64}, {defaults::listener_connections_floor,
                              defaults::listener_connections_floor}},
           {100, {4}, {4}},
       })
    EXPECT_EQ(connection_caps(limit, wanted), caps) << limit;
}

}  // namespace
}  // namespace marzipan::net
