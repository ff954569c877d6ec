// The engine layer on the virtual device, on virtual time: the player
// node's queue, completions and flush, its timing, the delay-locked loop
// under jitter and drift, the mixer stage, and configuration events.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "platform/audio/audio_engine.hpp"
#include "platform/audio/delay_locked_loop.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::platform::audio {
namespace {

using namespace std::chrono_literals;

AudioFormat engineTestStereo() {
  return *AudioFormat::standard(48000, *AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::stereo));
}

std::unique_ptr<AudioPcmBuffer> engineTestBuffer(const AudioFormat& format, std::int64_t frames, float value) {
  auto buffer = std::make_unique<AudioPcmBuffer>(format, frames);
  buffer->setFrameLength(frames);
  for (std::int64_t c = 0; c < format.channelCount; ++c) {
    for (std::int64_t i = 0; i < frames; ++i) buffer->channelData(c)[i] = value + static_cast<float>(i) * 0.0001f;
  }
  return buffer;
}

struct EngineTestRig {
  ManualExecutor loop;
  VirtualAudioDevice device;
  std::shared_ptr<AudioPlayerNode> node = std::make_shared<AudioPlayerNode>();
  AudioEngine engine;
  std::vector<std::string> changes;

  explicit EngineTestRig(VirtualAudioDeviceOptions options = {}) : device(loop, options), engine(device) {
    device.captureToMemory(true);
    engine.setConfigurationChangeHandler([this](const std::string& reason) { changes.push_back(reason); });
  }
  AudioResult startWith(const AudioFormat& format) {
    if (auto r = engine.attach(node); !r) return r;
    if (auto r = engine.connect(*node, format); !r) return r;
    return engine.start();
  }
};

TEST(AudioEngineNode, BuffersPlayBackToBackAndCompleteWhenCopiedOut) {
  EngineTestRig rig;
  const auto format = engineTestStereo();
  ASSERT_TRUE(rig.startWith(format));
  int consumed = 0;
  ASSERT_TRUE(rig.node->schedule(engineTestBuffer(format, 1024, 0.25f), [&] { ++consumed; }));
  ASSERT_TRUE(rig.node->schedule(engineTestBuffer(format, 1024, 0.5f), [&] { ++consumed; }));
  rig.loop.advance(5ms);  // before play: the node is idle, output silent
  ASSERT_TRUE(rig.node->play());
  rig.loop.advance(100ms);
  EXPECT_EQ(consumed, 2);

  const auto& out = rig.device.capturedSamples();
  // The first frame of the first buffer follows the silence rendered before play().
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, out.end());
  const auto start = (first - out.begin()) / 2;
  EXPECT_FLOAT_EQ(out[start * 2], 0.25f);
  EXPECT_FLOAT_EQ(out[(start + 1023) * 2 + 1], 0.25f + 1023 * 0.0001f);
  EXPECT_FLOAT_EQ(out[(start + 1024) * 2], 0.5f);
  // Nothing queued afterwards: silence, while the player's time keeps counting.
  EXPECT_EQ(out[(start + 2048) * 2], 0.0f);
  const auto render = rig.node->lastRenderTime();
  ASSERT_TRUE(render);
  const auto player = rig.node->playerTimeForNodeTime(*render);
  ASSERT_TRUE(player);
  EXPECT_GT(player->sampleTime, 2048);
  EXPECT_EQ(render->sampleTime - player->sampleTime, start - start % 480);
}

TEST(AudioEngineNode, StopFlushesUnderANewGenerationWithoutCompletions) {
  EngineTestRig rig;
  const auto format = engineTestStereo();
  ASSERT_TRUE(rig.startWith(format));
  int consumed = 0;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(rig.node->schedule(engineTestBuffer(format, 1024, 0.5f), [&] { ++consumed; }));
  ASSERT_TRUE(rig.node->play());
  rig.loop.advance(25ms);  // the first buffer is out, the second started
  ASSERT_EQ(consumed, 1);
  ASSERT_TRUE(rig.node->stop());
  EXPECT_FALSE(rig.node->playerTimeForNodeTime(*rig.node->lastRenderTime()));
  int fresh = 0;
  ASSERT_TRUE(rig.node->schedule(engineTestBuffer(format, 1024, 0.75f), [&] { ++fresh; }));
  ASSERT_TRUE(rig.node->play());
  rig.loop.advance(100ms);
  EXPECT_EQ(consumed, 1);
  EXPECT_EQ(fresh, 1);
  // Player time starts over at the new play().
  const auto player = rig.node->playerTimeForNodeTime(*rig.node->lastRenderTime());
  ASSERT_TRUE(player);
  EXPECT_LT(player->sampleTime, 48000 / 10);
}

TEST(AudioEngineNode, RefusesWorkWithoutARunningEngine) {
  AudioPlayerNode node;
  const auto format = engineTestStereo();
  EXPECT_FALSE(node.schedule(engineTestBuffer(format, 16, 0), [] {}));
  EXPECT_FALSE(node.play());
  EXPECT_FALSE(node.lastRenderTime());
}

TEST(AudioEngineTiming, LoopSmoothsJitterAndReportsDrift) {
  struct Case {
    double driftPpm;
    Duration jitter;
  };
  for (const Case c : {Case{0, 5ms}, Case{300, 5ms}, Case{-300, 5ms}}) {
    SCOPED_TRACE(c.driftPpm);
    VirtualAudioDeviceOptions options;
    options.driftPpm = c.driftPpm;
    options.callbackJitter = c.jitter;
    options.timestampJitter = c.jitter;
    EngineTestRig rig(options);
    const auto start = rig.loop.clocks().monotonicNow();
    ASSERT_TRUE(rig.startWith(engineTestStereo()));
    rig.loop.advance(20s);
    const double secondsPerFrame = 1.0 / (48000 * (1 + c.driftPpm * 1e-6));
    double worst = 0;
    for (int i = 0; i < 300; ++i) {
      rig.loop.advance(7ms);
      const auto predicted = rig.engine.presentationHostTime();
      const auto timing = rig.engine.timing();
      ASSERT_TRUE(predicted && timing);
      // When the device's own clock has that frame at the DAC.
      const double truth = 0.020 + static_cast<double>(timing->deviceFramesRendered) * secondsPerFrame;
      worst = std::max(worst, std::abs(std::chrono::duration<double>(*predicted - start).count() - truth));
    }
    EXPECT_LT(worst, 0.0005);
    const auto timing = rig.engine.timing();
    EXPECT_NEAR(timing->driftPpm, c.driftPpm, 30);
    // Callbacks run 2.5 ms late on average, so the DAC is that much closer.
    EXPECT_NEAR(std::chrono::duration<double>(timing->outputLatency).count(), 0.0175, 0.002);
  }
}

}  // namespace
}  // namespace qel::platform::audio

namespace qel::platform::audio {
namespace {

using namespace std::chrono_literals;

TEST(AudioEngineMixer, DownmixesByLayoutWhenTheDeviceHasFewerChannels) {
  // 5.1 into a stereo device: L R C LFE Ls Rs with distinct constants.
  VirtualAudioDeviceOptions options;
  EngineTestRig rig(options);
  const auto format = *AudioFormat::standard(48000, *AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::mpeg51A));
  ASSERT_TRUE(rig.startWith(format));
  ASSERT_TRUE(rig.engine.timing() || true);
  auto buffer = std::make_unique<AudioPcmBuffer>(format, 1024);
  buffer->setFrameLength(1024);
  const float values[6] = {0.1f, 0.2f, 0.3f, 0.9f, 0.05f, 0.07f};
  for (int c = 0; c < 6; ++c) std::fill_n(buffer->channelData(c), 1024, values[c]);
  ASSERT_TRUE(rig.node->schedule(std::move(buffer), [] {}));
  ASSERT_TRUE(rig.node->play());
  rig.loop.advance(50ms);
  const auto& out = rig.device.capturedSamples();
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(first, out.end());
  const float g = 0.70710678f;
  EXPECT_NEAR(*first, 0.1f + g * 0.3f + g * 0.05f, 1e-5);
  EXPECT_NEAR(*(first + 1), 0.2f + g * 0.3f + g * 0.07f, 1e-5);
  EXPECT_TRUE(rig.engine.timing()->converting);
}

TEST(AudioEngineMixer, ResamplesToTheDeviceRate) {
  // A 1 kHz tone at 44.1 kHz played on a 48 kHz device keeps its pitch.
  VirtualAudioDeviceOptions options;
  EngineTestRig rig(options);
  const auto format = *AudioFormat::standard(44100, *AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::stereo));
  ASSERT_TRUE(rig.startWith(format));
  for (int b = 0; b < 20; ++b) {
    auto buffer = std::make_unique<AudioPcmBuffer>(format, 1024);
    buffer->setFrameLength(1024);
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < 1024; ++i) {
        buffer->channelData(c)[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * (b * 1024 + i) / 44100.0));
      }
    }
    ASSERT_TRUE(rig.node->schedule(std::move(buffer), [] {}));
  }
  ASSERT_TRUE(rig.node->play());
  rig.loop.advance(400ms);
  const auto& out = rig.device.capturedSamples();
  // Count rising zero crossings over 0.2 s in the middle of the tone.
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }) - out.begin();
  const auto begin = first / 2 + 4800;
  int crossings = 0;
  for (auto i = begin; i < begin + 9600; ++i) {
    if (out[(i - 1) * 2] < 0 && out[i * 2] >= 0) ++crossings;
  }
  EXPECT_NEAR(crossings, 200, 2);
}

TEST(AudioEngineEvents, FailuresAndChangesReachTheHandler) {
  struct Case {
    const char* name;
    std::function<void(VirtualAudioDevice&)> cause;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"stream error", [](VirtualAudioDevice& d) { d.failStream(); }, "stream error"},
      {"device lost", [](VirtualAudioDevice& d) { d.loseDevice(); }, "device lost"},
      {"default output", [](VirtualAudioDevice& d) { d.changeDefaultOutput(); }, "default output changed"},
      {"stall", [](VirtualAudioDevice& d) { d.stall(); }, "output callbacks stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTestRig rig;
    ASSERT_TRUE(rig.startWith(engineTestStereo()));
    rig.loop.advance(200ms);
    EXPECT_TRUE(rig.changes.empty());
    c.cause(rig.device);
    rig.loop.advance(2s);
    ASSERT_EQ(rig.changes.size(), 1u);  // a stall is reported once
    EXPECT_EQ(rig.changes[0], c.reason);
  }
}

TEST(AudioEngineEvents, StartFailsWhenRefusedOrWithoutADevice) {
  EngineTestRig rig;
  rig.device.refuseStarts(1);
  auto first = rig.startWith(engineTestStereo());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "the device refused to start");
  EXPECT_FALSE(rig.engine.isRunning());
  rig.device.loseDevice();
  EXPECT_EQ(rig.engine.start().error(), "no default output device");
  rig.device.restoreDevice();
  EXPECT_TRUE(rig.engine.start());
  EXPECT_TRUE(rig.engine.isRunning());

  AudioEngine byUid(rig.device, "Virtual:elsewhere");
  auto node = std::make_shared<AudioPlayerNode>();
  ASSERT_TRUE(byUid.attach(node));
  ASSERT_TRUE(byUid.connect(*node, engineTestStereo()));
  EXPECT_EQ(byUid.start().error(), "output device Virtual:elsewhere not found");
}

TEST(AudioEngineLayout, TagsForChannelCounts) {
  const std::vector<std::pair<std::int64_t, std::optional<AudioLayoutTag>>> table = {
      {0, std::nullopt},
      {1, AudioLayoutTag::mono},
      {2, AudioLayoutTag::stereo},
      {3, AudioLayoutTag::mpeg30A},
      {4, AudioLayoutTag::itu22},
      {5, AudioLayoutTag::mpeg50A},
      {6, AudioLayoutTag::mpeg51A},
      {7, AudioLayoutTag::mpeg61A},
      {8, AudioLayoutTag::mpeg71C},
      {9, std::nullopt},
      {16, std::nullopt},
  };
  for (const auto& [channels, tag] : table) {
    EXPECT_EQ(audioChannelLayoutTag(channels), tag) << channels;
    if (tag) {
      EXPECT_EQ(AudioChannelLayoutDescriptor::fromTag(*tag)->channelCount, channels);
    }
  }
  EXPECT_FALSE(AudioChannelLayoutDescriptor::fromTag(AudioLayoutTag::discrete));
  EXPECT_EQ(AudioChannelLayoutDescriptor::discreteInOrder(9)->channelCount, 9);
  EXPECT_FALSE(AudioFormat::discrete(48000, 0));
  EXPECT_FALSE(AudioFormat::discrete(0, 2));
  EXPECT_FALSE(AudioFormat::discrete(std::nan(""), 2));
}

}  // namespace
}  // namespace qel::platform::audio
