// Reference-frame recovery: per-leg admission of encoded frames, the loss
// rules and the spacing of keyframe requests, written as scripts of steps
// with explicit times; and its two locks under concurrent use.
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "transport/sender/fanout_reference_recovery.hpp"

namespace qel::transport {
namespace reference_recovery_test {

// Runs recovery through scripted sequences of frames, losses and deliveries, and checks which legs
// a frame may use and when a keyframe is requested. Each script is a list of steps that carry both
// their input and the expected answer, and run applies them one after another to a single recovery
// object, so a step depends on all those before it. Every leg has an epoch that moves on when its
// reference is lost; a frame admitted under an older epoch is out of date. Two further tests cover
// reset across streams and concurrent use.
constexpr std::uint8_t kStream = 7;
constexpr ColourMediaDestinations kNone{};
constexpr ColourMediaDestinations kDirect = ColourMediaDestinations::direct();
constexpr ColourMediaDestinations kRelay = ColourMediaDestinations::relay();
constexpr ColourMediaDestinations kBoth = kDirect | kRelay;
constexpr std::uint64_t ms(std::uint64_t value) { return value * 1'000'000; }
// A time far enough from 0 that readings going backwards stay positive.
constexpr std::uint64_t at(std::uint64_t milliseconds) { return ms(10'000 + milliseconds); }

// The direct leg's connection comes first, then the relay's. An empty value in a PerLegValues
// means there is none for that leg, as in {0, {}} for a frame admitted on the direct leg only.
const PerLegValues kConnections{1, 5};

struct Reset {};
// The two defaulted fields come last so that most scripts can leave them out: connections stay the
// same and no leg has dropped the frame.
struct Admit {
  std::uint64_t now;
  bool isKeyFrame;
  ColourMediaDestinations legs;
  PerLegValues expectedEpochs;
  bool expectedRequest;
  PerLegValues connections = kConnections;
  ColourMediaDestinations dropped = kNone;
};
struct Lost {
  std::uint64_t now;
  ColourMediaDestinations legs;
  bool urgent;
  bool expectedRequest;
  // Without a value the loss counts whatever the last keyframe was. With one, a loss from before
  // that keyframe's admission is ignored.
  std::optional<std::uint64_t> lostAt = std::nullopt;
};
// Asks again, just before sending, which legs may still take a frame admitted under these epochs.
// A delta frame needs an unchanged epoch on the leg; a keyframe may go even where the epoch has
// moved on.
struct Deliverable {
  bool isKeyFrame;
  PerLegValues epochs;
  ColourMediaDestinations expected;
};
struct Delivered {
  std::uint64_t now;
  ColourMediaDestinations leg;
  std::uint64_t epoch;
  bool expectedRequest;
};
using Step = std::variant<Reset, Admit, Lost, Deliverable, Delivered>;

struct Script {
  std::string name;
  std::vector<Step> steps;
};

void run(FanoutReferenceRecovery& recovery, const Step& step) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Reset>) {
          recovery.reset(kStream);
        } else if constexpr (std::is_same_v<S, Admit>) {
          const auto admission = recovery.admitFrame(s.isKeyFrame, kStream, s.legs, s.connections, s.dropped, s.now);
          EXPECT_EQ(admission.recoveryEpochs, s.expectedEpochs) << "admit at " << s.now;
          EXPECT_EQ(admission.requestKeyframe, s.expectedRequest) << "admit at " << s.now;
        } else if constexpr (std::is_same_v<S, Lost>) {
          EXPECT_EQ(recovery.markReferenceLost(kStream, s.legs, s.urgent, s.now, s.lostAt), s.expectedRequest)
              << "loss at " << s.now;
        } else if constexpr (std::is_same_v<S, Deliverable>) {
          EXPECT_EQ(recovery.deliverableLegs(s.isKeyFrame, kStream, s.epochs).rawValue, s.expected.rawValue);
        } else {
          // The last branch takes the one remaining type, Delivered. A new step type needs its own
          // branch above it.
          EXPECT_EQ(recovery.chains().keyframeDelivered(kStream, s.leg, s.epoch, s.now), s.expectedRequest)
              << "delivery at " << s.now;
        }
      },
      step);
}

const std::vector<Script>& scripts() {
  // The spacing runs through most scripts. While a request is unanswered, the next waits 1 s, and
  // exactly 1 s is enough: asked at 0, refused at 500, asked at 1000. An urgent loss waits only
  // 250 ms, so it is held at 100 and asks at 260. A connection change also breaks its leg: when
  // the relay joins, its epoch goes from 0 to 1, and refusing that delta frame makes it 2, the
  // epoch of the next keyframe. After a reset no connections are remembered, so new ones leave the
  // epoch at 1.
  static const std::vector<Script> table{
      {"AfterResetADeltaFrameIsAdmittedNowhereUntilAKeyframe",
       {Reset{},
        // Reset leaves both chains at epoch 1, awaiting; each refused delta
        // frame moves them on and asks at most once a second.
        Admit{at(0), false, kBoth, {}, true}, Admit{at(500), false, kBoth, {}, false},
        Admit{at(1100), false, kBoth, {}, true}, Admit{at(1200), true, kBoth, {4, 4}, false},
        Admit{at(1300), false, kBoth, {4, 4}, false}, Delivered{at(1400), kDirect, 4, false},
        Delivered{at(1400), kRelay, 4, false}, Deliverable{false, {4, 4}, kBoth},
        Admit{at(1500), false, kBoth, {4, 4}, false}}},
      {"AKeyframeOnOneLegAnswersTheStreamsRequestForBoth",
       {Admit{at(0), true, kDirect, {0, {}}, false}, Lost{at(0), kRelay, false, true},
        Admit{at(5), true, kDirect, {0, {}}, false},
        // 10 ms after the last request, yet nothing is unanswered.
        Lost{at(10), kDirect, false, true}}},
      {"AnUrgentLossWithin250msWaitsInUrgentRetry",
       {Lost{at(0), kDirect, false, true}, Admit{at(50), true, kDirect, {1, {}}, false},
        Lost{at(100), kRelay, true, false}, Lost{at(200), kRelay, false, false},  // still the 250 ms spacing
        Lost{at(300), kRelay, false, true},
        Lost{at(600), kRelay, false, false}}},  // the request cleared urgentRetry: 1 s again
      {"AnUrgentLossAfter250msAsksAtOnce",
       {Lost{at(0), kDirect, false, true}, Admit{at(50), true, kDirect, {1, {}}, false},
        Lost{at(260), kRelay, true, true}}},
      {"BothCleanLegsLostMakeOneRequest",
       {Lost{at(0), kBoth, false, true}, Lost{at(500), kBoth, false, false}, Lost{at(1000), kRelay, false, true}}},
      {"LossTimesAroundTheLastKeyframeAdmission",
       {Admit{at(0), true, kBoth, {0, 0}, false},
        Lost{at(1000), kRelay, false, false, at(0) - ms(1)},  // before: the keyframe repairs it
        Deliverable{false, {0, 0}, kBoth}, Lost{at(1000), kRelay, false, true, at(0)},        // equal: lost
        Deliverable{false, {0, 0}, kDirect}, Lost{at(1100), kDirect, false, false, at(500)},  // after: lost, throttled
        Deliverable{false, {0, 0}, kNone}}},
      {"AQueuedDeltaFrameIsNotSentOnALegThatLostAFrameSince",
       {Admit{at(0), true, kBoth, {0, 0}, false}, Admit{at(10), false, kBoth, {0, 0}, false},
        Lost{at(20), kDirect, false, true}, Deliverable{false, {0, 0}, kRelay}, Deliverable{true, {0, 0}, kBoth}}},
      {"ADroppedDeltaFrameBreaksItsLegWithoutARequest",
       {Admit{at(0), true, kBoth, {0, 0}, false}, Admit{at(10), false, kBoth, {0, {}}, false, kConnections, kRelay},
        Admit{at(20), false, kBoth, {0, {}}, true}}},
      {"TheRelayJoiningOrAReplacedConnectionIsAChange",
       {Admit{at(0), true, kDirect, {0, {}}, false, {1, {}}}, Admit{at(100), false, kBoth, {0, {}}, true, {1, 5}},
        Admit{at(200), true, kBoth, {0, 2}, false, {1, 5}}, Admit{at(300), false, kBoth, {{}, 2}, true, {2, 5}}}},
      {"TheFirstFrameAfterAResetIsNoConnectionChange",
       {Admit{at(0), true, kBoth, {0, 0}, false, {1, 5}}, Reset{}, Admit{at(2000), true, kBoth, {1, 1}, false, {2, 6}},
        Admit{at(2010), false, kBoth, {1, 1}, false, {2, 6}}}},
      {"ADeliveryAfterANewerLossAsksAgain",
       {Admit{at(0), true, kBoth, {0, 0}, false}, Lost{at(100), kDirect, false, true},
        Delivered{at(200), kDirect, 0, false},  // within 250 ms: urgentRetry
        Delivered{at(400), kDirect, 0, true}, Delivered{at(400), kRelay, 0, false}}},
      {"ALastRequestTimeNeverMovesBack",
       {Lost{at(0), kDirect, false, true}, Admit{at(1), true, kDirect, {1, {}}, false},
        Lost{ms(5000), kRelay, false, true},    // an older reading still asks
        Lost{at(500), kRelay, false, false}}},  // spaced from at(0), not from 5 s
  };
  return table;
}

class ReferenceRecoveryScript : public ::testing::TestWithParam<Script> {};

TEST_P(ReferenceRecoveryScript, Runs) {
  // One fresh object per script: nothing carries over between scripts, while everything does
  // between steps.
  FanoutReferenceRecovery recovery;
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    SCOPED_TRACE("step " + std::to_string(index));
    run(recovery, GetParam().steps[index]);
  }
}

// The script names become test names, so they must be unique and hold only letters, digits or
// underscores. The table is a static inside a function, so it is built when first needed here.
INSTANTIATE_TEST_SUITE_P(Cases, ReferenceRecoveryScript, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param.name; });

TEST(ReferenceRecovery, AResetBreaksEveryStreamButKeepsTheRequestSpacing) {
  FanoutReferenceRecovery recovery;
  const EncodedReferenceRecovery::Chain other{3, kRelay.rawValue};
  recovery.admitFrame(true, 3, kRelay, kConnections, kNone, at(0));
  EXPECT_TRUE(recovery.markReferenceLost(kStream, kDirect, false, at(0)));
  recovery.reset(kStream);
  // Stream 3 had a working relay chain at epoch 0. Resetting another stream still moves it to
  // epoch 1 and leaves it waiting for a keyframe.
  EXPECT_TRUE(recovery.chains().isAwaiting(other));
  EXPECT_EQ(recovery.chains().epoch(other), 1u);
  EXPECT_FALSE(recovery.chains().hasUnansweredRequest(kStream));
  // The request is forgotten as unanswered, but its time is kept.
  EXPECT_EQ(recovery.chains().lastRequestNs(kStream), at(0));
  EXPECT_EQ(recovery.seenConnections(), std::nullopt);
  // Delta frames after the reset are refused and still spaced from at(0).
  EXPECT_FALSE(recovery.admitFrame(false, kStream, kBoth, kConnections, kNone, at(500)).requestKeyframe);
}

// The fan-out lock and the chains' lock share one rank: in a debug build a
// thread that took one while holding the other would abort here.
TEST(ReferenceRecovery, ConcurrentUseNeverNestsItsLocks) {
  FanoutReferenceRecovery recovery;
  // The two threads use the same times and different direct connections, so their frames keep
  // looking like connection changes to each other. No answers are compared, because they depend on
  // how the threads interleave.
  auto work = [&recovery](std::uint64_t base, std::uint64_t connection) {
    for (std::uint64_t i = 0; i < 2000; ++i) {
      const auto now = base + i * ms(1);
      const auto admission =
          recovery.admitFrame(i % 30 == 0, kStream, kBoth, {connection, 5}, i % 7 == 0 ? kRelay : kNone, now);
      recovery.deliverableLegs(false, kStream, admission.recoveryEpochs);
      if (i % 11 == 0) recovery.markReferenceLost(kStream, kDirect, i % 2 == 0, now, now - ms(3));
      // The relay has an epoch only if the frame was admitted there, so the check must come before
      // the dereference.
      if (admission.recoveryEpochs.relay)
        recovery.chains().keyframeDelivered(kStream, kRelay, *admission.recoveryEpochs.relay, now);
      if (i % 500 == 0) recovery.reset(kStream);
    }
  };
  std::thread other(work, at(0), 1);
  work(at(0), 2);
  // Both threads must be finished before the result is read and the object destroyed.
  other.join();
  // This holds for any interleaving: each thread resets for the last time at i = 1500 and admits
  // 499 more frames after that.
  EXPECT_TRUE(recovery.seenConnections().has_value());
}

}  // namespace reference_recovery_test
}  // namespace qel::transport
