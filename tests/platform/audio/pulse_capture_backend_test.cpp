// The PulseAudio capture backend against a private server of the test's own
// (tests/support/pulse_test_server.hpp): sources, defaults, record streams
// and what happens where no server answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/audio/audio_capture_backend.hpp"
#include "support/pulse_test_server.hpp"

namespace qel::platform::audio {
namespace {

class PulseCaptureBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    server = test::PulseTestServer::shared();
    if (!server) GTEST_SKIP() << test::PulseTestServer::skipReason();
    backend = makePulseCaptureBackend(server->serverString());
  }

  const test::PulseTestServer* server = nullptr;
  std::shared_ptr<AudioCaptureBackend> backend;
};

const AudioCaptureDevice* named(const std::vector<AudioCaptureDevice>& devices, const std::string& name) {
  const auto found = std::ranges::find(devices, name, &AudioCaptureDevice::name);
  return found == devices.end() ? nullptr : &*found;
}

TEST_F(PulseCaptureBackendTest, ListsTheServersSourcesAndDefaults) {
  const auto devices = backend->devices();
  ASSERT_TRUE(devices) << devices.error().message;
  const auto* monitor = named(*devices, "qel_out.monitor");
  ASSERT_TRUE(monitor);
  EXPECT_TRUE(monitor->isMonitor);
  const auto* sine = named(*devices, "qel_sine");
  ASSERT_TRUE(sine);
  EXPECT_FALSE(sine->isMonitor);
  EXPECT_EQ(sine->streamChannelCounts, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(sine->format, (AudioStreamDescription{48000, kAudioFormatFlagIsFloat, 1, 32}));
  const auto* blackhole = named(*devices, "qel_blackhole");
  ASSERT_TRUE(blackhole);
  EXPECT_EQ(blackhole->description, "BlackHole 2ch");
  struct Case {
    const char* name;
    AudioStreamDescription format;
  };
  for (const auto& c : std::vector<Case>{{"qel_pipe_s16", {48000, kAudioFormatFlagIsSignedInteger, 1, 16}},
                                         {"qel_pipe_s32", {48000, kAudioFormatFlagIsSignedInteger, 1, 32}},
                                         {"qel_out24.monitor", {48000, kAudioFormatFlagIsSignedInteger, 1, 24}}}) {
    const auto* pipe = named(*devices, c.name);
    ASSERT_TRUE(pipe) << c.name;
    EXPECT_EQ(pipe->format, c.format) << c.name;
  }
  const auto defaults = backend->defaults();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->defaultSinkName, "qel_out");
}

TEST_F(PulseCaptureBackendTest, RecordsInTheAskedFormatUntilStopped) {
  std::mutex lock;
  std::vector<AudioCaptureBlock> blocks;  // buffers not kept
  std::atomic<int> count{0};
  AudioRecordHandlers handlers;
  handlers.block = [&](const AudioCaptureBlock& block) {
    std::lock_guard guard(lock);
    AudioCaptureBlock copy = block;
    copy.buffers = {};
    EXPECT_EQ(block.buffers.size(), 1u);
    EXPECT_EQ(block.buffers[0].byteSize, static_cast<std::size_t>(block.sampleCount) * 4 * 2);
    blocks.push_back(copy);
    ++count;
  };
  auto stream = backend->record({"qel_sine", {32000, kAudioFormatFlagIsFloat, 2, 32}, "test"}, handlers);
  ASSERT_TRUE(stream) << stream.error().message;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*stream)->stop();
  const int stoppedAt = count;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count, stoppedAt);
  ASSERT_GE(stoppedAt, 3);
  std::lock_guard guard(lock);
  double expectedTime = 0;
  for (const auto& block : blocks) {
    EXPECT_EQ(block.description, (AudioStreamDescription{32000, kAudioFormatFlagIsFloat, 2, 32}));
    // Frames since the stream started: each block begins where the last ended.
    EXPECT_EQ(block.sampleTime, expectedTime);
    expectedTime += static_cast<double>(block.sampleCount);
  }
}

TEST_F(PulseCaptureBackendTest, RefusesUnknownSourcesAndFormats) {
  const auto missing = backend->record({"no_such_source", {48000, kAudioFormatFlagIsFloat, 1, 32}, "test"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, kAudioCaptureNoSuchDevice);
  for (const auto& format : {AudioStreamDescription{48000, kAudioFormatFlagIsFloat, 1, 64},
                             AudioStreamDescription{0, kAudioFormatFlagIsFloat, 1, 32},
                             AudioStreamDescription{48000, kAudioFormatFlagIsFloat, 0, 32}}) {
    EXPECT_FALSE(backend->record({"qel_sine", format, "test"}, {}));
  }
}

TEST(PulseCaptureBackendWithoutServer, AnswersWithErrors) {
  const auto backend = makePulseCaptureBackend("unix:/nonexistent/qel-no-server");
  EXPECT_FALSE(backend->devices());
  EXPECT_FALSE(backend->defaults());
  EXPECT_FALSE(backend->record({"@DEFAULT_MONITOR@", {48000, kAudioFormatFlagIsFloat, 2, 32}, "test"}, {}));
}

}  // namespace
}  // namespace qel::platform::audio
