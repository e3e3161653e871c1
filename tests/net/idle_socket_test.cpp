// A kept-alive socket is reusable only while nothing waits on it and its peer keeps it open.
#include "net/idle_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marzipan::net {
namespace {

TEST(IdleSocket, GoesStaleWhenItsPeerSpeaksOrCloses) {
  for (const auto& [name, peer_writes, peer_closes, stale] :
       {std::tuple{"quiet", false, false, false},
        std::tuple{"an unasked answer", true, false, true},
        std::tuple{"closed by the peer", false, true, true}}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    if (peer_writes) ASSERT_EQ(::write(ends[1], "x", 1), 1);
    if (peer_closes) ::close(ends[1]);
    EXPECT_EQ(idle_socket_gone_stale(ends[0]), stale) << name;
    ::close(ends[0]);
    if (!peer_closes) ::close(ends[1]);
  }
  EXPECT_TRUE(idle_socket_gone_stale(-1));  // no socket at all
}

}  // namespace
}  // namespace marzipan::net
