// A colour session between the real programs, its route switching: the
// road of scripts/play --colour in a namespace of the test's own (room
// service, service, relay, publisher; see support/netns/colour_play_road.hpp)
// and qel_play joining it. The player takes the publisher's direct path
// within its P2P window; the direct path is then cut with one nftables rule
// while pictures play, and later given back.
//
// What the player must show, read from its statistics line (one a second,
// its route the label of the mode its colour receiver announced last), its
// connection state lines and its playback summary:
// - the route "P2P" before any "QUIC RELAY", and pictures on it;
// - after the cut, "QUIC RELAY" within the stall rule's 3 s (a keyframe
//   request a second after the last decoded direct picture, the switch two
//   seconds later) plus the label's second, and never sooner than the
//   rule's first second; pictures again once the publisher has moved its
//   programme to the relay, at the latest when its direct connection's
//   30 s idle timeout has run out, and from then on every second;
// - no change of the connection state and no new reconnect reason: the
//   switch to a connected warm relay is announced as the relay mode;
// - after the direct path is back: still the relay, for longer than the P2P
//   window (the relay route is final for the session);
// - stopped, the player and every program of the road end with status 0.
//
// Real time: every bound is a lower one plus room for a loaded machine.
#include <gtest/gtest.h>

#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM) && defined(QEL_ROOM_PROGRAM)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/netns/colour_play_road.hpp"
#include "support/netns/play_statistics_lines.hpp"

namespace qel::test_support {
namespace colour_play_switch_netns_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStallRule = 3s;
constexpr auto kStatisticsPeriod = 1s;
constexpr auto kStallRuleFirstStep = 1s;
constexpr auto kP2PWindow = 5s;
constexpr auto kDirectIdleTimeout = 30s;
// Room for a loaded machine past each bound.
constexpr auto kSlack = 3s;
// How long a wait may take before the case fails: a bound, not a timing.
constexpr auto kBound = 120s;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

class ColourPlaySwitchNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = ColourPlayRoad::unavailable()) GTEST_SKIP() << *reason;
  }
};

TEST_F(ColourPlaySwitchNetnsTest, TheDirectPathPlaysTheRelayTakesOverWhenItIsCutAndKeepsTheSessionWhenItIsBack) {
  ColourPlayRoad road({QEL_ROOM_PROGRAM, QEL_SERVICE_PROGRAM, QEL_RELAY_PROGRAM, QEL_PUBLISH_PROGRAM,
                       QEL_PLAY_PROGRAM});
  ASSERT_TRUE(road.ready()) << road.why();
  const auto play = road.play("play", 600);
  PlayStatisticsWatch watch(*play);
  const auto& lines = watch.statistics();
  const auto why = [&] { return play->out() + road.publisher().out(); };
  const auto waitFor = [&](auto done, Clock::duration limit = kBound) {
    return qel::test::eventually(
        [&] {
          watch.update();
          return done();
        },
        limit);
  };

  // Direct within the P2P window: a route that went to the relay first
  // would have stayed there.
  const auto pictureOn = [](const PlayStatisticsLine& line, const char* route) {
    return line.route == route && line.playing && line.fps > 0;
  };
  const auto playingDirect = [&] {
    return lines.size() >= 3 && std::all_of(lines.end() - 3, lines.end(),
                                            [&](const auto& line) { return pictureOn(line, "P2P"); });
  };
  ASSERT_TRUE(waitFor(playingDirect)) << why();
  for (const auto& line : lines) EXPECT_NE(line.route, "QUIC RELAY") << line.text;
  ASSERT_TRUE(waitFor([&] { return watch.reconnectReasons().has_value(); })) << play->err();
  const auto reasonsBefore = *watch.reconnectReasons();
  const auto summariesBefore = watch.summaries();
  const auto statesBefore = watch.states();

  // The cut.
  const std::size_t beforeCut = lines.size();
  const auto cutAt = Clock::now();
  ASSERT_TRUE(road.cutDirectPath());
  const auto relayLine = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t index = from; index < lines.size(); ++index) {
      if (lines[index].route == "QUIC RELAY") return index;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return relayLine(beforeCut).has_value(); })) << why();
  const std::size_t switched = *relayLine(beforeCut);
  const auto switchTime = lines[switched].seen - cutAt;
  EXPECT_LE(switchTime, kStallRule + kStatisticsPeriod + kSlack) << seconds(switchTime) << " s";
  EXPECT_GE(switchTime, kStallRuleFirstStep) << seconds(switchTime) << " s";
  for (std::size_t index = beforeCut; index < switched; ++index) EXPECT_EQ(lines[index].route, "P2P") << lines[index].text;

  const auto picturesAgain = [&]() -> std::optional<std::size_t> {
    for (std::size_t index = switched; index < lines.size(); ++index) {
      if (pictureOn(lines[index], "QUIC RELAY")) return index;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(waitFor([&] { return picturesAgain().has_value(); })) << why();
  const std::size_t resumed = *picturesAgain();
  const auto gap = lines[resumed].seen - cutAt;
  EXPECT_LE(gap, kDirectIdleTimeout + kSlack) << seconds(gap) << " s";
  ASSERT_TRUE(waitFor([&] { return lines.size() >= resumed + 4; })) << why();

  // The direct path back: the session stays on the relay.
  const auto restoredAt = Clock::now();
  ASSERT_TRUE(road.restoreDirectPath());
  ASSERT_TRUE(waitFor([&] { return !lines.empty() && lines.back().seen - restoredAt > kP2PWindow + kSlack; }))
      << why();
  ASSERT_TRUE(waitFor([&] { return watch.summaries() > summariesBefore; }, 30s)) << play->err();

  for (std::size_t index = resumed; index < lines.size(); ++index) {
    EXPECT_TRUE(pictureOn(lines[index], "QUIC RELAY")) << lines[index].text;
    if (index > resumed) EXPECT_NE(lines[index].timecode, lines[index - 1].timecode) << lines[index].text;
  }
  EXPECT_EQ(watch.states(), statesBefore);
  EXPECT_EQ(watch.reconnectReasons(), reasonsBefore) << play->err();
  std::printf("[ colour road ] route switch to the relay %.2f s, pictures again after %.2f s\n", seconds(switchTime),
              seconds(gap));

  play->signal(SIGTERM);
  const auto status = play->wait(60s);
  ASSERT_TRUE(status) << play->out();
  EXPECT_EQ(*status, 0) << play->out() << play->err();
  EXPECT_EQ(road.stop(), "");
}

}  // namespace colour_play_switch_netns_test
}  // namespace qel::test_support

#endif
