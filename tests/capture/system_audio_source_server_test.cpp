// The system audio source on a private PulseAudio server: the 997 Hz tone
// the test plays into the default output comes back from its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture/system_audio_source.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"

namespace qel::capture {
namespace {

std::vector<float> floatSamplesOf(const core::CapturedAudioSamples& samples) {
  const auto bytes = core::bytesOf(samples.data);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

class SystemAudioSourceServerTest : public testing::Test {
 protected:
  void SetUp() override {
    server = test::PulseTestServer::shared();
    if (!server) GTEST_SKIP() << test::PulseTestServer::skipReason();
    backend = platform::audio::makePulseCaptureBackend(server->serverString());
    ASSERT_TRUE(test::sharedOutputTone(server->serverString()));
  }

  const test::PulseTestServer* server = nullptr;
  std::shared_ptr<platform::audio::AudioCaptureBackend> backend;
};

TEST_F(SystemAudioSourceServerTest, CapturesThePlayedToneAtTheRequestedFormat) {
  const test_support::LogCapture capture(platform::logger("com.qel.capture.system-audio"));
  auto source = std::make_shared<SystemAudioSource>(48000, 2, backend);

  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(source->start());
    std::vector<float> left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A quarter second to settle, then half a second measured.
    std::size_t skipped = 0;
    while (left.size() < 24000 && std::chrono::steady_clock::now() < until) {
      const auto block = source->nextSamples();
      if (!block) continue;
      ASSERT_EQ(block->sampleRate, 48000);
      ASSERT_EQ(block->channelCount, 2);
      ASSERT_EQ(block->format, core::AudioSampleFormat::float32);
      const auto values = floatSamplesOf(*block);
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        if (skipped < 12000) {
          ++skipped;
          continue;
        }
        left.push_back(values[i]);
      }
    }
    source->stop();
    ASSERT_GE(left.size(), 24000u) << "run " << run;
    const auto tone = test::readTone(left);
    EXPECT_LT(std::fabs(tone.levelDb), 0.5) << "run " << run << ": level " << tone.levelDb << " dB from the played one";
    EXPECT_GT(tone.purity, 100) << "run " << run;
  }
  EXPECT_EQ(source->sampleRate(), 48000);
  EXPECT_EQ(source->channelCount(), 2);
  const auto& lines = capture.messages();
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("SCStream audio ASBD: "); }),
      1);
  EXPECT_EQ(std::ranges::count(lines, "System audio capture includes this application's own output"), 2);
  EXPECT_EQ(std::ranges::count(lines, "System audio capture started"), 2);
  EXPECT_EQ(std::ranges::count(lines, "System audio capture stopped"), 2);
}

TEST_F(SystemAudioSourceServerTest, TheServerConvertsToTheAskedRateAndChannels) {
  SystemAudioSource source(32000, 1, backend);
  ASSERT_TRUE(source.start());
  std::optional<core::CapturedAudioSamples> block;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!block && std::chrono::steady_clock::now() < until) block = source.nextSamples();
  source.stop();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sampleRate, 32000);
  EXPECT_EQ(block->channelCount, 1);
  EXPECT_EQ(source.sampleRate(), 32000);
  EXPECT_EQ(source.channelCount(), 1);
}

TEST_F(SystemAudioSourceServerTest, AnIdleConsumerKeepsTheNewestThirtyTwoBlocks) {
  SystemAudioSource source(48000, 2, backend);
  ASSERT_TRUE(source.start());
  // The monitor delivers a block every 20 ms: a second brings about fifty.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Blocks keep arriving while this reads, and a reader held off the CPU
  // for two of them loses the oldest kept one: the blocks are in order and
  // never overlap, but need not be contiguous (the exact ring is covered
  // with the in-memory backend).
  std::vector<platform::MediaTime> times;
  std::int64_t nextFree = -1;
  bool inOrder = true;
  for (int i = 0; i < 32; ++i) {
    const auto block = source.nextSamples();
    ASSERT_TRUE(block);
    if (block->timestamp.value < nextFree) inOrder = false;
    nextFree = block->timestamp.value + static_cast<std::int64_t>(core::byteCount(block->data) / 8);
    times.push_back(block->timestamp);
  }
  source.stop();
  EXPECT_TRUE(inOrder);
  // The first blocks were dropped: the oldest kept one starts later.
  EXPECT_GT(times.front().value, 0);
  // Stopped: nothing waits, nothing is handed out.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.nextSamples());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
}

}  // namespace
}  // namespace qel::capture
