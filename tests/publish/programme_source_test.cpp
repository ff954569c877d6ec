// The programme's capture sources: pictures in every input format the
// encoder takes, carrying their own numbers, and sound whose clicks sit at
// the flashes' times; both paced on the clock or handed out at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "publish/frame_pattern.hpp"
#include "publish/programme_audio_source.hpp"
#include "publish/programme_picture_pacer.hpp"
#include "publish/programme_video_source.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

// Drives the video source, the picture pacer and the audio source and checks what they hand out by
// number, timestamp and content. Except in one test on the real clock, time stands still until a
// test advances its ManualClocks, so real-time cases step to just before a due time, expect
// nothing, then step onto it. The helpers build a config and read pictures back: sourceTestSample
// fetches one sample on the 8-bit scale and sourceTestReading feeds such samples to the frame code
// reader. A source is constructed, optionally given a picture position to follow or a range to
// leave out, then started and drained. The lookup here is dereferenced directly, so a rate name
// must be one that programmeRateNamed knows.
ProgrammeRate sourceTestRate(std::string_view name) { return *programmeRateNamed(name); }

core::VideoEncoderConfig sourceTestConfig(int width, int height, core::ChromaSubsampling chroma, core::BitDepth depth,
                                          core::VTTransferFunction transfer = core::VTTransferFunction::bt709) {
  core::VideoEncoderConfig config;
  config.codec = core::VideoCodec::hevc;
  config.width = width;
  config.height = height;
  // Stays 30 even where a test runs its source at 29.97 or 59.94; the timestamps those tests
  // expect follow the ProgrammeRate handed to the source, not this field.
  config.frameRate = 30;
  config.chromaSubsampling = chroma;
  config.bitDepth = depth;
  config.transferFunction = transfer;
  return config;
}

// The 8-bit code value of one sample of plane 0 (Y') or of the chroma
// plane's component 1 (Cb) or 2 (Cr) at chroma sample (x, y).
int sourceTestSample(const platform::PixelBuffer& picture, int component, int x, int y) {
  // Ten-bit samples take two bytes each, so every byte offset below scales with the storage and
  // not with the picture's chroma format.
  const bool tenBit = picture.formatInfo().storage == platform::SampleStorage::high10In16;
  const std::size_t bytes = tenBit ? 2 : 1;
  const std::size_t plane = component == 0 ? 0 : 1;
  // Plane 1 interleaves Cb and Cr, so a chroma pair spans two samples and the component picks one
  // of them. Cr at chroma x = 3 in ten-bit storage starts at byte (2 * 3 + 1) * 2 = 14.
  const std::size_t offset = component == 0 ? static_cast<std::size_t>(x) * bytes
                                            : (2 * static_cast<std::size_t>(x) + (component - 1)) * bytes;
  const std::uint8_t* at = picture.row(plane, y).data() + offset;
  // Dropping the two low bits puts ten-bit values on the 8-bit scale, so one set of expected
  // numbers serves both depths: 940 reads as 235 and 512 as 128. A difference confined to those
  // two bits goes unseen.
  return tenBit ? platform::loadHigh10(at) >> 2 : *at;
}

// The burnt-in frame number and check byte, read as the receiving tests
// read decoded pictures.
std::optional<FrameCodeReading> sourceTestReading(const platform::PixelBuffer& picture) {
  const int depth = picture.formatInfo().storage == platform::SampleStorage::high10In16 ? 10 : 8;
  // The reader is told the real depth, so the 8-bit value is shifted back up to match it: 235
  // becomes 940 at depth 10 and stays 235 at depth 8.
  return readCheckedFrameCode(picture.width(), picture.height(), depth,
                              [&](int x, int y) { return sourceTestSample(picture, 0, x, y) << (depth - 8); });
}

// One encoder input format with its chroma divisors, which turn a luma position into the chroma
// position covering it. They must agree with the subsampling, or the Cb and Cr checks read the
// wrong place.
struct SourceFormatCase {
  core::ChromaSubsampling chroma;
  core::BitDepth depth;
  int across;  // luma samples per chroma sample
  int down;
};

class ProgrammeVideoSourceFormats : public ::testing::TestWithParam<SourceFormatCase> {};

TEST_P(ProgrammeVideoSourceFormats, PicturesCarryTheirNumbersPatchesAndFlash) {
  const auto& c = GetParam();
  platform::ManualClocks clocks;
  // The PQ transfer is what the isHDR expectation below rests on; it is used for the 8-bit cases
  // as well.
  const auto config = sourceTestConfig(320, 180, c.chroma, c.depth, core::VTTransferFunction::pq);
  ProgrammeVideoSource source(sourceTestRate("30"), config, ProgrammePacing::fast, clocks);
  ASSERT_TRUE(source.start());
  const auto info = source.sourceInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 320);
  EXPECT_EQ(info->height, 180);
  EXPECT_DOUBLE_EQ(info->frameRate, 30);
  EXPECT_EQ(info->pixelFormat, config.pixelFormat());
  EXPECT_TRUE(info->isHDR);
  EXPECT_EQ(info->storageBitDepth, core::rawValue(c.depth));

  const auto layout = patchLayout(320, 180);
  ASSERT_TRUE(layout);
  const auto& patches = programmePatches();
  // Running to 31 takes in both flashes, at frames 0 and 30, and an ordinary picture after the
  // second one, which shows that the patches come back.
  for (std::uint32_t frame = 0; frame <= 31; ++frame) {
    auto captured = source.captureFrame();
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->frameNumber, frame);
    const auto& picture = *captured->pixelBuffer;
    ASSERT_EQ(picture.pixelFormat(), config.pixelFormat());
    const auto reading = sourceTestReading(picture);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->number, frame);
    EXPECT_TRUE(reading->checkRight()) << frame;
    const int middleY = layout->top + layout->height / 2;
    // At 30 frames a second every thirtieth picture is a flash. Its centre is white, luma 235 with
    // neutral chroma 128, in place of the patches, so the patch checks are skipped for it.
    if (frame % 30 == 0) {
      EXPECT_EQ(sourceTestSample(picture, 0, 160, 90), 235) << frame;
      // The luma centre (160, 90) becomes chroma (80, 45) for 4:2:0, (80, 90) for 4:2:2 and stays
      // (160, 90) for 4:4:4.
      EXPECT_EQ(sourceTestSample(picture, 1, 160 / c.across, 90 / c.down), 128) << frame;
      continue;
    }
    for (std::size_t i = 0; i < patches.size(); ++i) {
      // Patches lie side by side from the left edge, all of one width. Sampling the middle keeps
      // clear of the borders, where subsampled chroma could mix two neighbours.
      const int middleX = static_cast<int>(i) * layout->width + layout->width / 2;
      EXPECT_EQ(sourceTestSample(picture, 0, middleX, middleY), patches[i].y) << i;
      EXPECT_EQ(sourceTestSample(picture, 1, middleX / c.across, middleY / c.down), patches[i].cb) << i;
      EXPECT_EQ(sourceTestSample(picture, 2, middleX / c.across, middleY / c.down), patches[i].cr) << i;
    }
  }
}

// 4:2:0 halves chroma both ways, 4:2:2 only across, and 4:4:4 not at all, which is what the last
// two numbers of each case say.
INSTANTIATE_TEST_SUITE_P(
    EncoderInputs, ProgrammeVideoSourceFormats,
    ::testing::Values(SourceFormatCase{core::ChromaSubsampling::yuv420, core::BitDepth::bit8, 2, 2},
                      SourceFormatCase{core::ChromaSubsampling::yuv420, core::BitDepth::bit10, 2, 2},
                      SourceFormatCase{core::ChromaSubsampling::yuv422, core::BitDepth::bit10, 2, 1},
                      SourceFormatCase{core::ChromaSubsampling::yuv444, core::BitDepth::bit8, 1, 1},
                      SourceFormatCase{core::ChromaSubsampling::yuv444, core::BitDepth::bit10, 1, 1}));

TEST(ProgrammeVideoSource, RealTimeFramesFollowTheClockThroughAStop) {
  platform::ManualClocks clocks;
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  ProgrammeVideoSource source(sourceTestRate("29.97"), config, ProgrammePacing::realTime, clocks);
  EXPECT_FALSE(source.captureFrame());  // not started
  ASSERT_TRUE(source.start());
  // The timestamp is compared as an exact fraction, number * 1001 / 30000, so no rounding error
  // can build up unnoticed. A failed ASSERT inside this lambda leaves only the lambda, and the
  // test goes on with its next step.
  const auto expectFrame = [&](std::uint64_t number) {
    auto frame = source.captureFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameNumber, number);
    EXPECT_EQ(frame->timestamp, platform::MediaTime(static_cast<std::int64_t>(number) * 1001, 30000));
    EXPECT_EQ(frame->timestampUs(), source.clock().frameTimeMicroseconds(number));
    const auto reading = sourceTestReading(*frame->pixelBuffer);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->number, number);
  };
  expectFrame(0);
  // Frame 1 is due at 33366 µs: nothing before, and it at that instant.
  clocks.advance(33365us);
  // A frame that is not due gives an empty result on the manual clock; 1001 / 30000 s is 33366.67
  // µs, cut to 33366.
  EXPECT_FALSE(source.captureFrame());
  clocks.advance(1us);
  expectFrame(1);
  // A caller that falls behind gets the newest frame.
  clocks.advance(std::chrono::microseconds(source.clock().frameTimeMicroseconds(11) - 33366));
  // Frame 11 is due at 367033 µs. Frames 2 to 10 came due in the same jump and are dropped, unlike
  // in the pacer, which skips none.
  expectFrame(11);
  source.stop();
  EXPECT_FALSE(source.captureFrame());
  clocks.advance(2s);
  ASSERT_TRUE(source.start());
  // The clock keeps its origin through the stop, so the restarted source counts the two stopped
  // seconds as elapsed instead of resuming at frame 12.
  const auto now = source.clock().frameTimeMicroseconds(11) + 2'000'000;
  // Searches for the last frame whose time is not past now. With now at 2367033 µs that is frame
  // 70, due near 2335667 µs, as frame 71 is due only at 2369033 µs.
  std::uint64_t atClock = 0;
  while (source.clock().frameTimeMicroseconds(atClock + 1) <= now) ++atClock;
  expectFrame(atClock);
}

// Two seconds' worth of pictures come out while the clock stands at its starting point, with
// timestamps still spaced 1001 / 60000 s apart.
TEST(ProgrammeVideoSource, FastPacingNeverWaitsForTheClock) {
  platform::ManualClocks clocks;  // never advanced
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  ProgrammeVideoSource source(sourceTestRate("59.94"), config, ProgrammePacing::fast, clocks);
  ASSERT_TRUE(source.start());
  for (std::uint64_t number = 0; number < 120; ++number) {
    auto frame = source.captureFrame();
    ASSERT_TRUE(frame) << number;
    EXPECT_EQ(frame->frameNumber, number);
    EXPECT_EQ(frame->timestamp, platform::MediaTime(static_cast<std::int64_t>(number) * 1001, 60000));
  }
}

TEST(ProgrammeVideoSource, WaitsOnTheRealClockForAFrameDueWithinAnInterval) {
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  // No clocks are passed, so real time applies. The second capture has to wait inside the call for
  // frame 1, where the manual clock test gets an empty result at once.
  ProgrammeVideoSource source(sourceTestRate("30"), config, ProgrammePacing::realTime);
  ASSERT_TRUE(source.start());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(source.captureFrame());
  const auto second = source.captureFrame();
  ASSERT_TRUE(second);
  // A stalled machine may be handed a later frame, since a late caller gets the newest one, so
  // only the lower bound can be required.
  EXPECT_GE(second->frameNumber, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 33ms);
}

// In real time each picture comes at its own time and a late caller gets
// the late picture, none skipped, the schedule moving back by the delay;
// fast, each comes at once.
// Either way the pacer tells how far the pictures have gone.
TEST(ProgrammePicturePacer, EveryPictureAtItsTimeOrAtOnce) {
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  for (const auto pacing : {ProgrammePacing::realTime, ProgrammePacing::fast}) {
    SCOPED_TRACE(pacing == ProgrammePacing::fast ? "fast" : "real time");
    platform::ManualClocks clocks;
    // The wrapped source is always fast, so any waiting seen here comes from the pacer alone.
    ProgrammePicturePacer pacer(
        std::make_shared<ProgrammeVideoSource>(sourceTestRate("30"), config, ProgrammePacing::fast, clocks),
        sourceTestRate("30"), pacing, clocks);
    EXPECT_FALSE(pacer.captureFrame());  // not started
    EXPECT_TRUE(pacer.keepsEveryPicture());
    ASSERT_TRUE(pacer.start());
    // Counts on across calls of expectFrames, so a skipped or repeated picture fails at the next
    // comparison.
    std::uint64_t expected = 0;
    const auto expectFrames = [&](std::uint64_t count) {
      for (std::uint64_t i = 0; i < count; ++i, ++expected) {
        const auto frame = pacer.captureFrame();
        ASSERT_TRUE(frame) << expected;
        EXPECT_EQ(frame->frameNumber, expected);
        // The position reached is the end of the last picture handed out, not its start: 33333 µs
        // after frame 0 and 66666 µs after frame 1, in whole microseconds rounded down.
        EXPECT_EQ(pacer.picturesReachedMicroseconds(), (expected + 1) * 1'000'000 / 30);
      }
    };
    EXPECT_EQ(pacer.picturesReachedMicroseconds(), 0u);
    expectFrames(1);
    if (pacing == ProgrammePacing::fast) {
      // A hold lets the first three through, then none until released.
      pacer.holdAfter(3);
      // The hold counts from the first picture of the run, not from the call. Frame 0 is already
      // out, so only frames 1 and 2 pass.
      expectFrames(2);
      EXPECT_FALSE(pacer.captureFrame());
      pacer.release();
      expectFrames(50);  // the clock never moved
      continue;
    }
    // Frame 1 is due at 33333 µs.
    clocks.advance(33332us);
    EXPECT_FALSE(pacer.captureFrame());
    clocks.advance(1us);
    expectFrames(1);
    // Ten frames late: the late one and the next at once, none skipped,
    // then the pace again from there.
    clocks.advance(std::chrono::microseconds(12 * 1'000'000 / 30 - 33333));
    // The clock now stands at 400000 µs, while frame 2 was due at 66666 µs. Frames 2 and 3 come
    // out together, and frame 4 needs another 33333 µs, so the backlog is not rushed out to catch
    // up with the clock.
    expectFrames(2);
    EXPECT_FALSE(pacer.captureFrame());
    clocks.advance(33333us);
    expectFrames(1);
    EXPECT_FALSE(pacer.captureFrame());
    pacer.stop();
    clocks.advance(1s);
    // A full second has passed and a picture would be due, so the empty result can only come from
    // the stop.
    EXPECT_FALSE(pacer.captureFrame());
  }
}

// A scheduled switch: the next picture in the new size and format, its
// number going on; a pause: the frames skipped are never drawn. A format
// the buffers refuse leaves the pictures as they were.
TEST(ProgrammeVideoSource, AReformatChangesTheNextPictureAndASkipLeavesFramesOut) {
  platform::ManualClocks clocks;
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  ProgrammeVideoSource source(sourceTestRate("30"), config, ProgrammePacing::fast, clocks);
  ASSERT_TRUE(source.start());
  // Checks the number and timestamp along with size and depth, because a reformat must change the
  // picture while the numbering runs on unbroken.
  const auto expectPicture = [&](std::uint64_t number, int width, int height, bool tenBit) {
    const auto frame = source.captureFrame();
    ASSERT_TRUE(frame) << number;
    EXPECT_EQ(frame->frameNumber, number);
    EXPECT_EQ(frame->timestamp, platform::MediaTime(static_cast<std::int64_t>(number), 30));
    const auto& picture = *frame->pixelBuffer;
    EXPECT_EQ(picture.width(), width) << number;
    EXPECT_EQ(picture.height(), height) << number;
    EXPECT_EQ(picture.formatInfo().storage == platform::SampleStorage::high10In16, tenBit) << number;
    const auto reading = sourceTestReading(picture);
    ASSERT_TRUE(reading) << number;
    EXPECT_EQ(reading->number, number);
    EXPECT_TRUE(reading->checkRight()) << number;
  };
  expectPicture(0, 320, 180, false);
  ASSERT_TRUE(source.reformat(sourceTestConfig(640, 360, core::ChromaSubsampling::yuv422, core::BitDepth::bit10,
                                               core::VTTransferFunction::pq)));
  // The source's info already describes the new format before any picture has been drawn in it.
  EXPECT_TRUE(source.sourceInfo()->isHDR);
  expectPicture(1, 640, 360, true);
  source.skipTo(10);
  // Frames 2 to 9 are left out, and the next picture carries both number 10 and the timestamp 10 /
  // 30 s.
  EXPECT_EQ(source.nextFrame(), 10u);
  source.skipTo(5);  // never back
  expectPicture(10, 640, 360, true);
  // A width of zero is refused. The next capture must still be 640 by 360 in ten bits and numbered
  // 11, so a failed reformat uses up no frame number either.
  const auto refused = source.reformat(sourceTestConfig(0, 360, core::ChromaSubsampling::yuv420, core::BitDepth::bit8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain, "ProgrammeVideoSource");
  expectPicture(11, 640, 360, true);
}

// A pause in real time: the pictures skipped never come, the next one at
// its own time; fast, at once.
TEST(ProgrammePicturePacer, ASkipWaitsForThePictureItSkipsTo) {
  const auto config = sourceTestConfig(320, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  for (const auto pacing : {ProgrammePacing::realTime, ProgrammePacing::fast}) {
    SCOPED_TRACE(pacing == ProgrammePacing::fast ? "fast" : "real time");
    platform::ManualClocks clocks;
    const auto pictures =
        std::make_shared<ProgrammeVideoSource>(sourceTestRate("30"), config, ProgrammePacing::fast, clocks);
    ProgrammePicturePacer pacer(pictures, sourceTestRate("30"), pacing, clocks);
    ASSERT_TRUE(pacer.start());
    ASSERT_TRUE(pacer.captureFrame());
    EXPECT_EQ(pacer.nextFrame(), 1u);
    // The source and the pacer each keep their own next frame, so a skip has to be made on both.
    // Moving only one would leave the pacer's schedule and the picture numbers apart.
    pictures->skipTo(30);
    pacer.skipTo(30);
    EXPECT_EQ(pacer.nextFrame(), 30u);
    if (pacing == ProgrammePacing::realTime) {
      // Frame 30 is due at exactly one second, so the pacer must hold it back one microsecond
      // before that.
      clocks.advance(999'999us);
      EXPECT_FALSE(pacer.captureFrame());
      clocks.advance(1us);
    }
    const auto resumed = pacer.captureFrame();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->frameNumber, 30u);
    // The skipped pictures count as passed: after frame 30 the position is 31 * 1000000 / 30 =
    // 1033333 µs, so sound that follows the pictures can move on past the pause.
    EXPECT_EQ(pacer.picturesReachedMicroseconds(), 31u * 1'000'000 / 30);
  }
}

// The bad size is reported by start and not by the constructor, and the source then behaves like
// one never started.
TEST(ProgrammeVideoSource, ASizeTheBuffersRefuseFailsTheStart) {
  platform::ManualClocks clocks;
  const auto config = sourceTestConfig(0, 180, core::ChromaSubsampling::yuv420, core::BitDepth::bit8);
  ProgrammeVideoSource source(sourceTestRate("30"), config, ProgrammePacing::fast, clocks);
  const auto started = source.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().domain, "ProgrammeVideoSource");
  EXPECT_FALSE(source.captureFrame());
}

// A frame rate with a sound format. The rate decides when flashes fall, the sample rate how finely
// a click can be placed.
struct SourceClickCase {
  const char* rate;
  int sampleRate;
  int channels;
};

class ProgrammeAudioSourceClicks : public ::testing::TestWithParam<SourceClickCase> {};

TEST_P(ProgrammeAudioSourceClicks, EachClickStartsAtItsFlashWithinOneSample) {
  const auto& c = GetParam();
  platform::ManualClocks clocks;
  ProgrammeAudioSource source(sourceTestRate(c.rate), c.channels, c.sampleRate, ProgrammePacing::fast, clocks);
  ASSERT_TRUE(source.start());
  EXPECT_EQ(source.sampleRate(), c.sampleRate);
  EXPECT_EQ(source.channelCount(), c.channels);
  std::vector<float> mono;
  // A block lasts 20 ms: 960 frames at 48000 Hz and 882 at 44100 Hz.
  const auto frames = static_cast<std::size_t>(c.sampleRate / 50);
  for (int block = 0; block < 175; ++block) {  // 3.5 s
    auto samples = source.nextSamples();
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->format, core::AudioSampleFormat::float32);
    ASSERT_EQ(samples->sampleRate, c.sampleRate);
    ASSERT_EQ(samples->channelCount, c.channels);
    ASSERT_EQ(core::byteCount(samples->data), frames * static_cast<std::size_t>(c.channels) * sizeof(float));
    // The samples gathered so far give the expected start, so a gap or overlap between blocks
    // shows up here.
    EXPECT_EQ(samples->timestamp, platform::MediaTime(static_cast<std::int64_t>(mono.size()), c.sampleRate));
    std::vector<float> values(frames * static_cast<std::size_t>(c.channels));
    std::memcpy(values.data(), samples->data->data(), samples->data->size());
    for (std::size_t i = 0; i < frames; ++i) {
      // Each channel must carry the same sound, which lets the onset search below work on the
      // first one alone.
      const float first = values[i * static_cast<std::size_t>(c.channels)];
      for (int channel = 1; channel < c.channels; ++channel)
        ASSERT_EQ(values[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(channel)], first);
      mono.push_back(first);
    }
  }
  // Click onsets: loud samples after at least a click's length of tone.
  std::vector<double> onsets;
  std::size_t quietSince = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (std::abs(mono[i]) <= 0.5f) continue;
    // The tone dips below the threshold within a click, so a loud sample opens a new click only
    // after a gap of more than 2 ms, 96 samples at 48000 Hz. The empty check admits the first
    // click, which may start at sample 0.
    if (onsets.empty() || i - quietSince > static_cast<std::size_t>(c.sampleRate / 500))
      onsets.push_back(static_cast<double>(i));
    // Holds the index of the latest loud sample, from which the next gap is measured.
    quietSince = i;
  }
  const auto& clock = source.clock();
  const auto perFlash = static_cast<std::uint64_t>(clock.rate().framesPerFlash());
  ASSERT_EQ(onsets.size(), 4u);  // at 0, ~1, ~2 and ~3 s
  for (std::size_t k = 0; k < onsets.size(); ++k) {
    // The time is worked out from the frame number and the rate's fraction. With 30 frames per
    // flash at 30000 / 1001, the third flash after the start would fall at 90 * 1001 / 30000 =
    // 3.003 s.
    const double flashSeconds = static_cast<double>(k * perFlash) * clock.rate().denominator / clock.rate().numerator;
    // A flash need not fall on a whole sample: 1.001 s at 44100 Hz is sample 44144.1, so the onset
    // may differ by less than one sample.
    EXPECT_LT(std::abs(onsets[k] / c.sampleRate - flashSeconds), 1.0 / c.sampleRate) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ProgrammeAudioSourceClicks,
                         ::testing::Values(SourceClickCase{"29.97", 48000, 2}, SourceClickCase{"25", 44100, 1},
                                           SourceClickCase{"59.94", 48000, 16}, SourceClickCase{"23.976", 44100, 6}));

TEST(ProgrammeAudioSource, RealTimeBlocksComeWhenCapturedAndResumeAtTheClock) {
  platform::ManualClocks clocks;
  ProgrammeAudioSource source(sourceTestRate("30"), 2, 48000, ProgrammePacing::realTime, clocks);
  EXPECT_FALSE(source.nextSamples());  // not started
  ASSERT_TRUE(source.start());
  // In real time a block comes out only when its last sample has been captured, so the block
  // starting at 0 is due at 20 ms.
  EXPECT_FALSE(source.nextSamples());  // the first block is not captured yet
  clocks.advance(20ms);
  auto first = source.nextSamples();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->timestamp, platform::MediaTime(0, 48000));
  EXPECT_FALSE(source.nextSamples());
  // Late: every block, in order, then nothing.
  clocks.advance(1s);
  for (std::int64_t block = 1; block <= 50; ++block) {
    auto samples = source.nextSamples();
    ASSERT_TRUE(samples) << block;
    EXPECT_EQ(samples->timestamp, platform::MediaTime(block * 960, 48000));
  }
  // The clock stands at 1020 ms, where block 50 has just ended. Late sound is delivered whole,
  // unlike late pictures from the video source.
  EXPECT_FALSE(source.nextSamples());
  source.stop();
  EXPECT_FALSE(source.nextSamples());
  clocks.advance(2s);
  ASSERT_TRUE(source.start());
  // The sound of the stopped two seconds is skipped: the source resumes at 3.02 s, sample 144960,
  // and that block again needs 20 ms to be captured.
  EXPECT_EQ(source.nextSample(), 3'020'000u * 48 / 1000);
  clocks.advance(20ms);
  auto resumed = source.nextSamples();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->timestamp, platform::MediaTime(144960, 48000));
}

// Fast sound that follows the pictures: a block once the pictures have
// reached its start, never more than a block ahead of them.
TEST(ProgrammeAudioSource, FastSoundKeepsPaceWithThePictures) {
  platform::ManualClocks clocks;  // never advanced
  ProgrammeAudioSource source(sourceTestRate("30"), 2, 48000, ProgrammePacing::fast, clocks);
  std::uint64_t pictures = 0;
  // The callback gives the microseconds the pictures have reached, and the source asks it anew as
  // it goes, so changing the variable is enough to release more sound.
  source.followPictures([&] { return pictures; });
  ASSERT_TRUE(source.start());
  const auto blocksUntilNone = [&] {
    std::vector<std::int64_t> starts;
    while (auto samples = source.nextSamples()) starts.push_back(samples->timestamp.value);
    return starts;
  };
  EXPECT_EQ(blocksUntilNone(), std::vector<std::int64_t>{0});
  pictures = 33'333;  // frame 0 handed out
  EXPECT_EQ(blocksUntilNone(), std::vector<std::int64_t>{960});
  pictures = 66'666;
  // Blocks starting at 40000 and 60000 µs are within reach of 66666 µs, and the one at 80000 µs is
  // not.
  EXPECT_EQ(blocksUntilNone(), (std::vector<std::int64_t>{1920, 2880}));
  pictures = 1'000'000;
  // Blocks 4 to 50 come out. Block 50 starts at exactly 1000000 µs, so a start equal to the
  // pictures' position counts as reached.
  EXPECT_EQ(blocksUntilNone().size(), 47u);
  EXPECT_EQ(source.nextSample(), 51u * 960);
}

// The sound of a pause is left out: the block that would start in it
// starts at its end, in real time once that block is captured.
TEST(ProgrammeAudioSource, TheSoundOfAPauseIsLeftOut) {
  for (const auto pacing : {ProgrammePacing::realTime, ProgrammePacing::fast}) {
    SCOPED_TRACE(pacing == ProgrammePacing::fast ? "fast" : "real time");
    platform::ManualClocks clocks;
    ProgrammeAudioSource source(sourceTestRate("30"), 2, 48000, pacing, clocks);
    // The range is in samples with its end exclusive: 1920 up to 4800, or 40 ms to 100 ms. The
    // block at 4800 is the first one heard again.
    source.leaveOut(2 * 960, 5 * 960);
    source.leaveOut(9, 9);  // empty: nothing left out
    ASSERT_TRUE(source.start());
    clocks.advance(40ms);
    std::vector<std::int64_t> starts;
    if (pacing == ProgrammePacing::realTime) {
      while (auto samples = source.nextSamples()) starts.push_back(samples->timestamp.value);
      EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 960}));
      clocks.advance(79ms);  // the block at 100 ms is captured at 120 ms
      EXPECT_FALSE(source.nextSamples());
      clocks.advance(1ms);
      const auto resumed = source.nextSamples();
      ASSERT_TRUE(resumed);
      EXPECT_EQ(resumed->timestamp.value, 5 * 960);
    } else {
      // Fast pacing needs no further clock time, so the blocks run straight across the gap from
      // 960 to 4800.
      for (int block = 0; block < 4; ++block) starts.push_back(source.nextSamples()->timestamp.value);
      EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 960, 5 * 960, 6 * 960}));
    }
  }
}

// Pictures late on the clock hold real-time sound back with them: the
// sound never gets ahead of the pictures, which the viewer plays together.
TEST(ProgrammeAudioSource, RealTimeSoundWaitsForLatePictures) {
  platform::ManualClocks clocks;
  ProgrammeAudioSource source(sourceTestRate("30"), 2, 48000, ProgrammePacing::realTime, clocks);
  std::uint64_t pictures = 0;
  source.followPictures([&] { return pictures; });
  ASSERT_TRUE(source.start());
  clocks.advance(1s);  // fifty blocks captured
  std::vector<std::int64_t> starts;
  while (auto samples = source.nextSamples()) starts.push_back(samples->timestamp.value);
  // Real-time sound has to pass two tests, captured by the clock and reached by the pictures. With
  // the pictures still at 0, only the block starting at 0 passes both.
  EXPECT_EQ(starts, std::vector<std::int64_t>{0});
  pictures = 100'000;  // three pictures handed out
  while (auto samples = source.nextSamples()) starts.push_back(samples->timestamp.value);
  // The list keeps block 0 from the first drain. The block at 4800 starts at exactly 100000 µs and
  // is therefore included.
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 960, 1920, 2880, 3840, 4800}));
}

TEST(ProgrammeAudioSource, RefusesAFormatOutOfRange) {
  platform::ManualClocks clocks;
  // Zero and 17 channels lie just outside what is accepted, as the click test runs with 1 and 16;
  // the last pair fails on its sample rate alone.
  for (const auto& [channels, rate] : {std::pair{0, 48000}, std::pair{17, 48000}, std::pair{2, 4000}}) {
    ProgrammeAudioSource source(sourceTestRate("30"), channels, rate, ProgrammePacing::fast, clocks);
    const auto started = source.start();
    ASSERT_FALSE(started) << channels << " " << rate;
    EXPECT_EQ(started.error().code, ProgrammeAudioSource::invalidFormatCode);
    EXPECT_FALSE(source.nextSamples());
  }
}

}  // namespace
}  // namespace qel::publish
