// The confidence monitor on virtual output devices, on virtual time.
#include "audio/audio_confidence_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::audio {
namespace {

using namespace std::chrono_literals;
using platform::audio::AudioDeviceInfo;
using platform::audio::AudioOutputStream;
using platform::audio::AudioStreamClient;
using platform::audio::VirtualAudioDevice;
using platform::audio::VirtualAudioDeviceOptions;

// Two virtual devices behind one backend (the first is the default output),
// plus an input-only device that must never be offered for output.
class MonitorTestBackend final : public platform::audio::AudioOutputBackend {
 public:
  explicit MonitorTestBackend(platform::ManualExecutor& loop)
      : main_(loop, monitorTestOptions("Main Out", 2)), mono_(loop, monitorTestOptions("Mono Out", 1)) {
    main_.captureToMemory(true);
    mono_.captureToMemory(true);
  }

  VirtualAudioDevice& main() { return main_; }
  VirtualAudioDevice& mono() { return mono_; }

  const platform::Clocks& clocks() const override { return main_.clocks(); }
  std::vector<AudioDeviceInfo> outputDevices() override {
    auto devices = main_.outputDevices();
    devices.push_back(AudioDeviceInfo{"Microphone", "Virtual:Microphone", 0, 48000});
    for (auto& device : mono_.outputDevices()) devices.push_back(device);
    return devices;
  }
  std::optional<AudioDeviceInfo> defaultOutputDevice() override { return main_.defaultOutputDevice(); }
  bool supportsFormat(const AudioDeviceInfo& device, double rate, std::int64_t channels) override {
    return owner(device).supportsFormat(device, rate, channels);
  }
  std::expected<std::unique_ptr<AudioOutputStream>, std::string> open(const AudioDeviceInfo& device, double rate,
                                                                      std::int64_t channels,
                                                                      AudioStreamClient& client) override {
    return owner(device).open(device, rate, channels, client);
  }

 private:
  static VirtualAudioDeviceOptions monitorTestOptions(const char* name, std::int64_t channels) {
    VirtualAudioDeviceOptions options;
    options.name = name;
    options.channels = channels;
    options.acceptsAnyFormat = true;  // no conversion: what the monitor renders is what is captured
    return options;
  }
  VirtualAudioDevice& owner(const AudioDeviceInfo& device) { return device.uid == mono_.uid() ? mono_ : main_; }

  VirtualAudioDevice main_;
  VirtualAudioDevice mono_;
};

struct MonitorTestRig {
  platform::ManualExecutor loop;
  MonitorTestBackend backend{loop};
};

// Interleaved frames where channel k of frame i is (k + 1) / 16 + i / 65536.
std::vector<float> monitorTestFrames(int channels, int frames) {
  std::vector<float> samples(static_cast<std::size_t>(channels * frames));
  for (int i = 0; i < frames; ++i) {
    for (int k = 0; k < channels; ++k) {
      samples[static_cast<std::size_t>(i * channels + k)] =
          static_cast<float>(k + 1) / 16 + static_cast<float>(i) / 65536;
    }
  }
  return samples;
}

// The captured frames from the first one that is not silent.
std::vector<float> monitorTestHeard(const VirtualAudioDevice& device, int channels, int frames) {
  const auto& out = device.capturedSamples();
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  if (first == out.end()) return {};
  const auto start = (first - out.begin()) / channels * channels;
  const auto end = std::min<std::ptrdiff_t>(start + channels * frames, static_cast<std::ptrdiff_t>(out.size()));
  return {out.begin() + start, out.begin() + end};
}

bool monitorTestSilent(const VirtualAudioDevice& device) {
  const auto& out = device.capturedSamples();
  return std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
}

TEST(AudioConfidenceMonitorTest, ClampsCountsGainsAndVolume) {
  MonitorTestRig rig;
  EXPECT_EQ(AudioConfidenceMonitor(rig.backend, 0, 48000).channelCount(), 1);
  EXPECT_EQ(AudioConfidenceMonitor(rig.backend, 40, 48000).channelCount(), 16);

  AudioConfidenceMonitor monitor(rig.backend, 4, 48000);
  EXPECT_EQ(monitor.channelState(0), MonitorChannelState{});
  EXPECT_EQ(monitor.masterVolume(), 1.0f);
  EXPECT_FALSE(monitor.isRunning());
  struct Case {
    float given;
    float gain;    // stored gain (0...4)
    float volume;  // stored master volume (0...2)
  };
  const std::vector<Case> cases{
      {9.0f, 4.0f, 2.0f},
      {-1.0f, 0.0f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f},
      {1.5f, 1.5f, 1.5f},
      {std::numeric_limits<float>::infinity(), 4.0f, 2.0f},
  };
  for (const auto& tc : cases) {
    monitor.setGain(tc.given, 1);
    monitor.setMasterVolume(tc.given);
    EXPECT_EQ(monitor.channelState(1)->gain, tc.gain) << tc.given;
    EXPECT_EQ(monitor.masterVolume(), tc.volume) << tc.given;
  }
  // Channels outside the count are ignored.
  monitor.setSolo(true, 4);
  monitor.setMute(true, -1);
  monitor.setGain(0.5f, 7);
  for (int c = 0; c < 4; ++c) EXPECT_FALSE(monitor.channelState(c)->solo || monitor.channelState(c)->mute) << c;
  EXPECT_FALSE(monitor.channelState(4));
  EXPECT_FALSE(monitor.channelState(-1));
  monitor.setSolo(true, 3);
  monitor.setMute(true, 2);
  EXPECT_EQ(monitor.channelState(3), (MonitorChannelState{true, false, 1.0f}));
  EXPECT_EQ(monitor.channelState(2), (MonitorChannelState{false, true, 1.0f}));
}

TEST(AudioConfidenceMonitorTest, FoldsOntoTheSpeakers) {
  const float h = AudioConfidenceMonitor::kFoldGain;
  struct Case {
    const char* name;
    int monitorChannels;  // 1 gives a mono output
    int feedChannels;
    std::function<void(AudioConfidenceMonitor&)> controls;
    std::function<std::vector<float>(const float*)> expected;  // from one input frame
  };
  const std::vector<Case> cases{
      {"6 onto stereo", 6, 6, [](auto&) {},
       [h](const float* x) {
         return std::vector<float>{x[0] + h * x[2] + h * x[4], x[1] + h * x[3] + h * x[5]};
       }},
      {"4 onto mono", 1, 4, [](auto&) {},
       [](const float* x) { return std::vector<float>{(x[0] + x[1] + x[2] + x[3]) / 2}; }},
      {"channel 2 soloed", 6, 6, [](auto& m) { m.setSolo(true, 2); },
       [h](const float* x) {
         return std::vector<float>{h * x[2], 0.0f};
       }},
      {"mute and gain", 6, 6,
       [](auto& m) {
         m.setMute(true, 0);
         m.setGain(2.0f, 3);
       },
       [h](const float* x) {
         return std::vector<float>{h * x[2] + h * x[4], x[1] + h * (2 * x[3]) + h * x[5]};
       }},
      {"mono feed on stereo", 2, 1, [](auto&) {},
       [](const float* x) {
         return std::vector<float>{x[0], x[0]};
       }},
  };
  for (const auto& tc : cases) {
    MonitorTestRig rig;
    AudioConfidenceMonitor monitor(rig.backend, tc.monitorChannels, 48000);
    if (tc.monitorChannels == 1) monitor.selectOutputDevice(rig.backend.mono().uid());
    tc.controls(monitor);
    ASSERT_TRUE(monitor.start()) << tc.name;
    ASSERT_TRUE(monitor.isRunning()) << tc.name;
    const int speakers = tc.monitorChannels == 1 ? 1 : 2;
    EXPECT_EQ(monitor.outputFormat()->channelCount, speakers) << tc.name;
    const auto input = monitorTestFrames(tc.feedChannels, 256);
    monitor.feed(input.data(), input.size(), tc.feedChannels);
    rig.loop.advance(50ms);
    auto& device = tc.monitorChannels == 1 ? rig.backend.mono() : rig.backend.main();
    const auto heard = monitorTestHeard(device, speakers, 256);
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(256 * speakers)) << tc.name;
    for (int i = 0; i < 256; i += 51) {
      const auto expected = tc.expected(input.data() + i * tc.feedChannels);
      for (int j = 0; j < speakers; ++j) {
        EXPECT_FLOAT_EQ(heard[static_cast<std::size_t>(i * speakers + j)], expected[static_cast<std::size_t>(j)])
            << tc.name << " frame " << i << " speaker " << j;
      }
    }
  }
}

TEST(AudioConfidenceMonitorTest, MasterVolumeActsOnTheMixerNotTheSamples) {
  MonitorTestRig rig;
  AudioConfidenceMonitor monitor(rig.backend, 2, 48000);
  ASSERT_TRUE(monitor.start());
  monitor.setMasterVolume(0.5f);  // applied at once while running
  const std::vector<float> frame{0.5f, 0.25f, 0.5f, 0.25f};
  monitor.feed(frame.data(), frame.size(), 2);
  rig.loop.advance(50ms);
  EXPECT_EQ(monitorTestHeard(rig.backend.main(), 2, 2), (std::vector<float>{0.25f, 0.125f, 0.25f, 0.125f}));
}

TEST(AudioConfidenceMonitorTest, MalformedFeedsScheduleNothing) {
  MonitorTestRig rig;
  AudioConfidenceMonitor monitor(rig.backend, 2, 48000);
  const auto input = monitorTestFrames(4, 16);
  monitor.feed(input.data(), input.size(), 4);  // not running yet
  ASSERT_TRUE(monitor.start());
  struct Case {
    std::size_t count;
    int channels;
  };
  for (const auto& tc : std::vector<Case>{{63, 4}, {64, 0}, {64, 17}, {0, 4}, {64, -4}}) {
    monitor.feed(input.data(), tc.count, tc.channels);
  }
  monitor.feed(nullptr, 64, 4);
  std::vector<std::uint8_t> bytes(10, 0x3F);  // two whole floats and a tail: two floats of 4 channels is no frame
  monitor.feed(bytes, 4);
  rig.loop.advance(100ms);
  EXPECT_TRUE(monitorTestSilent(rig.backend.main()));
  EXPECT_EQ(monitor.droppedBufferCount(), 0u);

  // The byte form takes whole floats and ignores a trailing part.
  std::vector<std::uint8_t> block(input.size() * sizeof(float) + 3);
  std::memcpy(block.data(), input.data(), input.size() * sizeof(float));
  monitor.feed(block, 4);
  rig.loop.advance(50ms);
  EXPECT_FLOAT_EQ(monitorTestHeard(rig.backend.main(), 2, 1)[0],
                  input[0] + AudioConfidenceMonitor::kFoldGain * input[2]);
}

TEST(AudioConfidenceMonitorTest, DevicesAndSelection) {
  MonitorTestRig rig;
  EXPECT_EQ(AudioConfidenceMonitor::availableOutputDevices(rig.backend),
            (std::vector<MonitorOutputDevice>{{"Main Out", rig.backend.main().uid()},
                                              {"Mono Out", rig.backend.mono().uid()}}));

  AudioConfidenceMonitor monitor(rig.backend, 2, 48000);
  monitor.selectOutputDevice("Virtual:Nowhere");
  ASSERT_TRUE(monitor.start());  // no such device: the default output plays
  EXPECT_EQ(rig.backend.main().runningStreams(), 1);
  EXPECT_EQ(monitor.selectedDeviceUid(), "Virtual:Nowhere");

  monitor.selectOutputDevice(rig.backend.mono().uid());  // moves while running
  EXPECT_TRUE(monitor.isRunning());
  EXPECT_EQ(rig.backend.main().runningStreams(), 0);
  EXPECT_EQ(rig.backend.mono().runningStreams(), 1);

  monitor.selectOutputDevice(std::nullopt);
  EXPECT_EQ(rig.backend.main().runningStreams(), 1);
  EXPECT_EQ(rig.backend.mono().runningStreams(), 0);
}

TEST(AudioConfidenceMonitorTest, StartFailuresLeaveItIdle) {
  MonitorTestRig rig;
  AudioConfidenceMonitor badRate(rig.backend, 2, 0);
  auto result = badRate.start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MonitorError::Kind::formatCreationFailed);
  EXPECT_FALSE(badRate.isRunning());

  AudioConfidenceMonitor monitor(rig.backend, 2, 48000);
  rig.backend.main().refuseStarts(1);
  result = monitor.start();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, MonitorError::Kind::engineStartFailed);
  EXPECT_FALSE(result.error().detail.empty());
  EXPECT_FALSE(monitor.isRunning());
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(monitor.start());  // running: nothing happens
  EXPECT_EQ(rig.backend.main().runningStreams(), 1);
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(rig.backend.main().runningStreams(), 0);
}

TEST(AudioConfidenceMonitorTest, ConfigureWhileRunningRestartsWithFreshStates) {
  MonitorTestRig rig;
  AudioConfidenceMonitor monitor(rig.backend, 6, 48000);
  monitor.setSolo(true, 2);
  ASSERT_TRUE(monitor.start());
  monitor.configure(1, 44100);
  EXPECT_TRUE(monitor.isRunning());
  EXPECT_EQ(monitor.channelCount(), 1);
  EXPECT_EQ(monitor.sampleRate(), 44100);
  EXPECT_EQ(monitor.outputFormat()->channelCount, 1);
  EXPECT_EQ(monitor.outputFormat()->sampleRate, 44100);
  EXPECT_EQ(monitor.channelState(0), MonitorChannelState{});
  EXPECT_FALSE(monitor.channelState(2));

  // A restart that fails leaves the monitor stopped.
  rig.backend.main().refuseStarts(1);
  monitor.configure(2, 48000);
  EXPECT_FALSE(monitor.isRunning());
  // Stopped: configure does not start it.
  monitor.configure(4, 48000);
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(monitor.channelCount(), 4);
}

TEST(AudioConfidenceMonitorTest, ScheduledBuffersAreBounded) {
  MonitorTestRig rig;
  AudioConfidenceMonitor monitor(rig.backend, 2, 48000);
  ASSERT_TRUE(monitor.start());
  // A feed faster than the device: nothing is consumed while twenty arrive.
  const auto block = monitorTestFrames(2, 480);
  for (int i = 0; i < 20; ++i) monitor.feed(block.data(), block.size(), 2);
  EXPECT_EQ(monitor.droppedBufferCount(), 12u);

  // The device consumes the eight; after that the queue takes buffers again.
  rig.loop.advance(200ms);
  const auto& out = rig.backend.main().capturedSamples();
  const auto heard = std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
  EXPECT_EQ(heard, 8 * 480 * 2);
  for (int i = 0; i < 8; ++i) monitor.feed(block.data(), block.size(), 2);
  EXPECT_EQ(monitor.droppedBufferCount(), 12u);
  monitor.feed(block.data(), block.size(), 2);
  EXPECT_EQ(monitor.droppedBufferCount(), 13u);

  // A restart forgets what the old node held.
  monitor.stop();
  ASSERT_TRUE(monitor.start());
  for (int i = 0; i < 8; ++i) monitor.feed(block.data(), block.size(), 2);
  EXPECT_EQ(monitor.droppedBufferCount(), 13u);
}

TEST(AudioConfidenceMonitorTest, FeedsFromSeveralThreadsKeepTheBound) {
  MonitorTestRig rig;
  AudioConfidenceMonitor monitor(rig.backend, 4, 48000);
  ASSERT_TRUE(monitor.start());
  const auto block = monitorTestFrames(4, 64);
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t) {
    feeders.emplace_back([&] {
      for (int i = 0; i < 40; ++i) monitor.feed(block.data(), block.size(), 4);
    });
  }
  for (int i = 0; i < 40; ++i) {
    monitor.setSolo(i % 2 == 0, i % 4);
    monitor.setMasterVolume(static_cast<float>(i % 3));
  }
  for (auto& feeder : feeders) feeder.join();
  // Nothing was consumed meanwhile (the device runs on the test thread).
  EXPECT_EQ(monitor.droppedBufferCount(), 120u - AudioConfidenceMonitor::kMaxPendingBuffers);
  monitor.setMasterVolume(1.0f);
  rig.loop.advance(100ms);
  const auto& out = rig.backend.main().capturedSamples();
  // Every frame of the eight has at least one speaker sounding (the solos change as it runs).
  EXPECT_GE(std::count_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }), 8 * 64);
}

}  // namespace
}  // namespace qel::audio
