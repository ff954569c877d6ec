// The audio input source's device list and default choice, its start and
// its capture cycles, on the fake capture backend (several input streams,
// planar buffers, odd rates and zero channels a real server never delivers).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "capture/audio_input_source.hpp"
#include "platform/audio/fake_audio_capture_backend.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace {

using platform::audio::AudioCaptureBuffer;
using platform::audio::AudioCaptureDevice;
using platform::audio::AudioStreamDescription;
using platform::audio::FakeAudioCaptureBackend;
using platform::audio::kAudioFormatFlagIsFloat;
using platform::audio::kAudioFormatFlagIsNonInterleaved;
using platform::audio::kAudioFormatFlagIsSignedInteger;

constexpr std::uint32_t kInt = kAudioFormatFlagIsSignedInteger;

// Describes one fake device whose source name is "source_" plus its index, the name the tests
// later pass to setDefaults.
AudioCaptureDevice device(std::uint32_t index, std::string description, AudioStreamDescription format,
                          std::vector<std::uint32_t> streams = {}, bool monitor = false) {
  // An empty list stands for one stream that carries all of the format's channels. A device with
  // several streams, or with a stream of no channels, has to pass its list: {1, 1} gives two mono
  // streams and {0} a stream that is there but silent.
  if (streams.empty()) streams = {format.channelsPerFrame};
  return {index, "source_" + std::to_string(index), std::move(description), std::move(streams), format, monitor};
}

// Copies the values' memory as it stands, so T must be trivially copyable and the bytes come out
// in the host's byte order.
template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Copies through memcpy because a byte buffer need not be aligned for float. The division drops a
// trailing part of a float, so compare the size separately where it matters.
std::vector<float> floatsIn(const core::CapturedAudioSamples& samples) {
  const auto bytes = core::bytesOf(samples.data);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Delivers one capture cycle. The block only views the buffers, and each buffer only points at its
// bytes, so the caller must keep both alive across the call.
void cycle(FakeAudioCaptureBackend& backend, std::span<const AudioCaptureBuffer> buffers, double sampleTime = 0) {
  platform::audio::AudioCaptureBlock block;
  block.buffers = buffers;
  block.sampleTime = sampleTime;
  backend.deliver(block);
}

// Each device is there for one rule: 0 is left out as a monitor, 6 for having no channels, 5 is
// marked virtual although its keyword is in capitals, and 8 reports 1 + 1 = 2 channels from its
// streams although its format says 1.
TEST(AudioInputDevices, ListsInputsMarksVirtualOnesAndStepsRoundThemForTheDefault) {
  const auto backend = FakeAudioCaptureBackend::create();
  const AudioStreamDescription stereo{48000, kAudioFormatFlagIsFloat, 2, 32};
  backend->setDevices({
      device(0, "Monitor of Speakers", stereo, {}, true),
      device(3, "BlackHole 2ch", stereo),
      device(4, "", stereo),
      device(5, "My LOOPBACK Audio", stereo),
      device(6, "Silent", stereo, {0}),
      device(7, "USB Microphone", {48000, kInt, 1, 16}),
      device(8, "Aggregate", {48000, kAudioFormatFlagIsFloat, 1, 32}, {1, 1}),
  });
  const auto all = AudioInputSource::allInputDevices(*backend);
  EXPECT_EQ(all, (std::vector<AudioInputDevice>{
                     {3, "BlackHole 2ch", "source_3", 2, true},
                     {4, "", "source_4", 2, false},
                     {5, "My LOOPBACK Audio", "source_5", 2, true},
                     {7, "USB Microphone", "source_7", 1, false},
                     {8, "Aggregate", "source_8", 2, false},
                 }));
  // Without the virtual inputs 3 and 5, the devices 4, 7 and 8 remain.
  EXPECT_EQ(AudioInputSource::inputDevices(false, *backend).size(), 3u);
  EXPECT_EQ(AudioInputSource::inputDevices(true, *backend), all);

  struct Case {
    std::string defaultSource;
    std::uint32_t expected;
  };
  // A virtual default steps to the first input without a keyword (here the
  // one with no readable name); a real or unknown default stays.
  for (const auto& c : std::vector<Case>{{"source_3", 4}, {"source_5", 4}, {"source_7", 7}, {"nothing", 0}}) {
    backend->setDefaults({c.defaultSource, "sink"});
    EXPECT_EQ(AudioInputSource::defaultInputDeviceID(*backend), c.expected) << c.defaultSource;
  }
  // Every input virtual: the default stays.
  backend->setDevices({device(3, "BlackHole 2ch", stereo), device(5, "NDI Audio", stereo)});
  // The default is the second device of the list, so the expected 5 cannot come from simply taking
  // the first entry.
  backend->setDefaults({"source_5", "sink"});
  EXPECT_EQ(AudioInputSource::defaultInputDeviceID(*backend), 5u);
  // No server: no default.
  backend->failQueriesWith(platform::audio::AudioCaptureError{6, "Connection refused"});
  // These two calls do not pass a failed query on as an error: the caller sees 0 and an empty
  // list.
  EXPECT_EQ(AudioInputSource::defaultInputDeviceID(*backend), 0u);
  EXPECT_TRUE(AudioInputSource::allInputDevices(*backend).empty());
}

// A source answers with the rate and channel count from its constructor until a start succeeds.
// From then on it answers with the device's own, also after a stop.
TEST(AudioInputSourceStart, ReportsItsFourErrorsAndKeepsTheDeviceFormat) {
  const auto backend = FakeAudioCaptureBackend::create();
  // The half hertz shows what becomes of a fractional rate: 44100.5 is reported as 44100.
  backend->setDevices({device(1, "Odd", {44100.5, kAudioFormatFlagIsFloat, 2, 32}),
                       device(2, "Rate zero", {0, kAudioFormatFlagIsFloat, 2, 32}),
                       device(3, "No channels", {48000, kAudioFormatFlagIsFloat, 0, 32}, {0})});
  struct Case {
    std::uint32_t id;
    core::SourceError error;
  };
  // Device 2 fails on its rate and device 3 on its channels, both with one text. No device has the
  // id 9, so there the format cannot be read at all, and the code 5 also ends the text.
  const std::vector<Case> cases{
      {2, {"AudioInputSource", 5, "Input device reports no channels or an invalid sample rate"}},
      {3, {"AudioInputSource", 5, "Input device reports no channels or an invalid sample rate"}},
      {9, {"AudioInputSource", 5, "Failed to read device input stream format: 5"}},
  };
  for (const auto& c : cases) {
    // Each case gets a new source, so a capacity of 0 cannot be the result of an earlier stop.
    AudioInputSource source(c.id, "input", 32000, 1, backend);
    EXPECT_EQ(source.start().error(), c.error) << c.id;
    EXPECT_EQ(source.scratchFrameCapacity(), 0) << c.id;
  }

  AudioInputSource source(1, "input", 32000, 1, backend);
  EXPECT_EQ(source.sampleRate(), 32000);
  EXPECT_EQ(source.channelCount(), 1);
  // The stream cannot be made: the scratch buffer goes at once.
  backend->failRecordWith(platform::audio::AudioCaptureError{-3, "Access denied"});
  // The backend's code becomes both the error's code and the end of its text, while its own
  // message "Access denied" does not appear.
  EXPECT_EQ(source.start().error(), (core::SourceError{"AudioInputSource", -3, "Failed to create IO proc: -3"}));
  EXPECT_EQ(source.scratchFrameCapacity(), 0);
  // Lifting the failure and starting the same object again shows that a failed start is not final.
  backend->failRecordWith(std::nullopt);

  ASSERT_TRUE(source.start());
  EXPECT_EQ(source.sampleRate(), 44100);
  EXPECT_EQ(source.channelCount(), 2);
  // The scratch holds one second at the reported rate here, 44100 frames. The 8000 Hz device in a
  // later test gets 8192 frames instead, more than its one second.
  EXPECT_EQ(source.scratchFrameCapacity(), 44100);
  ASSERT_TRUE(source.start());
  // The two requests are the refused one and the one that succeeded. Starting a running source
  // reports success without asking for another stream.
  EXPECT_EQ(backend->requests().size(), 2u);
  source.stop();
  EXPECT_EQ(source.scratchFrameCapacity(), 0);
  EXPECT_EQ(source.sampleRate(), 44100);
  EXPECT_EQ(source.channelCount(), 2);

  backend->failQueriesWith(platform::audio::AudioCaptureError{6, "Connection refused"});
  // The restart after the stop reads the format anew instead of relying on the one it still
  // reports, so a lost server shows up here with its own code 6.
  EXPECT_EQ(source.start().error(),
            (core::SourceError{"AudioInputSource", 6, "Failed to read device input stream format: 6"}));
}

TEST(AudioInputSourceCycle, ConvertsEachSampleFormat) {
  struct Case {
    const char* name;
    AudioStreamDescription format;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;
  };
  // Integers are scaled by their largest positive value, without clamping. The expected int 16
  // values repeat the same float arithmetic because the vectors are compared exactly. As floats
  // both int 32 extremes have the magnitude 2147483648, hence 1 and -1. Formats without a
  // conversion still yield a block of the right length, filled with zeros: 12 bytes of 24-bit
  // stereo are 2 frames, so 4 zeros, and 16 bytes of 64-bit stereo are 1 frame, so 2 zeros. Their
  // input bytes are not zero.
  const std::vector<Case> cases{
      {"float 32", {48000, kAudioFormatFlagIsFloat, 2, 32}, bytesOf<float>({0.25F, -0.5F}), {0.25F, -0.5F}},
      {"int 16",
       {48000, kInt, 2, 16},
       bytesOf<std::int16_t>({32767, -32768, 0, 16384}),
       {1.0F, -32768.0F * (1.0F / 32767.0F), 0.0F, 16384.0F * (1.0F / 32767.0F)}},
      {"int 32", {48000, kInt, 2, 32}, bytesOf<std::int32_t>({2147483647, -2147483647 - 1}), {1.0F, -1.0F}},
      {"int 24", {48000, kInt, 2, 24}, std::vector<std::uint8_t>(12, 0x7F), {0, 0, 0, 0}},
      {"float 64", {48000, kAudioFormatFlagIsFloat, 2, 64}, bytesOf<double>({0.5, 0.5}), {0, 0}},
  };
  for (const auto& c : cases) {
    const auto backend = FakeAudioCaptureBackend::create();
    backend->setDevices({device(1, "Mic", c.format)});
    AudioInputSource source(1, "input", 48000, 2, backend);
    ASSERT_TRUE(source.start()) << c.name;
    const AudioCaptureBuffer buffer{2, c.bytes.data(), c.bytes.size()};
    // The sample time 480.5 falls between two frames and has to come out as 481 in a time scale of
    // 48000: it is rounded, not cut off.
    cycle(*backend, std::span(&buffer, 1), 480.5);
    const auto block = source.nextSamples();
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(floatsIn(*block), c.expected) << c.name;
    EXPECT_EQ(block->timestamp, platform::MediaTime(481, 48000)) << c.name;
    EXPECT_FALSE(block->formatDescription) << c.name;
  }
  // −32768 lands just below −1.
  EXPECT_NEAR(-32768.0F * (1.0F / 32767.0F), -1.00003F, 1e-5F);
}

TEST(AudioInputSourceCycle, GathersSeveralBuffersWithinTheirOwnBounds) {
  const auto backend = FakeAudioCaptureBackend::create();
  // The capture has to exist before the start, which is when the message about the aggregate count
  // is logged.
  const test_support::LogCapture capture(platform::logger("com.qel.capture.coreaudio"));
  // Two mono input streams: one channel per frame, two in the aggregate.
  backend->setDevices({device(1, "Aggregate", {48000, kAudioFormatFlagIsFloat, 1, 32}, {1, 1})});
  // The constructor asks for one channel, so the count of 2 below can only come from the device's
  // streams.
  AudioInputSource source(1, "input", 48000, 1, backend);
  ASSERT_TRUE(source.start());
  EXPECT_EQ(source.channelCount(), 2);
  EXPECT_EQ(capture.messages().front(),
            "CoreAudio device has 2 total input ch across multiple streams; using aggregate count");

  const auto left = bytesOf<float>({0.1F, 0.2F, 0.3F});
  const auto right = bytesOf<float>({0.4F, 0.5F, 0.6F});
  const auto shortRight = bytesOf<float>({0.4F});
  struct Case {
    const char* name;
    std::vector<AudioCaptureBuffer> buffers;
    std::optional<std::vector<float>> expected;  // none: nothing queued
  };
  // The first buffer sets the length: 12 bytes of mono float are 3 frames, so the block has 3 x 2
  // = 6 slots, and a buffer's channels take the next free slots of each frame. The short second
  // buffer fills slot 1 and leaves slots 3 and 5 at 0. In the last case 12 bytes of stereo hold
  // one whole frame: 0.4 goes to slot 1, 0.5 would need a third channel, and 0.6 belongs to an
  // incomplete frame.
  const std::vector<Case> cases{
      {"two mono streams",
       {{1, left.data(), left.size()}, {1, right.data(), right.size()}},
       std::vector<float>{0.1F, 0.4F, 0.2F, 0.5F, 0.3F, 0.6F}},
      {"a shorter second buffer is read to its end only",
       {{1, left.data(), left.size()}, {1, shortRight.data(), shortRight.size()}},
       std::vector<float>{0.1F, 0.4F, 0.2F, 0.0F, 0.3F, 0.0F}},
      {"a buffer without data keeps its slots at 0 and moves on",
       {{1, nullptr, 12}, {1, right.data(), right.size()}},
       std::vector<float>{0.0F, 0.4F, 0.0F, 0.5F, 0.0F, 0.6F}},
      {"a channel-less buffer after the first adds nothing",
       {{1, left.data(), left.size()}, {0, right.data(), right.size()}, {1, right.data(), right.size()}},
       std::vector<float>{0.1F, 0.4F, 0.2F, 0.5F, 0.3F, 0.6F}},
      {"a first buffer of no channels is an empty cycle",
       {{0, left.data(), left.size()}, {1, right.data(), right.size()}},
       std::nullopt},
      {"a stereo buffer past the last channel has no slot",
       {{1, left.data(), left.size()}, {2, right.data(), right.size()}},
       std::vector<float>{0.1F, 0.4F, 0.2F, 0.0F, 0.3F, 0.0F}},
  };
  for (const auto& c : cases) {
    cycle(*backend, c.buffers);
    const auto block = source.nextSamples();
    // All cases share one source. The test ends at the first mismatch because a block left in the
    // queue would be taken for the result of the next case.
    ASSERT_EQ(block.has_value(), c.expected.has_value()) << c.name;
    if (block) EXPECT_EQ(floatsIn(*block), *c.expected) << c.name;
  }
}

TEST(AudioInputSourceCycle, DropsCyclesLargerThanTheScratchAndKeepsSixteenBlocks) {
  const auto backend = FakeAudioCaptureBackend::create();
  backend->setDevices({device(1, "Mic", {8000, kAudioFormatFlagIsFloat, 1, 32})});
  AudioInputSource source(1, "input", 8000, 1, backend);
  ASSERT_TRUE(source.start());
  ASSERT_EQ(source.scratchFrameCapacity(), 8192);
  // 8193 mono frames are one more than the scratch holds.
  const std::vector<float> oversized(8193, 0.5F);
  const auto oversizedBytes = bytesOf(oversized);
  const AudioCaptureBuffer big{1, oversizedBytes.data(), oversizedBytes.size()};
  cycle(*backend, std::span(&big, 1));

  // Each cycle carries its own number as its only sample, so the values read back tell which
  // cycles survived. Of 0 to 16 the oldest, 0, is pushed out.
  for (int i = 0; i < 17; ++i) {
    const auto bytes = bytesOf<float>({static_cast<float>(i)});
    const AudioCaptureBuffer buffer{1, bytes.data(), bytes.size()};
    cycle(*backend, std::span(&buffer, 1), i);
  }
  std::vector<float> firsts;
  // The limit of 17 lets the loop see one block too many if the queue kept it, and the first empty
  // answer ends it.
  while (firsts.size() < 17) {
    const auto block = source.nextSamples();
    if (!block) break;
    firsts.push_back(floatsIn(*block).front());
  }
  ASSERT_EQ(firsts.size(), 16u);
  EXPECT_EQ(firsts.front(), 1.0F);
  EXPECT_EQ(firsts.back(), 16.0F);
}

TEST(AudioInputSourceCycle, StopEndsTheStreamAndWakesAWaitingConsumer) {
  const auto backend = FakeAudioCaptureBackend::create();
  backend->setDevices({device(1, "Mic", {48000, kAudioFormatFlagIsFloat, 1, 32})});
  AudioInputSource source(1, "input", 48000, 1, backend);
  ASSERT_TRUE(source.start());
  // Starts out holding a value, so that finding it empty after the join proves that the consumer's
  // call returned with nothing.
  std::optional<core::CapturedAudioSamples> taken = core::CapturedAudioSamples{};
  std::thread consumer([&] { taken = source.nextSamples(); });
  // Gives the consumer time to get into its wait. If it is late, it finds a stopped source and the
  // expectations still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source.stop();
  consumer.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(backend->openStreamCount(), 0u);
  // A stopped source must answer at once instead of waiting for samples, so the time limit is part
  // of the check.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(source.nextSamples());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
}

}  // namespace
}  // namespace qel::capture
