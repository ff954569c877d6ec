// The system audio source's block handling, start and queue, on the fake
// capture backend (planar blocks, odd formats and failures a real server
// never delivers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "capture/system_audio_source.hpp"
#include "platform/audio/fake_audio_capture_backend.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace {

using platform::audio::AudioCaptureBlock;
using platform::audio::AudioCaptureBuffer;
using platform::audio::AudioStreamDescription;
using platform::audio::FakeAudioCaptureBackend;
using platform::audio::kAudioFormatFlagIsFloat;
using platform::audio::kAudioFormatFlagIsNonInterleaved;
using platform::audio::kAudioFormatFlagIsSignedInteger;

// Blocks built by hand go through deliver into the stream that the fixture's SetUp opened on the
// fake backend, and nextSamples pulls the converted result back out for comparison. A test's steps
// share one source, so a format delivered or a stop made earlier shapes what later steps see,
// while another test starts with a fresh source and backend. Log checks need their LogCapture in
// place before the delivery that logs. Start failures use a source of their own, because the
// fixture insists on a start that succeeds.
constexpr std::uint32_t kPlanarFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;

std::vector<std::uint8_t> bytesOfFloats(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Copies the bytes out, so the block's data needs no float alignment. The division drops a
// trailing part of a float, so callers check the size as well as the values.
std::vector<float> floatsOf(const core::CapturedAudioSamples& samples) {
  const auto bytes = core::bytesOf(samples.data);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Hands one single-buffer block to the source's open stream.
void deliver(FakeAudioCaptureBackend& backend, AudioStreamDescription description,
             const std::vector<std::uint8_t>& bytes, std::int64_t sampleCount, std::int64_t time = 0) {
  // The block only points at this local buffer and at the caller's bytes, which are often a
  // temporary. The source has to copy what it keeps before deliver returns.
  const AudioCaptureBuffer buffer{description.channelsPerFrame, bytes.data(), bytes.size()};
  AudioCaptureBlock block;
  block.description = description;
  block.buffers = std::span(&buffer, 1);
  block.sampleCount = sampleCount;
  block.sampleTime = static_cast<double>(time);
  // Exactly one open stream must take the block, which catches a delivery to a stopped source. A
  // failure here leaves this helper but not the calling test.
  ASSERT_EQ(backend.deliver(block), 1u);
}

class SystemAudioSourceTest : public testing::Test {
 protected:
  // The default output has to be set before the start, which otherwise fails with "No audio output
  // available to capture".
  void SetUp() override {
    backend->setDefaults({"qel_sine", "qel_out"});
    ASSERT_TRUE(source->start());
  }

  // Declared before the source, whose initializer uses it.
  std::shared_ptr<FakeAudioCaptureBackend> backend = FakeAudioCaptureBackend::create();
  std::shared_ptr<SystemAudioSource> source = std::make_shared<SystemAudioSource>(48000, 2, backend);
};

TEST_F(SystemAudioSourceTest, AsksForFloatAtTheCaptureFormatOnTheDefaultMonitor) {
  const auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sourceName, "@DEFAULT_MONITOR@");
  // The fields are rate, flags, channels and bits. The non-interleaved flag is absent, so the
  // request is for interleaved samples.
  EXPECT_EQ(requests[0].format, (AudioStreamDescription{48000, kAudioFormatFlagIsFloat, 2, 32}));
  // A second start while running asks for nothing more.
  ASSERT_TRUE(source->start());
  EXPECT_EQ(backend->requests().size(), 1u);
}

TEST_F(SystemAudioSourceTest, BlocksBecomeInterleavedFloat) {
  std::vector<float> ramp(2048);
  // The values run from 0 to 2047/4096, all distinct and exact in a float, so a misplaced sample
  // shows up and plain equality is enough.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0F;
  const std::vector<float> leftPlane(ramp.begin(), ramp.begin() + 1024);

  struct Case {
    const char* name;
    std::uint32_t flags;
    std::vector<float> input;
    std::int64_t sampleCount;
    std::size_t frames;
    // Output float at `index` given the input.
    std::function<float(std::size_t)> expected;
  };
  // In the planar case output 5 is frame 2 of the right channel, so it comes from ramp[1024 + 2].
  // With a sample count of 0 the frames follow from the bytes: 4096 / (2 channels * 4 bytes) =
  // 512. A missing right plane is filled with zeros, not with a copy of the left.
  const std::vector<Case> cases{
      {"planar stereo, 1024 frames", kPlanarFloat, ramp, 1024, 1024,
       [&](std::size_t i) { return ramp[(i % 2) * 1024 + i / 2]; }},
      {"interleaved stereo, byte for byte", kAudioFormatFlagIsFloat, ramp, 1024, 1024,
       [&](std::size_t i) { return ramp[i]; }},
      {"sample count 0: frames from 4096 bytes", kAudioFormatFlagIsFloat,
       std::vector<float>(ramp.begin(), ramp.begin() + 1024), 0, 512, [&](std::size_t i) { return ramp[i]; }},
      {"planar with the left plane only", kPlanarFloat, leftPlane, 1024, 1024,
       [&](std::size_t i) { return i % 2 == 0 ? ramp[i / 2] : 0.0F; }},
  };
  for (const auto& c : cases) {
    // Planar input also travels as a single buffer, with the right plane directly behind the left.
    deliver(*backend, {48000, c.flags, 2, 32}, bytesOfFloats(c.input), c.sampleCount);
    const auto block = source->nextSamples();
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->channelCount, 2) << c.name;
    EXPECT_EQ(block->format, core::AudioSampleFormat::float32) << c.name;
    const auto values = floatsOf(*block);
    ASSERT_EQ(values.size(), 2 * c.frames) << c.name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(values[i], c.expected(i)) << c.name << " at " << i;
    }
  }
}

TEST_F(SystemAudioSourceTest, NonFloatBlocksAreDroppedWithAWarningEachTime) {
  const test_support::LogCapture capture(platform::logger("com.qel.capture.system-audio"));
  // 4096 bytes match the announced frames in both formats, 1024 * 2 * 2 and 256 * 2 * 8, so the
  // sample format is the sole reason to drop the blocks.
  const std::vector<std::uint8_t> bytes(4096, 0x11);
  deliver(*backend, {48000, kAudioFormatFlagIsSignedInteger, 2, 16}, bytes, 1024);
  deliver(*backend, {48000, kAudioFormatFlagIsSignedInteger, 2, 16}, bytes, 1024);
  deliver(*backend, {48000, kAudioFormatFlagIsFloat, 2, 64}, bytes, 256);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "SCStream delivered non-Float32 audio (flags=4, bits=16); dropping frame",
                                    "SCStream delivered non-Float32 audio (flags=4, bits=16); dropping frame",
                                    "SCStream delivered non-Float32 audio (flags=1, bits=64); dropping frame",
                                }));
  // Stopped first, so that the empty read returns at once and does not wait for a block.
  source->stop();
  EXPECT_FALSE(source->nextSamples());
}

TEST_F(SystemAudioSourceTest, TheFormatFollowsWhatIsDeliveredAndZerosFallBack) {
  const auto stereo = bytesOfFloats(std::vector<float>(512, 0.5F));
  // 2048 bytes of mono float with no sample count make 512 frames. Rate and channels both differ
  // from the 48000 and 2 the source was built with.
  deliver(*backend, {44100, kAudioFormatFlagIsFloat, 1, 32}, stereo, 0);
  auto block = source->nextSamples();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sampleRate, 44100);
  EXPECT_EQ(block->channelCount, 1);
  EXPECT_EQ(source->sampleRate(), 44100);
  EXPECT_EQ(source->channelCount(), 1);

  // Rate 0 and channels 0 take the format last delivered, as configured.
  deliver(*backend, {0, kAudioFormatFlagIsFloat, 0, 32}, stereo, 0);
  block = source->nextSamples();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sampleRate, 44100);
  EXPECT_EQ(block->channelCount, 1);
  // All 512 floats survive, so the channel count of 0 was replaced before it was used to work out
  // the frames.
  EXPECT_EQ(floatsOf(*block).size(), 512u);

  // The restart asks for the format delivered last.
  source->stop();
  ASSERT_TRUE(source->start());
  EXPECT_EQ(backend->requests().back().format, (AudioStreamDescription{44100, kAudioFormatFlagIsFloat, 1, 32}));
}

TEST_F(SystemAudioSourceTest, BlocksWithoutFramesOrBytesAreDropped) {
  const test_support::LogCapture capture(platform::logger("com.qel.capture.system-audio"));
  // Empty, shorter than one frame, without a description, announcing bytes it
  // does not carry, and claiming more frames than it holds floats.
  deliver(*backend, {48000, kAudioFormatFlagIsFloat, 2, 32}, {}, 0);
  // Four bytes are half of an eight-byte stereo frame and round down to no frames.
  deliver(*backend, {48000, kAudioFormatFlagIsFloat, 2, 32}, {0, 0, 0, 0}, 0);
  AudioCaptureBlock undescribed;
  backend->deliver(undescribed);
  const AudioCaptureBuffer missing{2, nullptr, 64};
  AudioCaptureBlock hollow;
  hollow.description = AudioStreamDescription{48000, kAudioFormatFlagIsFloat, 2, 32};
  hollow.buffers = std::span(&missing, 1);
  backend->deliver(hollow);
  // Four floats hold two stereo frames. The claimed count would need 8 * 10^12 bytes, so it must
  // be checked against the buffer before anything is sized by it.
  deliver(*backend, {48000, kAudioFormatFlagIsFloat, 2, 32}, bytesOfFloats({1, 2, 3, 4}), 1'000'000'000'000);
  EXPECT_FALSE(source->nextSamples());
  // The hollow block alone leaves a message; the other four are dropped silently.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"CMBlockBufferCopyDataBytes failed: -1"}));
}

TEST_F(SystemAudioSourceTest, TheThirtyThirdBlockDropsTheFirst) {
  // The sample times 0 to 32 serve as block numbers, and the queue should end up holding 1 to 32.
  for (std::int64_t i = 0; i < 33; ++i) {
    deliver(*backend, {48000, kAudioFormatFlagIsFloat, 2, 32}, bytesOfFloats({0.0F, 0.0F}), 1, i);
  }
  std::vector<std::int64_t> times;
  while (auto block = source->nextSamples()) {
    times.push_back(block->timestamp.value);
    // Leaves before a read of the empty queue, which would wait because the source is still
    // running.
    if (times.size() == 32) break;
  }
  ASSERT_EQ(times.size(), 32u);
  EXPECT_EQ(times.front(), 1);
  EXPECT_EQ(times.back(), 32);
}

TEST_F(SystemAudioSourceTest, NextSamplesWaitsOnlyWhileRunning) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->nextSamples());
  // An empty read on a running source waits for a block before giving up; the same bound from the
  // other side shows below that a stopped one does not.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));

  source->stop();
  EXPECT_EQ(backend->openStreamCount(), 0u);
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->nextSamples());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
}

TEST_F(SystemAudioSourceTest, TheStreamsOwnEndIsLoggedAndTheSourceKeepsRunning) {
  const test_support::LogCapture capture(platform::logger("com.qel.capture.system-audio"));
  backend->endStreams("Connection terminated");
  // The repeated end must add no second message.
  backend->endStreams("Connection terminated");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"System audio stream ended: Connection terminated"}));
  EXPECT_FALSE(source->nextSamples());
  // Still running: a second start is a no-op, not a new stream.
  ASSERT_TRUE(source->start());
  EXPECT_EQ(backend->requests().size(), 1u);
}

TEST(SystemAudioSourceStart, FailuresCarryTheirDomainAndCode) {
  const auto backend = FakeAudioCaptureBackend::create();
  SystemAudioSource source(48000, 2, backend);
  backend->setDefaults({"qel_sine", ""});
  EXPECT_EQ(source.start().error(),
            (core::SourceError{"SystemAudioSource", 1, "No audio output available to capture"}));
  // The default output is still empty here, yet the query's error is the one reported, so the
  // query's failure is handled before its answer is looked at.
  backend->failQueriesWith(platform::audio::AudioCaptureError{6, "Connection refused"});
  EXPECT_EQ(source.start().error(), (core::SourceError{"PulseAudio", 6, "Connection refused"}));
  // Both earlier obstacles are cleared so that the start gets as far as opening the recording.
  // Backend errors keep their code and text under the "PulseAudio" domain.
  backend->failQueriesWith(std::nullopt);
  backend->setDefaults({"qel_sine", "qel_out"});
  backend->failRecordWith(platform::audio::AudioCaptureError{5, "No such entity"});
  EXPECT_EQ(source.start().error(), (core::SourceError{"PulseAudio", 5, "No such entity"}));
  EXPECT_FALSE(source.nextSamples());
}

}  // namespace
}  // namespace qel::capture
