// The audio input source on a private PulseAudio server: its device list,
// the default choice round a virtual default, FIFO sources of each sample
// format fed with known samples, and a 24-bit device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "capture/audio_input_source.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"

namespace qel::capture {
namespace {

std::vector<float> capturedFloats(const core::CapturedAudioSamples& samples) {
  const auto bytes = core::bytesOf(samples.data);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

template <class T>
std::vector<std::uint8_t> repeated(std::vector<T> pattern, std::size_t times) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < times; ++i) {
    const auto* start = reinterpret_cast<const std::uint8_t*>(pattern.data());
    bytes.insert(bytes.end(), start, start + pattern.size() * sizeof(T));
  }
  return bytes;
}

class AudioInputSourceServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server = test::PulseTestServer::shared();
    if (!server) GTEST_SKIP() << test::PulseTestServer::skipReason();
    backend = platform::audio::makePulseCaptureBackend(server->serverString());
  }

  std::uint32_t idOf(const std::string& uid) const {
    for (const auto& device : AudioInputSource::allInputDevices(*backend)) {
      if (device.uid == uid) return device.id;
    }
    ADD_FAILURE() << "no input " << uid;
    return 0;
  }

  const test::PulseTestServer* server = nullptr;
  std::shared_ptr<platform::audio::AudioCaptureBackend> backend;
};

TEST_F(AudioInputSourceServerTest, ListsInputsWithoutMonitorsAndMarksTheVirtualOne) {
  const auto devices = AudioInputSource::allInputDevices(*backend);
  const auto find = [&](const std::string& uid) { return std::ranges::find(devices, uid, &AudioInputDevice::uid); };
  EXPECT_EQ(find("qel_out.monitor"), devices.end());
  ASSERT_NE(find("qel_sine"), devices.end());
  EXPECT_FALSE(find("qel_sine")->isVirtualLoopback);
  EXPECT_EQ(find("qel_sine")->inputChannelCount, 1);
  ASSERT_NE(find("qel_blackhole"), devices.end());
  EXPECT_EQ(find("qel_blackhole")->name, "BlackHole 2ch");
  EXPECT_TRUE(find("qel_blackhole")->isVirtualLoopback);
  const auto real = AudioInputSource::inputDevices(false, *backend);
  EXPECT_EQ(real.size() + 1, devices.size());
  EXPECT_TRUE(std::ranges::none_of(real, &AudioInputDevice::isVirtualLoopback));
}

TEST_F(AudioInputSourceServerTest, AVirtualDefaultStepsToTheFirstRealInput) {
  EXPECT_EQ(AudioInputSource::defaultInputDeviceID(*backend), idOf("qel_sine"));
  ASSERT_EQ(server->pactl("set-default-source qel_blackhole"), 0);
  const auto firstReal = AudioInputSource::inputDevices(false, *backend).front().id;
  EXPECT_EQ(AudioInputSource::defaultInputDeviceID(*backend), firstReal);
  AudioInputSource source(0, "Microphone", 48000, 1, backend);
  EXPECT_EQ(source.deviceID(), firstReal);
  ASSERT_EQ(server->pactl("set-default-source qel_sine"), 0);
}

TEST_F(AudioInputSourceServerTest, EachSampleFormatConvertsAsTheDeviceDelivers) {
  struct Case {
    const char* format;
    std::vector<std::uint8_t> samples;  // 4800 frames of a two-sample pattern
    std::set<float> expected;           // every value captured
  };
  const std::vector<Case> cases{
      {"s16", repeated<std::int16_t>({32767, -32768}, 2400), {1.0F, -32768.0F * (1.0F / 32767.0F)}},
      {"s32", repeated<std::int32_t>({2147483647, -2147483647 - 1}, 2400), {1.0F, -1.0F}},
      {"f32", repeated<float>({0.25F, -0.75F}, 2400), {0.25F, -0.75F}},
  };
  for (const auto& c : cases) {
    AudioInputSource source(idOf(std::string("qel_pipe_") + c.format), c.format, 48000, 1, backend);
    ASSERT_TRUE(source.start()) << c.format;
    EXPECT_EQ(source.channelCount(), 1) << c.format;
    EXPECT_EQ(source.sampleRate(), 48000) << c.format;
    ASSERT_TRUE(server->feed(c.format, c.samples)) << c.format;
    std::set<float> seen;
    std::size_t frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames < 4800 && std::chrono::steady_clock::now() < until) {
      const auto block = source.nextSamples();
      if (!block) continue;
      EXPECT_EQ(block->channelCount, 1) << c.format;
      const auto values = capturedFloats(*block);
      frames += values.size();
      seen.insert(values.begin(), values.end());
    }
    source.stop();
    EXPECT_EQ(frames, 4800u) << c.format;
    EXPECT_EQ(seen, c.expected) << c.format;
  }
}

TEST_F(AudioInputSourceServerTest, ATwentyFourBitDeviceGivesZeros) {
  const test::PulseTonePlayer tone(server->serverString(), "qel_out24", 997, 0.5F);
  ASSERT_TRUE(tone.playing());
  const auto devices = backend->devices();
  ASSERT_TRUE(devices);
  const auto monitor =
      std::ranges::find(*devices, std::string("qel_out24.monitor"), &platform::audio::AudioCaptureDevice::name);
  ASSERT_NE(monitor, devices->end());
  AudioInputSource source(monitor->index, "s24", 48000, 1, backend);
  ASSERT_TRUE(source.start());
  std::size_t frames = 0;
  std::set<float> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (frames < 4800 && std::chrono::steady_clock::now() < until) {
    const auto block = source.nextSamples();
    if (!block) continue;
    const auto values = capturedFloats(*block);
    frames += values.size();
    seen.insert(values.begin(), values.end());
  }
  source.stop();
  EXPECT_GE(frames, 4800u);
  EXPECT_EQ(seen, (std::set<float>{0.0F}));
}

TEST_F(AudioInputSourceServerTest, AnIdleConsumerKeepsTheNewestSixteenBlocks) {
  AudioInputSource source(idOf("qel_pipe_s16"), "s16", 48000, 1, backend);
  ASSERT_TRUE(source.start());
  // One second of a ramp: some fifty 20 ms blocks while nobody takes any.
  std::vector<std::int16_t> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 30000);
  ASSERT_TRUE(server->feed("s16", repeated<std::int16_t>(ramp, 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<core::CapturedAudioSamples> kept;
  while (auto block = source.nextSamples()) kept.push_back(std::move(*block));
  ASSERT_EQ(kept.size(), 16u);
  // The oldest kept block is not the stream's first, and the rest follow it.
  EXPECT_GT(kept.front().timestamp.value, 0);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].timestamp.value,
              kept[i - 1].timestamp.value + static_cast<std::int64_t>(core::byteCount(kept[i - 1].data) / 4));
  }
  EXPECT_EQ(kept.back().timestamp.value + static_cast<std::int64_t>(core::byteCount(kept.back().data) / 4), 48000);

  // A consumer waiting on the idle FIFO is woken by stop with nothing.
  std::optional<core::CapturedAudioSamples> taken = core::CapturedAudioSamples{};
  std::thread consumer([&] { taken = source.nextSamples(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source.stop();
  consumer.join();
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace qel::capture
