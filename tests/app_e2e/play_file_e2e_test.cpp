// A file on the road scripts/play runs: qel_publish sends a small H.264 +
// AAC file over and over (--source file:PATH --repeat) into the room and
// the relay, and qel_play on the same stream presents its pictures and ends
// cleanly after its seconds.
#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM) && defined(QEL_ROOM_PROGRAM)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_e2e/play_room_road.hpp"
#include "capture/ffmpeg_file_folder.hpp"
#include "support/child_process.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The most pictures a statistics line of the player counts as presented.
std::uint64_t mostPresented(const std::string& out) {
  constexpr std::string_view kField = " presented=";
  std::uint64_t most = 0;
  for (auto at = out.find(kField); at != std::string::npos; at = out.find(kField, at + 1)) {
    const auto from = at + kField.size();
    const auto digits = out.find_first_not_of("0123456789", from);
    if (digits == from) continue;
    most = std::max<std::uint64_t>(most, std::stoull(out.substr(from, digits - from)));
  }
  return most;
}

TEST(PlayFileEndToEnd, APlayerPresentsTheFileThePublisherSendsOverAndOver) {
  const capture::file_fixture::FfmpegFileFolder files;
  const auto file = files.make("take.mp4",
                               "-f lavfi -i testsrc2=size=320x180:rate=30:duration=2 -f lavfi "
                               "-i sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -g 15 -bf 0 "
                               "-c:a aac -shortest");
  PlayRoomRoad road({}, {"--source", "file:" + file.string(), "--repeat"});
  ASSERT_TRUE(road.ready()) << road.publisher().out() << road.publisher().err();

  const auto play = road.start("play", {QEL_PLAY_PROGRAM, "--service", road.serviceURL(), "--room-key", "dev",
                                        "--stream-code", "1234", "--seconds", "12"});
  const auto status = play->wait(180s);
  ASSERT_TRUE(status.has_value()) << play->out() << play->err();
  EXPECT_EQ(*status, 0) << play->out() << play->err();
  EXPECT_TRUE(play->out().contains("stats: playing=yes")) << play->out();
  EXPECT_GT(mostPresented(play->out()), 0U) << play->out();
}

}  // namespace
}  // namespace qel::app

#endif
