// The road scripts/play runs, with the room in a process of its own: the
// room service (qel_room), the service granting its tokens there, the
// relay, the publisher in the room as the streamer, and qel_play. The relay
// starts each player's video between two keyframes (its mid-gop-start
// fault), as a viewer arriving at any moment finds it: a player whose first
// picture happened to be a keyframe would never ask for one. The player's
// clean-start keyframe request crosses the room to the publisher, which
// answers it with a keyframe; a second player sees the first; the player's
// codec announcement reaches the publisher's negotiation.
#include <gtest/gtest.h>

#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM) && defined(QEL_ROOM_PROGRAM)

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_e2e/play_room_road.hpp"
#include "support/child_process.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The text after `prefix` up to the end of its line; empty when absent.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return text.substr(from, text.find('\n', from) - from);
}

std::unique_ptr<qel::test::ChildProcess> play(PlayRoomRoad& road, const std::string& name) {
  return road.start(name, {QEL_PLAY_PROGRAM, "--service", road.serviceURL(), "--room-key", "dev", "--stream-code",
                           "1234", "--no-audio"});
}

TEST(PlayRoomEndToEnd, ThePlayersRequestsAndCodecAnnouncementReachThePublisherAndASecondPlayerSeesTheFirst) {
  PlayRoomRoad road({"--fault", "mid-gop-start"});
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string streamer = lineAfter(road.publisher().out(), "room: joined ");
  EXPECT_TRUE(streamer.contains(" as streamer-")) << streamer;

  const auto first = play(road, "play-first");
  ASSERT_TRUE(qel::test::eventually([&] { return first->out().contains("playing: yes"); }, 180s))
      << first->out() << first->err();
  const std::string firstIdentity = lineAfter(first->out(), "room: joined as ");
  ASSERT_TRUE(firstIdentity.starts_with("player-")) << first->out();
  EXPECT_TRUE(qel::test::eventually([&] { return first->out().contains("participants: streamer-"); }, 60s))
      << first->out();

  // The request, then a keyframe after it, in the publisher's log.
  const std::string request = "room: keyframe request from " + firstIdentity;
  ASSERT_TRUE(qel::test::eventually([&] { return road.publisher().out().contains(request); }, 60s))
      << road.publisher().out() << road.publisher().err();
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const std::string log = road.publisher().out();
        return log.find("keyframe sent at frame", log.find(request)) != std::string::npos;
      },
      60s))
      << road.publisher().out();
  // Its codec announcement reaches the publisher's negotiation, which tells
  // (at info) what the viewer decodes and keeps the format it plays.
  ASSERT_TRUE(qel::test::eventually([&] { return road.publisher().err().contains("Viewer caps: "); }, 60s))
      << road.publisher().err();
  const std::string caps = lineAfter(road.publisher().err(), "Viewer caps: ");
  EXPECT_TRUE(caps.contains(" -> keep h264 4:2:0 8-bit, cap=")) << caps;
  // Its description requests are answered: the stream's description reaches
  // it, which its statistics line names.
  EXPECT_TRUE(
      qel::test::eventually([&] { return first->out().contains("video=320x180@30fps H.264/AVC audio=Opus/2ch"); }, 60s))
      << first->out();

  const auto second = play(road, "play-second");
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const std::string out = second->out();
        for (auto at = out.find("participants: "); at != std::string::npos; at = out.find("participants: ", at + 1)) {
          if (out.substr(at, out.find('\n', at) - at).contains(firstIdentity)) return true;
        }
        return false;
      },
      180s))
      << second->out() << second->err();

  for (const auto& play : {first.get(), second.get()}) {
    play->signal(SIGTERM);
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
  }
}

}  // namespace
}  // namespace qel::app

#endif
