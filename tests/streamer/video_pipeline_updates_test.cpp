// How a running video pipeline follows encoder updates: reconfiguration
// with a fallback on trial, late bitrates, confirmations, errors and stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/video_pipeline.hpp"
#include "video_pipeline_fakes.hpp"

namespace qel::services {
namespace video_pipeline_tests {

using test_video_pipeline::configAt;
using test_video_pipeline::eventually;
using test_video_pipeline::Gate;
using test_video_pipeline::ScriptedEncoder;
using test_video_pipeline::ScriptedEncoders;
using test_video_pipeline::ScriptedVideoSource;

// Records what a pipeline with scripted encoders sends and reports. The frame callback adds one
// entry to senders and one to keyframes under the same lock, so an index into one fits the other.
// Tests that read these vectors directly have to take the mutex too.
struct UpdatesRig {
  explicit UpdatesRig(double frameRate = 100) {
    pipeline = VideoPipeline::create(configAt(frameRate), diagnostics, updates, {{}, encoders.factory(), nullptr});
    pipeline->setOnVideoFrame([this](const core::EncodedFrameData& frame) {
      const std::lock_guard lock(mutex);
      senders.push_back(frame.data.empty() ? 0 : frame.data.front());
      keyframes.push_back(frame.isKeyframe);
    });
    pipeline->setOnError([this](const VideoPipelineError& error) {
      const std::lock_guard lock(mutex);
      errors.push_back(describe(error));
    });
    source = std::make_shared<ScriptedVideoSource>(frameRate);
  }
  // The callbacks use the mutex and the vectors, which are declared after pipeline and so
  // destroyed before it. Stopping and waiting for the retired runs here, while all members still
  // exist, keeps a late callback from touching destroyed ones.
  ~UpdatesRig() {
    pipeline->stop();
    EXPECT_TRUE(pipeline->waitForRetiredRuns(10));
  }

  void start() { ASSERT_TRUE(pipeline->start(source)); }
  // Frames sent from now on, by encoder number, waiting for `count`.
  std::vector<int> nextSenders(std::size_t count) {
    // Frames recorded before the call are left out by remembering the length first. With 7
    // recorded and a count of 5, the wait ends at 12 or more and everything from index 7 on is
    // returned. The wait's result is not checked, so after a timeout the list is shorter, possibly
    // empty.
    std::size_t from = 0;
    {
      const std::lock_guard lock(mutex);
      from = senders.size();
    }
    eventually([&] {
      const std::lock_guard lock(mutex);
      return senders.size() >= from + count;
    });
    const std::lock_guard lock(mutex);
    return {senders.begin() + static_cast<std::ptrdiff_t>(from), senders.end()};
  }
  std::vector<std::string> errorTexts() {
    const std::lock_guard lock(mutex);
    return errors;
  }

  std::shared_ptr<core::SessionDiagnostics> diagnostics = std::make_shared<core::SessionDiagnostics>();
  std::shared_ptr<core::EncoderUpdateChannel> updates = std::make_shared<core::EncoderUpdateChannel>();
  ScriptedEncoders encoders;
  std::shared_ptr<VideoPipeline> pipeline;
  std::shared_ptr<ScriptedVideoSource> source;
  std::mutex mutex;
  std::vector<int> senders;
  std::vector<bool> keyframes;
  std::vector<std::string> errors;
};

// An empty list fails here, because all_of alone is true for it and a pipeline that sent nothing
// would pass.
bool allFrom(const std::vector<int>& senders, int encoder) {
  return !senders.empty() && std::ranges::all_of(senders, [&](int s) { return s == encoder; });
}

// Encoder 1 runs, 2 is held in its start by the gate, and 3 belongs to the configuration that
// arrives meanwhile. When the gate opens, 2 is already outdated, so it is invalidated without
// sending a frame and 3 takes over.
TEST(VideoPipelineUpdates, ANewerConfigurationDiscardsTheEncoderBeingBuilt) {
  UpdatesRig rig;
  auto building = std::make_shared<Gate>();
  rig.encoders.prepare = [&](ScriptedEncoder& e) {
    if (e.id == 2) e.startGate = building;
  };
  rig.start();
  rig.updates->send(core::EncoderUpdate::configure(configAt(100, 2'000'000)));
  ASSERT_TRUE(eventually([&] { return building->waiting() == 1; }));
  rig.updates->send(core::EncoderUpdate::configure(configAt(100, 3'000'000)));
  // Capture waits while an encoder is being built, but still takes updates,
  // in order: the keyframe request shows the configuration was taken.
  const auto requests = rig.encoders.at(1)->keyframeRequests.load();
  rig.updates->send(core::EncoderUpdate::forceKeyframe());
  ASSERT_TRUE(eventually([&] { return rig.encoders.at(1)->keyframeRequests.load() == requests + 1; }));
  building->open();

  EXPECT_TRUE(allFrom(rig.nextSenders(5), 3));
  EXPECT_EQ(rig.encoders.count(), 3u);
  EXPECT_EQ(rig.encoders.configAt(3).bitrate, 3'000'000);
  EXPECT_EQ(rig.encoders.at(2)->invalidations.load(), 1);
  EXPECT_EQ(rig.encoders.at(3)->invalidations.load(), 0);
  EXPECT_GE(rig.encoders.at(3)->keyframeRequests.load(), 1);
  EXPECT_TRUE(eventually([&] { return rig.encoders.at(1)->invalidations.load() == 1; }));  // had no output confirmed
}

TEST(VideoPipelineUpdates, ABitrateThatArrivesDuringARebuildIsReplayedOnTheNewEncoderOnce) {
  UpdatesRig rig;
  auto building = std::make_shared<Gate>();
  rig.encoders.prepare = [&](ScriptedEncoder& e) {
    if (e.id == 2) e.startGate = building;
  };
  rig.start();
  rig.updates->send(core::EncoderUpdate::configure(configAt(100, 2'000'000)));
  ASSERT_TRUE(eventually([&] { return building->waiting() == 1; }));
  rig.updates->send(core::EncoderUpdate::bitrate(2'500'000));
  ASSERT_TRUE(eventually([&] { return !rig.encoders.at(1)->bitrateUpdates().empty(); }));
  building->open();
  EXPECT_TRUE(allFrom(rig.nextSenders(5), 2));
  using Updates = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;
  // Encoder 2 was built for 2'000'000, so without this one update it would keep that rate.
  // Comparing the whole list also catches a second replay.
  EXPECT_EQ(rig.encoders.at(2)->bitrateUpdates(), (Updates{{2'500'000, std::nullopt}}));
  // The committed configuration carries it too: the encoder confirms it.
  std::optional<core::VideoEncoderConfig> confirmed;
  // The value is read right after confirm() without a wait, so confirm() has to run this callback
  // before it returns.
  rig.pipeline->setOnConfigurationApplied(
      [&](const core::VideoEncoderConfig& config, const codecs::EncoderOutputObservation&) { confirmed = config; });
  rig.encoders.at(2)->confirm();
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->bitrate, 2'500'000);
  EXPECT_EQ(rig.pipeline->encoderConfig().bitrate, 2'500'000);
  EXPECT_EQ(rig.pipeline->observedConfiguration(), confirmed);
}

// A bitrate update while a configuration is pending changes that
// configuration: its bitrate always (even to 0), its cap only when it
// averages with a gain.
TEST(VideoPipelineUpdates, ABitrateUpdateChangesThePendingConfiguration) {
  struct Case {
    std::optional<double> gain;
    std::int64_t bitrate;
    std::optional<std::int64_t> expectedCap;
  };
  // All cases send a cap of 7'000'000. With a gain of 1.5, encoder 3 gets 3'000'000 and that cap;
  // without a gain it gets 3'000'000 and no cap. A bitrate of 0 is taken literally, not as a sign
  // to keep the configured 2'000'000.
  for (const Case c :
       {Case{1.5, 3'000'000, 7'000'000}, Case{std::nullopt, 3'000'000, std::nullopt}, Case{1.5, 0, 7'000'000}}) {
    SCOPED_TRACE(c.bitrate);
    UpdatesRig rig;
    auto building = std::make_shared<Gate>();
    rig.encoders.prepare = [&](ScriptedEncoder& e) {
      if (e.id == 2) e.startGate = building;
    };
    rig.start();
    rig.updates->send(core::EncoderUpdate::configure(configAt(100, 2'000'000)));
    ASSERT_TRUE(eventually([&] { return building->waiting() == 1; }));
    auto pending = configAt(100, 2'000'000);
    pending.averageBitrateGain = c.gain;
    rig.updates->send(core::EncoderUpdate::configure(pending));
    rig.updates->send(core::EncoderUpdate::bitrate(c.bitrate, 7'000'000));
    // Updates are taken in order, so once encoder 1 has the bitrate, the configuration sent before
    // it has been taken too. Only then may the gate open.
    ASSERT_TRUE(eventually([&] { return rig.encoders.at(1)->bitrateUpdates().size() == 1; }));
    building->open();
    ASSERT_TRUE(rig.encoders.at(3));
    EXPECT_EQ(rig.encoders.configAt(3).bitrate, c.bitrate);
    EXPECT_EQ(rig.encoders.configAt(3).averageBitrateCap, c.expectedCap);
  }
}

TEST(VideoPipelineUpdates, TheOldEncoderStaysUntilTheNewOneConfirms) {
  UpdatesRig rig;
  rig.start();
  auto first = rig.encoders.at(1);
  // Confirmed output is what makes encoder 1 worth keeping as a fallback; an unconfirmed one is
  // invalidated without waiting for its successor to confirm.
  first->confirm();
  rig.updates->send(core::EncoderUpdate::configure(configAt(100, 2'000'000)));
  const auto afterSwitch = rig.nextSenders(5);
  EXPECT_EQ(afterSwitch.back(), 2);
  EXPECT_EQ(first->invalidations.load(), 0);
  rig.encoders.at(2)->confirm();
  EXPECT_TRUE(eventually([&] { return first->invalidations.load() == 1; }));
  EXPECT_EQ(rig.pipeline->encoderConfig().bitrate, 2'000'000);
}

TEST(VideoPipelineUpdates, AnErrorOnTrialRestoresTheOldEncoderAtTheLastBitrateWithAKeyframe) {
  UpdatesRig rig;
  rig.start();
  auto first = rig.encoders.at(1);
  first->confirm();
  rig.updates->send(core::EncoderUpdate::bitrate(4'000'000));
  rig.updates->send(core::EncoderUpdate::configure(configAt(100, 2'000'000)));
  EXPECT_EQ(rig.nextSenders(5).back(), 2);
  const auto keyframeRequests = first->keyframeRequests.load();
  rig.encoders.at(2)->fail();

  const auto after = rig.nextSenders(5);
  EXPECT_EQ(after.back(), 1);
  EXPECT_EQ(first->keyframeRequests.load(), keyframeRequests + 1);
  using Updates = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;
  // The first entry is the original update, the second is sent when encoder 1 is restored. It
  // repeats 4'000'000 and not the 2'000'000 of the failed configuration.
  EXPECT_EQ(first->bitrateUpdates(), (Updates{{4'000'000, std::nullopt}, {4'000'000, std::nullopt}}));
  EXPECT_EQ(rig.errorTexts(), std::vector<std::string>{"Encoder frame failed: -12902"});
  EXPECT_TRUE(eventually([&] { return rig.encoders.at(2)->invalidations.load() == 1; }));
  EXPECT_EQ(first->invalidations.load(), 0);
  // The first frame after the switch back is the restored encoder's keyframe.
  const std::lock_guard lock(rig.mutex);
  // Searching backwards finds the last frame of encoder 2, and base() points to the element after
  // it: for senders 1, 1, 2, 2, 1 that is index 4. If a frame of encoder 2 came last, base() would
  // be end(), which the assertion rules out before the dereference.
  const auto lastOfNew = std::ranges::find(rig.senders.rbegin(), rig.senders.rend(), 2).base();
  ASSERT_NE(lastOfNew, rig.senders.end());
  EXPECT_EQ(*lastOfNew, 1);
  EXPECT_TRUE(rig.keyframes[static_cast<std::size_t>(lastOfNew - rig.senders.begin())]);
}

TEST(VideoPipelineUpdates, AStalledEncoderIsRebuiltOnceUntilItsReplacementDelivers) {
  struct Case {
    double frameRate;
    double stall;
    const char* warning;
  };
  // The threshold depends on the frame rate, 2000 ms at 30 frames per second and 5000 ms at 2, and
  // it is inclusive: at 30, a stall of 1.99 s leaves encoder 1 alone and exactly 2.0 s triggers
  // the rebuild.
  for (const Case c : {Case{30, 2.0, "Encoder output stalled for 2000 ms; rebuilding"},
                       Case{2, 5.0, "Encoder output stalled for 5000 ms; rebuilding"}}) {
    SCOPED_TRACE(c.frameRate);
    const test_support::LogCapture log(platform::logger("qel.pipeline.video"));
    UpdatesRig rig(c.frameRate);
    rig.encoders.prepare = [&](ScriptedEncoder& e) {
      e.outputOnEncode = false;
      e.stall = c.stall - 0.01;  // just below the threshold
    };
    rig.start();
    auto first = rig.encoders.at(1);
    ASSERT_TRUE(eventually([&] { return first->encodes.load() >= 2; }));
    EXPECT_EQ(rig.encoders.count(), 1u);
    first->stall = c.stall;
    auto second = rig.encoders.at(2);
    ASSERT_TRUE(second);
    second->stall = 100;  // stalled too, but blocked until it delivers
    ASSERT_TRUE(eventually([&] { return second->encodes.load() >= 2; }));
    EXPECT_EQ(rig.encoders.count(), 2u);
    EXPECT_EQ(rig.encoders.configAt(2).frameRate, c.frameRate);
    // One delivered frame lifts the block. Encoder 2 still has a stall of 100, so it is rebuilt in
    // turn; encoder 3 starts just below the threshold, which ends the chain.
    second->output(true);
    ASSERT_TRUE(rig.encoders.at(3));
    EXPECT_TRUE(eventually([&] { return first->invalidations.load() == 1; }));
    rig.pipeline->stop();
    ASSERT_TRUE(rig.pipeline->waitForRetiredRuns(10));  // nothing logs any more
    const auto& messages = log.messages();
    // One warning is for encoder 1 and one for encoder 2. Both carry the same text although
    // encoder 2 had a stall of 100 s, so the message gives the threshold and not the measured
    // time.
    EXPECT_EQ(std::ranges::count(messages, std::string(c.warning)), 2);
  }
}

TEST(VideoPipelineUpdates, AStallRebuildThatFailsBlocksFurtherRebuildsUntilTheEncoderDelivers) {
  UpdatesRig rig(30);
  rig.encoders.prepare = [&](ScriptedEncoder& e) {
    e.outputOnEncode = false;
    if (e.id == 2) e.startError = codecs::VTSessionError::sessionCreationFailed(-12903);
  };
  rig.start();
  auto first = rig.encoders.at(1);
  first->stall = 3;
  ASSERT_TRUE(rig.encoders.at(2));
  ASSERT_TRUE(eventually([&] { return rig.errorTexts().size() == 1; }));
  EXPECT_EQ(rig.errorTexts().front(), "VT Session Failed: -12903");
  // Still stalled, still encoding, but not rebuilt again.
  const auto encodes = first->encodes.load();
  ASSERT_TRUE(eventually([&] { return first->encodes.load() >= encodes + 5; }));
  EXPECT_EQ(rig.encoders.count(), 2u);
  EXPECT_EQ(rig.encoders.at(2)->invalidations.load(), 1);
  // Output from encoder 1 itself lifts the block, although it is not a replacement. Its stall is
  // still 3, above the 2 s threshold, so the next rebuild follows and this time the new encoder
  // has no start error.
  first->output(true);
  EXPECT_TRUE(rig.encoders.at(3));
}

TEST(VideoPipelineUpdates, LostOutputMakesTheSlotWaitForAKeyframe) {
  UpdatesRig rig;
  rig.source->delivering = false;  // the test plays the encoder
  rig.start();
  auto encoder = rig.encoders.at(1);
  encoder->output(true);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(rig.mutex);
    return rig.senders.size() == 1;
  }));
  encoder->lose();
  // Read without a wait, so lose() has to make the request before it returns.
  EXPECT_EQ(encoder->keyframeRequests.load(), 1);
  encoder->output(false);  // refused: a keyframe is awaited
  EXPECT_EQ(rig.diagnostics->slotDrops.load(), 1u);
  encoder->output(true);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(rig.mutex);
    return rig.senders.size() == 2;
  }));
  const std::lock_guard lock(rig.mutex);
  // Had the refused frame been let through, a false entry would stand between these two.
  EXPECT_EQ(rig.keyframes, (std::vector<bool>{true, true}));
}

}  // namespace video_pipeline_tests
}  // namespace qel::services
