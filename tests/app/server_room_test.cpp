/*
 * Checks by table whether makeServerRoom returns a room or null for a given URL and token.
 */
#include "app/server_room.hpp"

#include <gtest/gtest.h>

#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"

namespace qel::app {
namespace {

TEST(ServerRoom, TheServerURLsSchemePicksTheBackend) {
  platform::room::NetworkRoomLink link;
  struct Case {
    const char* url;
    const char* token;
    bool made;
  };
  // Null is expected for qel-room with an empty token, for loopback with nothing after the slash,
  // and for wss even with a token.
  for (const Case& c :
       {Case{"qel-room://127.0.0.1:4446/dev", "token", true}, Case{"qel-room://127.0.0.1:4446/dev", "", false},
        Case{"loopback://room-service/dev", "token", true}, Case{"loopback://room-service/", "token", false},
        Case{"wss://127.0.0.1:7880", "token", false}}) {
    SCOPED_TRACE(c.url);
    const auto room = makeServerRoom(c.url, c.token, link);
    EXPECT_EQ(room != nullptr, c.made);
  }
}

}  // namespace
}  // namespace qel::app
