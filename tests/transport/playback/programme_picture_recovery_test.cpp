/*
 * Checks the watchdog that notices a programme picture that has stopped moving and answers with a
 * keyframe request or a reconnect. It is fed the rendered count, the relay traffic counters and
 * the time, and compares them with earlier samples. How much traffic arrives decides how soon it
 * reconnects and which reason it gives. The Feed helper plays a frozen picture second by second.
 */
#include "transport/playback/programme_picture_recovery.hpp"

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using Action = ProgrammePictureRecovery::Action;
using Reconnect = ProgrammePictureRecovery::Reconnect;
using RequestKeyframe = ProgrammePictureRecovery::RequestKeyframe;

const Action kStall = Reconnect{ProgrammeReconnectReason::pictureStall};
const Action kSilent = Reconnect{ProgrammeReconnectReason::relaySilent};
const Action kKeyframe = RequestKeyframe{};

// Samples once a second from `from` on a frozen picture, until `until` or a
// reconnect; the packet count grows every `packetEvery` seconds (never at 0).
struct Feed {
  // The watchdog and its counters live as long as the Feed, so a second run continues from the
  // state the first one left.
  ProgrammePictureRecovery watchdog;
  ProgrammeRelayTraffic traffic{1, 100, 10};
  std::uint64_t rendered = 5;

  // Actions with the time they came, up to `until`.
  std::vector<std::pair<double, Action>> run(double from, double until, int packetEvery) {
    std::vector<std::pair<double, Action>> actions;
    for (double t = from; t <= until; t += 1) {
      if (packetEvery > 0 && static_cast<long>(t) % packetEvery == 0) traffic.packets += 3;
      // The picture count never changes inside the loop, so every sample looks frozen.
      if (auto action = watchdog.check(rendered, rendered, traffic, t)) {
        actions.emplace_back(t, *action);
        if (std::holds_alternative<Reconnect>(*action)) break;
      }
    }
    return actions;
  }
};

TEST(ProgrammePictureRecovery, FirstSamplesAndNewConnectionsAreNeverStalls) {
  ProgrammePictureRecovery watchdog;
  EXPECT_EQ(watchdog.check(0, 0, {1, 0, 0}, 100), std::nullopt);
  EXPECT_EQ(watchdog.check(0, 0, {2, 0, 0}, 200), std::nullopt);  // new generation
  // The wait starts at the first sample of generation 2, at 200, so the keyframe is asked for two
  // seconds later and not at once.
  EXPECT_EQ(watchdog.check(0, 0, {2, 0, 0}, 202), kKeyframe);
}

TEST(ProgrammePictureRecovery, TrafficWithoutPictureAsksForAKeyframeThenReconnects) {
  Feed feed;
  const auto actions = feed.run(0, 8, 1);
  ASSERT_EQ(actions.size(), 2u);
  // The keyframe request is made once, at 2 s; with packets still arriving each second, the
  // reconnect follows at 8 s.
  EXPECT_EQ(actions[0], (std::pair<double, Action>{2, kKeyframe}));
  EXPECT_EQ(actions[1], (std::pair<double, Action>{8, kStall}));
}

TEST(ProgrammePictureRecovery, ASilentRelayIsReconnectedAheadOfTheSparseLimit) {
  Feed feed;
  // The loop includes its end time, so the sample at 35 s is taken. The sparse limit is also 35 s,
  // so the reason shows which rule is tried first.
  const auto actions = feed.run(0, 35, 0);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].second, kKeyframe);
  EXPECT_EQ(actions[1], (std::pair<double, Action>{35, kSilent}));
}

TEST(ProgrammePictureRecovery, SparseStallsWaitLongerEachTimeUntilThePictureMoves) {
  Feed feed;
  std::vector<double> stalls;
  double t = 0;
  for (int stall = 0; stall < 4; ++stall) {
    // A packet every 10 s is too little for the 8 s rule but enough not to count as silence. Each
    // pass starts one second after the last reconnect, and the wait doubles from 35 to 70 to 140
    // and then stays there.
    for (const auto& [when, action] : feed.run(t, t + 200, 10)) {
      if (action == kStall) {
        stalls.push_back(when - t);
        t = when + 1;
        break;
      }
    }
  }
  EXPECT_EQ(stalls, (std::vector<double>{35, 70, 140, 140}));

  // A picture that moves once brings the limit back.
  feed.watchdog.check(++feed.rendered, feed.rendered, feed.traffic, t);
  feed.watchdog.check(++feed.rendered, feed.rendered, feed.traffic, t + 1);
  EXPECT_EQ(feed.watchdog.sparseStallWait, 35);
}

}  // namespace
}  // namespace qel::transport
