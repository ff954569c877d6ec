// The programme and the command line: frame times, flashes and clicks at
// every rate, drop-frame timecode, the pattern's code and patches at both
// depths, the encode session's forced keyframes, and one-line refusals of
// bad arguments, and where adaptive bitrate runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codecs/video_encode_session.hpp"
#include "publish/frame_pattern.hpp"
#include "publish/programme_loop_session.hpp"
#include "publish/programme.hpp"
#include "publish/publish_adaptive_bitrate.hpp"
#include "publish/publish_options.hpp"
#include "publish/publish_source.hpp"
#include "services/streamer/screen_sending_source.hpp"

namespace qel::publish {
namespace {

// One row of the clock test. The time is in whole microseconds and the label is compared as text,
// so the separator counts too: a semicolon before the frame number marks drop-frame labels, a
// colon the others.
struct RateCase {
  const char* text;
  std::uint64_t frame;
  std::uint64_t expectedUs;
  const char* expectedLabel;
};

TEST(ProgrammeClockTest, FrameTimesFlashesAndTimecodeAtEveryRate) {
  // The expected times follow from the exact rates, not the rounded names: at 23.976, frame 24
  // falls at 24 x 1001 / 24000 = 1.001 s. Labels count nominal frames from 01:00:00:00, so that
  // same frame reads 01:00:01:00. At 59.94 four labels are dropped instead of two, hence the 04 in
  // its row. Each drop-frame row uses the first frame of minute one, where the skip first shows.
  const std::vector<RateCase> cases{
      {"23.976", 24, 1'001'000, "01:00:01:00"},
      {"24", 48, 2'000'000, "01:00:02:00"},
      {"25", 25, 1'000'000, "01:00:01:00"},
      // Drop-frame: the first minute not divisible by ten skips labels 0 and 1.
      {"29.97", 1800, 60'060'000, "01:01:00;02"},
      {"30", 1800, 60'000'000, "01:01:00:00"},
      {"50", 50, 1'000'000, "01:00:01:00"},
      {"59.94", 3600, 60'060'000, "01:01:00;04"},
      {"60", 60, 1'000'000, "01:00:01:00"},
  };
  for (const auto& c : cases) {
    const auto rate = programmeRateNamed(c.text);
    // The rate is dereferenced on the next line, so an unknown name has to end the test here; an
    // EXPECT would carry on into an empty optional.
    ASSERT_TRUE(rate.has_value()) << c.text;
    const ProgrammeClock clock(*rate);
    EXPECT_EQ(clock.frameTimeMicroseconds(c.frame), c.expectedUs) << c.text;
    EXPECT_EQ(clock.timecode(c.frame).description(), c.expectedLabel) << c.text;
    EXPECT_TRUE(clock.isFlash(0));
    // A flash comes back after exactly one period and, with the check on frame 1 below, does not
    // spill into the next frame.
    EXPECT_TRUE(clock.isFlash(static_cast<std::uint64_t>(rate->framesPerFlash())));
    EXPECT_FALSE(clock.isFlash(1));
  }
  // Names are matched exactly, not to the nearest rate: 29.976 looks like a mixture of two valid
  // names and must be refused, as must an empty one.
  EXPECT_FALSE(programmeRateNamed("29.976").has_value());
  EXPECT_FALSE(programmeRateNamed("").has_value());
}

TEST(ProgrammeAudioTest, EachClickStartsAtItsFlashFrameAndTheToneFillsTheRest) {
  // Three of the four rates are fractional, where a frame's time need not fall on a whole 48 kHz
  // sample; 50 is the plain case beside them.
  for (const char* text : {"23.976", "29.97", "50", "59.94"}) {
    const ProgrammeClock clock(*programmeRateNamed(text));
    const ProgrammeAudio audio(clock, 2);
    for (const std::uint64_t flash : {0u, 1u, 7u}) {
      const std::uint64_t frame = flash * static_cast<std::uint64_t>(clock.rate().framesPerFlash());
      // The two bounds below pin this to the frame time in samples, rounded down. At 23.976, frame
      // 24 is at 1.001 s and so starts at sample 48048. The 1e-9 in the first bound absorbs
      // floating-point error when both sides are equal.
      const std::uint64_t start = clock.frameAudioSample(frame);
      // The click starts less than one sample before the frame's time.
      EXPECT_LE(static_cast<double>(start) / 48000.0,
                static_cast<double>(clock.frameTimeMicroseconds(frame)) / 1e6 + 1e-9);
      EXPECT_GT(static_cast<double>(start + 1) / 48000.0,
                static_cast<double>(clock.frameTimeMicroseconds(frame)) / 1e6);
      // Flash 0 starts at sample 0, which has no predecessor; the unsigned subtraction would wrap
      // round to a huge position.
      if (start > 0) EXPECT_FALSE(audio.isClick(start - 1)) << text;
      EXPECT_TRUE(audio.isClick(start)) << text;
      // The click covers the half-open range from start to start + kClickSamples: its last sample
      // is in, the one after it is out.
      EXPECT_TRUE(audio.isClick(start + ProgrammeAudio::kClickSamples - 1)) << text;
      EXPECT_FALSE(audio.isClick(start + ProgrammeAudio::kClickSamples)) << text;
    }
    // Room for 960 interleaved stereo frames, 20 ms at 48 kHz. The renderer is given no separate
    // count, so the buffer's size sets how much it writes.
    std::vector<float> samples(2 * 960);
    audio.render(48000 * 3 / 2, samples);  // half a second past a flash: tone only
    float peak = 0;
    // Steps over left and right pairs: both channels must carry the very same value, so the peak
    // needs reading from one of them.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      EXPECT_EQ(samples[i], samples[i + 1]);
      peak = std::max(peak, std::abs(samples[i]));
    }
    // The tolerance allows for the sampled tone not landing exactly on its crest within the 20 ms
    // block.
    EXPECT_NEAR(peak, ProgrammeAudio::kToneAmplitude, 0.01) << text;
  }
}

// A picture drawn into planes of its own, read back with the shared reader.
struct DrawnPicture {
  int width;
  int height;
  int depth;
  // Luma, then the two chroma planes at half width and half height. Samples take one byte at depth
  // 8, otherwise two bytes with the low one first. Rows are packed without padding, which the
  // index arithmetic in sample() and flipCodeBlock() relies on.
  std::array<std::vector<std::uint8_t>, 3> planes;

  // Sizes the planes first and then draws through views that point into them, so the vectors must
  // not be resized between the two steps. Width and height should be even, as in all the tests
  // here, because the chroma planes halve both with integer division.
  DrawnPicture(int w, int h, int d, std::uint32_t frame, bool flash) : width(w), height(h), depth(d) {
    const int bytes = d == 8 ? 1 : 2;
    planes[0].resize(static_cast<std::size_t>(w * h * bytes));
    planes[1].resize(static_cast<std::size_t>(w / 2 * h / 2 * bytes));
    planes[2].resize(planes[1].size());
    std::array<PlaneView, 3> views{
        PlaneView{planes[0].data(), w * bytes, w, h},
        PlaneView{planes[1].data(), w / 2 * bytes, w / 2, h / 2},
        PlaneView{planes[2].data(), w / 2 * bytes, w / 2, h / 2},
    };
    drawPattern(views, w, d, frame, true, flash);
  }
  // Returns the sample on the 8-bit scale whatever the depth, so tests can compare with one set of
  // numbers. At depth 10 the bytes AC 03 make 940, and 940 >> 2 gives 235; the two lowest bits are
  // lost. For planes 1 and 2, x and y are chroma coordinates, half the luma ones. There is no
  // range check, so callers must stay inside the plane.
  int sample(int plane, int x, int y) const {
    const int w = plane == 0 ? width : width / 2;
    const auto& p = planes[static_cast<std::size_t>(plane)];
    if (depth == 8) return p[static_cast<std::size_t>(y * w + x)];
    const auto at = static_cast<std::size_t>(2 * (y * w + x));
    return (p[at] | (p[at + 1] << 8)) >> (depth - 8);
  }
  // The shared reader is told the real depth, so samples are shifted back up to that scale: 235
  // becomes 940 at depth 10. The bits that sample() dropped come back as zeros, which is harmless
  // for telling black from white.
  std::optional<std::uint32_t> number() const {
    return readFrameCode(width, height, depth, [&](int x, int y) { return sample(0, x, y) << (depth - 8); });
  }
  // Reads as number() does but also wants the check row at the bottom; the result is empty when
  // the picture has no room for it.
  std::optional<FrameCodeReading> checked() const {
    return readCheckedFrameCode(width, height, depth, [&](int x, int y) { return sample(0, x, y) << (depth - 8); });
  }
  // Turns the block of code bit `bit` (0-15 the number, 16-23 the check
  // byte) from black to white or back.
  void flipCodeBlock(int bit) {
    const int block = frameCodeBlockSize(width);
    // The number's blocks lie along the top edge and the check byte's along the bottom edge, both
    // starting at the left. Bit 18, for example, is the third block of the bottom row: 18 % 16 =
    // 2, so its left edge is two blocks in.
    const int top = bit < kFrameCodeBits ? 0 : height - block;
    const int left = (bit % kFrameCodeBits) * block;
    const int white = 235 << (depth - 8);
    const int black = 16 << (depth - 8);
    for (int y = top; y < top + block; ++y) {
      for (int x = left; x < left + block; ++x) {
        // The new value is chosen per pixel from the current one, against a threshold of mid-grey.
        // A block drawn at 235 turns to 16 and a second call brings 235 back, so a test can undo
        // its damage by calling again with the same bit.
        const int value = sample(0, x, y) << (depth - 8) >= (128 << (depth - 8)) ? black : white;
        auto& p = planes[0];
        if (depth == 8) {
          p[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(value);
        } else {
          // Two bytes per sample, low byte first, matching how sample() puts them together: 940 is
          // stored as AC 03.
          const auto at = static_cast<std::size_t>(2 * (y * width + x));
          p[at] = static_cast<std::uint8_t>(value & 0xFF);
          p[at + 1] = static_cast<std::uint8_t>(value >> 8);
        }
      }
    }
  }
};

TEST(FramePatternTest, CodePatchesAndFlashAtBothDepths) {
  for (const int depth : {8, 10}) {
    // The block size and the patch layout depend on the picture's size, so a small and a large
    // picture are both checked at each depth.
    for (const auto& [w, h] : {std::pair{320, 180}, std::pair{1920, 1080}}) {
      // 0xBEEF sets an uneven mix of ones and zeros that differs from its own bit reversal, so a
      // code drawn or read in the wrong order would not pass unnoticed.
      const DrawnPicture picture(w, h, depth, 0xBEEF, false);
      EXPECT_EQ(picture.number(), 0xBEEFu) << w << " " << depth;
      // Outside code and patches the pattern is the one the test material
      // draws, sample for sample.
      EXPECT_EQ(picture.sample(0, w - 1, h - 1), patternSample(0, w - 1, h - 1, 0xBEEF, w));
      EXPECT_EQ(picture.sample(1, 5, 3), patternSample(1, 5, 3, 0xBEEF, w));
      EXPECT_EQ(picture.sample(2, 5, 3), patternSample(2, 5, 3, 0xBEEF, w));
      const auto layout = patchLayout(w, h);
      ASSERT_TRUE(layout.has_value());
      for (std::size_t p = 0; p < programmePatches().size(); ++p) {
        // Patches stand side by side from the left edge. Sampling the middle of each keeps the
        // check clear of the borders between neighbours, and halving x and y below gives the same
        // spot in the chroma planes.
        const int x = static_cast<int>(p) * layout->width + layout->width / 2;
        const int y = layout->top + layout->height / 2;
        EXPECT_EQ(picture.sample(0, x, y), programmePatches()[p].y);
        EXPECT_EQ(picture.sample(1, x / 2, y / 2), programmePatches()[p].cb);
        EXPECT_EQ(picture.sample(2, x / 2, y / 2), programmePatches()[p].cr);
      }
      // A flash frame is white over the middle of the picture, yet its number must still read
      // back, so the code has to be drawn on top of the flash. Chroma 128 is neutral, without
      // colour; h / 4 is the middle row of a plane that is h / 2 high.
      const DrawnPicture flash(w, h, depth, 7, true);
      EXPECT_EQ(flash.number(), 7u);
      EXPECT_EQ(flash.sample(0, w / 2, h / 2), 235);
      EXPECT_EQ(flash.sample(1, 3, h / 4), 128);
    }
  }
  // A picture too small for the patches gets no layout at all rather than a squeezed one.
  EXPECT_FALSE(patchLayout(100, 20).has_value());
}

// The check byte below the number: right on every picture drawn (flash
// frames too, and past 16 bits, where the number wraps), and any single
// damaged block of the 24 makes it wrong.
TEST(FramePatternTest, TheCheckByteCatchesAnyOneDamagedBlock) {
  struct Case {
    int width;
    int height;
    int depth;
    std::uint32_t frame;
    bool flash;
  };
  // The rows cover number 0, a flash frame, the largest 16-bit number, and 0x12345, which needs 17
  // bits and must read back as 0x2345.
  const std::vector<Case> cases{
      {320, 180, 8, 0, false},        {320, 180, 8, 1, true},          {640, 360, 8, 0xBEEF, false},
      {1280, 720, 10, 0xFFFF, false}, {1280, 720, 10, 0x12345, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth << " frame " << c.frame);
    // Not const, unlike the pictures in the test above, because the loop below damages it in
    // place.
    DrawnPicture picture(c.width, c.height, c.depth, c.frame, c.flash);
    const auto reading = picture.checked();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->number, c.frame & 0xFFFF);
    EXPECT_TRUE(reading->checkRight());
    // Each pass flips one block, expects a wrong check, and flips it back, so every block is tried
    // alone on an otherwise whole picture. Blocks of the check byte itself count as well: damage
    // there must also show.
    for (int bit = 0; bit < kFrameCodeBits + kFrameCheckBits; ++bit) {
      picture.flipCodeBlock(bit);
      EXPECT_FALSE(picture.checked()->checkRight()) << "block " << bit;
      picture.flipCodeBlock(bit);
    }
  }
  // Pictures one block row high hold the number but not the check byte.
  EXPECT_FALSE(readCheckedFrameCode(320, 12, 8, [](int, int) { return 16; }).has_value());
  // Same size and same all-black samples as in the line above, so the refusal there comes from the
  // missing second row of blocks and not from the picture's contents.
  EXPECT_TRUE(readFrameCode(320, 12, 8, [](int, int) { return 16; }).has_value());
}

// Encodes eight small frames per codec with a keyframe forced on frame 5, then checks that the
// units come out complete, in input order, and with keyframes just where expected. A second
// session checks all-intra coding, and a last one a format that must be refused.
TEST(VideoEncodeSessionTest, ForcedKeyframesLandOnTheirFrameInEveryCodec) {
  struct Case {
    codecs::EncodeCodec codec;
    int depth;
  };
  for (const Case c :
       {Case{codecs::EncodeCodec::h264, 8}, Case{codecs::EncodeCodec::hevc, 10}, Case{codecs::EncodeCodec::av1, 8}}) {
    codecs::VideoEncodeSettings settings;
    settings.codec = c.codec;
    settings.width = 320;
    settings.height = 180;
    settings.bitDepth = c.depth;
    settings.bitrate = 1'000'000;
    auto session = codecs::VideoEncodeSession::create(settings);
    ASSERT_TRUE(session) << session.error();
    std::vector<codecs::EncodedVideoUnit> units;
    for (int frame = 0; frame < 8; ++frame) {
      // The session hands its input planes to the callback, which draws straight into them through
      // views. Their stride is taken from the session because it may be wider than the picture.
      auto out = (*session)->encode(frame, frame == 5, [&](const std::array<codecs::EncodePlane, 3>& planes) {
        std::array<PlaneView, 3> views;
        for (std::size_t p = 0; p < 3; ++p)
          views[p] = PlaneView{planes[p].data, planes[p].stride, planes[p].width, planes[p].height};
        drawPattern(views, 320, c.depth, static_cast<std::uint32_t>(frame), true, false);
      });
      ASSERT_TRUE(out) << out.error();
      // An encoder may hold frames back, so one call need not return exactly one unit. The units
      // are gathered here and counted after the flush.
      units.insert(units.end(), out->begin(), out->end());
    }
    // Draining has to come after the last frame; without it, units still held in the encoder would
    // be missing from the count below.
    auto rest = (*session)->flush();
    ASSERT_TRUE(rest);
    units.insert(units.end(), rest->begin(), rest->end());
    ASSERT_EQ(units.size(), 8u) << codecs::encodeCodecName(c.codec);
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Units must leave in the order the frames went in, with no reordering, for the index to
      // equal the frame number.
      EXPECT_EQ(units[i].frameNumber, static_cast<std::int64_t>(i));
      // Frame 0 is a keyframe without being asked for. Frame 5 is one because it was forced, and
      // the other six must not be, which also requires the default keyframe interval to be longer
      // than these eight frames.
      EXPECT_EQ(units[i].isKeyframe, i == 0 || i == 5) << codecs::encodeCodecName(c.codec) << " frame " << i;
    }
  }
  // All intra, as the encoder configuration says: every frame a keyframe,
  // whatever the interval.
  codecs::VideoEncodeSettings allIntra;
  allIntra.width = 320;
  allIntra.height = 180;
  // With an interval of 30 just frame 0 of these four would be a keyframe, so the later frames
  // pass only if allIntra overrides the interval.
  allIntra.keyframeInterval = 30;
  allIntra.allIntra = true;
  auto intra = codecs::VideoEncodeSession::create(allIntra);
  ASSERT_TRUE(intra) << intra.error();
  for (int frame = 0; frame < 4; ++frame) {
    auto out = (*intra)->encode(frame, false, [](const std::array<codecs::EncodePlane, 3>& planes) {
      std::array<PlaneView, 3> views;
      for (std::size_t p = 0; p < 3; ++p)
        views[p] = PlaneView{planes[p].data, planes[p].stride, planes[p].width, planes[p].height};
      drawPattern(views, 320, 8, 0, true, false);
    });
    // Stricter than the loop above: every call must return its own unit at once, with nothing held
    // back for a flush. The && keeps a failed result from being dereferenced.
    ASSERT_TRUE(out && out->size() == 1u);
    EXPECT_TRUE(out->front().isKeyframe) << "frame " << frame;
  }
  // Sets no codec, so the refusal rests on the settings' default codec together with the 10-bit
  // depth. It must come from create(), before any frame is drawn.
  codecs::VideoEncodeSettings tenBitH264;
  tenBitH264.width = 320;
  tenBitH264.height = 180;
  tenBitH264.bitDepth = 10;
  EXPECT_FALSE(codecs::VideoEncodeSession::create(tenBitH264).has_value());
}

// The parser has to step over the switch and its path wherever they stand and still read the
// options around them.
TEST(PublishCommandLineTest, TheBenchConfigurationSwitchAndItsPathAreLeftToTheBench) {
  const std::vector<std::vector<std::string>> commandLines{
      {"--qel-bench-config", "bench.json", "--codec", "hevc"},
      {"--codec", "hevc", "--qel-bench-config", "--size"},  // the path is whatever follows
      {"--codec", "hevc", "--qel-bench-config"},            // last: the environment names it
  };
  for (const auto& arguments : commandLines) {
    const auto parsed = parseCommandLine(arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->options->codec, codecs::EncodeCodec::hevc);
    // In the second command line --size is swallowed as the path. The width staying at its default
    // shows that it was not also read as an option.
    EXPECT_EQ(parsed->options->width, 1280);
  }
}

TEST(PublishCommandLineTest, BadArgumentsGiveOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    // Only the start is compared, since a message may go on to list the valid choices or give a
    // reason.
    const char* messageStart;
  };
  // Some rows show how options interact. A transfer of pq raises the default depth to 10, so h264
  // is what gets refused, while an explicit depth of 8 puts the blame on the transfer. A scheduled
  // change does not raise the depth, so 2:transfer=pq fails on its own. The nan row matters
  // because nan compares false with everything, so a plain test for negative times would let it
  // through.
  const std::vector<Case> cases{
      {{"--codec", "vp9"}, "unknown codec: vp9"},
      {{"--size", "100x100"}, "unsupported size 100x100"},
      {{"--size", "4096x2160"}, "unsupported size 4096x2160"},
      {{"--size", "big"}, "unknown size: big"},
      {{"--rate", "31"}, "unknown rate: 31"},
      {{"--transfer", "log"}, "unknown transfer: log"},
      {{"--codec", "h264", "--transfer", "pq"}, "h264 is sent at 8 bits only"},
      {{"--transfer", "hlg", "--bit-depth", "8"}, "hlg needs 10 bits"},
      {{"--channels", "17"}, "unsupported channel count 17"},
      {{"--duration", "-1"}, "the duration must be"},
      {{"--relay", "https://192.0.2.1:4443"}, "relay https://192.0.2.1:4443 is not on this machine"},
      {{"--bitrate"}, "unknown option or missing value: --bitrate"},
      {{"--frobnicate", "1"}, "unknown option: --frobnicate"},
      {{"--at", "2"}, "invalid change 2: SECONDS:CHANGE"},
      {{"--at", "-1:restart"}, "invalid change time in -1:restart"},
      {{"--at", "nan:restart"}, "invalid change time in nan:restart"},
      {{"--at", "2:rewind"}, "unknown change in 2:rewind"},
      {{"--at", "2:restart=now"}, "unknown change in 2:restart=now"},
      {{"--at", "2:transfer=log"}, "unknown transfer in 2:transfer=log"},
      {{"--at", "2:size=big"}, "invalid size in 2:size=big"},
      {{"--at", "2:size=100x100"}, "change 2:size=100x100: unsupported size 100x100"},
      {{"--at", "2:pause=0"}, "invalid pause in 2:pause=0"},
      {{"--at", "2:transfer=pq"}, "change 2:transfer=pq: pq needs 10 bits"},
      {{"--pause-at", "5"}, "--pause-at and --pause-for go together"},
      {{"--pause-for", "0"}, "invalid --pause-for value: 0"},
      {{"--loop", "0"}, "invalid --loop value: 0"},
      {{"--loop", "61"}, "unsupported loop of 61 s"},
      {{"--loop", "2", "--at", "1:size=100x100"}, "change 1:size=100x100: unsupported size 100x100"},
      {{"--service", "https://127.0.0.1:8443", "--streamer-key", "sk-9", "--room-key", "dev", "--room-url",
        "qel-room://127.0.0.1:4446/dev", "--room-token", "t"},
       "--service and --room-url/--room-token do not go together"},
      {{"--service", "https://127.0.0.1:8443", "--room-key", "dev"},
       "--service needs a streamer key: --streamer-key KEY or QEL_STREAMER_KEY"},
      {{"--service", "https://127.0.0.1:8443", "--streamer-key", "sk-9"}, "--service needs --room-key KEY"},
      {{"--service", "qel-room://127.0.0.1:4446", "--streamer-key", "sk-9", "--room-key", "dev"},
       "not a service URL: qel-room://127.0.0.1:4446"},
      {{"--service", "https://192.0.2.1:8443", "--streamer-key", "sk-9", "--room-key", "dev"},
       "service https://192.0.2.1:8443 is not on this machine"},
      {{"--streamer-key", "sk-9", "--room-key", "dev"},
       "--streamer-key, --room-key and --stream-name go with --service"},
      {{"--source", "camera"}, "unknown source: camera"},
      {{"--source", "file"}, "the source file needs its name: file:PATH"},
      {{"--source", "file:"}, "the source file needs its name: file:PATH"},
      {{"--source", "ndi:"}, "the source ndi needs its name: ndi:NAME"},
      {{"--source", "programme:loud"}, "the source programme takes no argument"},
      {{"--source", "screen:tv"}, "not an X display: tv"},
      {{"--source", "screen::x"}, "not an X display: :x"},
      {{"--source", "decklink:"}, "the source decklink: names no card"},
      {{"--source", "test-signal:Plaid"}, "unknown test signal pattern: Plaid (SMPTE Bars, "},
      {{"--source", "screen", "--audio", "loud"}, "unknown audio: loud"},
      {{"--source", "file:/take.mp4", "--at", "2:restart"},
       "--at goes with the programme only, not with the source file"},
      {{"--source", "screen", "--loop", "2"}, "--loop goes with the programme only"},
      {{"--fast", "--source", "test-signal"}, "--fast goes with the programme only"},
      {{"--source", "ndi:Cam", "--pause-at", "1", "--pause-for", "1"}, "--pause-at goes with the programme only"},
      {{"--source", "decklink", "--transfer", "sdr"}, "--transfer goes with the programme only"},
      {{"--source", "file:/take.mp4", "--codec", "av1"}, "av1 is sent with the programme only"},
      {{"--repeat"}, "--repeat goes with the source file only"},
      {{"--source", "file:/take.mp4", "--audio", "system"}, "--audio goes with the source screen only"},
      {{"--source", "screen", "--simulated"}, "--simulated goes with the source decklink only"},
      {{"--source", "decklink", "--simulated-unplug-after", "2"}, "--simulated-unplug-after goes with --simulated"},
      {{"--source", "decklink", "--simulated", "--simulated-unplug-after", "0"},
       "invalid --simulated-unplug-after value: 0"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments);
    // Ends the test if a bad command line is accepted, because error() may be read only when there
    // is no value.
    ASSERT_FALSE(parsed.has_value()) << c.messageStart;
    EXPECT_EQ(parsed.error().exitStatus, 2);
    EXPECT_TRUE(parsed.error().message.starts_with(c.messageStart)) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
    // Rows that carry a streamer key all use sk-9, so this search proves the key is not echoed
    // into an error that may end up in a terminal or log.
    EXPECT_EQ(parsed.error().message.find("sk-9"), std::string::npos) << "a streamer key in " << parsed.error().message;
  }
  const auto hdr = parseCommandLine({"--codec", "hevc", "--transfer", "pq", "--size", "3840x2160", "--rate", "59.94"});
  ASSERT_TRUE(hdr.has_value()) << hdr.error().message;
  // The command line names no depth: choosing pq was enough to raise it to 10.
  EXPECT_EQ(hdr->options->bitDepth, 10);
  const auto settings = hdr->options->encodeSettings();
  // 16 is the standard video signalling code for the PQ transfer. HDR metadata must go along with
  // it.
  EXPECT_EQ(settings.transferCharacteristics, 16);
  EXPECT_TRUE(settings.hdr.has_value());
  // 60 frames at 59.94 last 1.001 s, so a keyframe comes about once a second.
  EXPECT_EQ(settings.keyframeInterval, 60);
  EXPECT_TRUE(parseCommandLine({"--help"})->help);

  // The schedule comes out in time order, --pause-at/--pause-for as one pause.
  const auto ordered =
      parseCommandLine({"--codec", "hevc", "--transfer", "pq", "--at", "4:restart", "--at", "2.5:transfer=sdr",
                        "--pause-at", "3", "--pause-for", "1.5", "--at", "2.5:size=640x360"});
  // The changes were given out of order on purpose, with two of them at 2.5 s.
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message;
  std::vector<std::string> described;
  for (const auto& change : ordered->options->schedule) described.push_back(describeScheduledChange(change));
  // Sorting is by time and must be stable: at 2.5 s the transfer change stays ahead of the size
  // change, as typed. The --pause-at and --pause-for pair becomes an ordinary pause entry and
  // takes its place at 3 s.
  EXPECT_EQ(described, (std::vector<std::string>{"2.5:transfer=sdr", "2.5:size=640x360", "3:pause=1.5", "4:restart"}));
  EXPECT_TRUE(parseCommandLine({"--relay", "https://[::1]:4443", "--allow-remote"}).has_value());
  EXPECT_TRUE(isLoopbackRelayUrl("https://[::1]:4443"));
  EXPECT_TRUE(isLoopbackRelayUrl("https://localhost"));
  // The host must match as a whole. A name that merely begins with the loopback address is an
  // ordinary remote host.
  EXPECT_FALSE(isLoopbackRelayUrl("https://127.0.0.1.example.com:4443"));
}

// What --source names, with the options of its kind.
TEST(PublishCommandLineTest, TheSourceKindsAndTheirArguments) {
  using services::streamer::ScreenSound;
  struct Case {
    std::vector<std::string> arguments;
    PublishSource source;
    PublishSourceAudio audio;
    const char* described;
  };
  // Only the first colon separates the kind from its argument, so later ones stay in it:
  // file:/media/a:b.mp4 keeps its inner colon, and screen::1 yields the display :1. An absent
  // argument is stored as an empty string, and the kind then uses its default.
  const std::vector<Case> cases{
      {{}, {PublishSourceKind::programme, ""}, {}, "the programme"},
      {{"--source", "programme"}, {PublishSourceKind::programme, ""}, {}, "the programme"},
      {{"--source", "file:/media/a:b.mp4", "--repeat"},
       {PublishSourceKind::file, "/media/a:b.mp4"},
       {},
       "file /media/a:b.mp4"},
      {{"--source", "screen"}, {PublishSourceKind::screen, ""}, {}, "the screen"},
      {{"--source", "screen::1", "--audio", "system"},
       {PublishSourceKind::screen, ":1"},
       {ScreenSound::system, ""},
       "screen :1"},
      {{"--source", "screen:host:0.1", "--audio", "input:USB Mic"},
       {PublishSourceKind::screen, "host:0.1"},
       {ScreenSound::input, "USB Mic"},
       "screen host:0.1"},
      {{"--source", "ndi:HOST (Cam)"}, {PublishSourceKind::ndi, "HOST (Cam)"}, {}, "NDI HOST (Cam)"},
      {{"--source", "decklink", "--simulated"}, {PublishSourceKind::decklink, ""}, {}, "the DeckLink input"},
      {{"--source", "decklink:Capture Sim"}, {PublishSourceKind::decklink, "Capture Sim"}, {}, "DeckLink Capture Sim"},
      {{"--source", "test-signal"}, {PublishSourceKind::testSignal, ""}, {}, "test signal SMPTE Bars"},
      {{"--source", "test-signal:75% Bars"}, {PublishSourceKind::testSignal, "75% Bars"}, {}, "test signal 75% Bars"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << c.described << ": " << parsed.error().message;
    EXPECT_EQ(parsed->options->source, c.source) << c.described;
    EXPECT_EQ(parsed->options->sourceAudio, c.audio) << c.described;
    // For a test signal without an argument the stored name stays empty, yet the description still
    // names the default pattern.
    EXPECT_EQ(describePublishSource(parsed->options->source), c.described);
  }
  const auto help = helpText();
  for (const char* kind : {"programme", "file:PATH", "screen[:DISPLAY]", "ndi:NAME", "decklink[:DEVICE]",
                           "test-signal[:PATTERN]", "--repeat", "--simulated"})
    EXPECT_NE(help.find(kind), std::string::npos) << kind;
}

// The key comes from the command line, else from the environment, and only
// with --service.
TEST(PublishCommandLineTest, TheStreamerKeyComesFromTheCommandLineOrElseTheEnvironment) {
  // The environment's value is passed to the parser as an argument, so the test neither reads nor
  // changes the real environment of the process.
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> environment;
    std::optional<std::string> key;
  };
  const std::vector<std::string> service{"--service", "https://127.0.0.1:8443", "--room-key", "dev"};
  // Puts the service options in front of the given ones. The vector is taken by value, so each row
  // gets its own copy.
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), service.begin(), service.end());
    return more;
  };
  // The third row gives both keys and the command line wins. In the last row a key in the
  // environment without --service is quietly ignored, whereas the same key on the command line is
  // an error, as the bad-argument rows show.
  const std::vector<Case> cases{
      {with({"--streamer-key", "sk-line"}), std::nullopt, "sk-line"},
      {with({}), "sk-environment", "sk-environment"},
      {with({"--streamer-key", "sk-line"}), "sk-environment", "sk-line"},
      {{}, "sk-environment", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments, c.environment);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->options->streamerKey, c.key);
  }
  const auto named = parseCommandLine(with({"--streamer-key", "sk-line", "--stream-name", "Cam 1"}));
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->options->serviceUrl, "https://127.0.0.1:8443");
  EXPECT_EQ(named->options->serviceRoomKey, "dev");
  EXPECT_EQ(named->options->streamName, "Cam 1");
  EXPECT_FALSE(named->options->roomType) << "the room's type comes with the room";
}

namespace encoder_format_cases {

// The streamer's encoder has the last word on codec, chroma, depth and
// colour; its reason ends the one line.
TEST(PublishCommandLineTest, FormatsTheEncoderRefusesEndWithItsReason) {
  constexpr std::string_view tuple = "unsupported codec/chroma/depth tuple";
  constexpr std::string_view hdr =
      "PQ/HLG delivery requires HEVC 10-bit; enable an explicit HDR-to-SDR transform for 8-bit/H.264 viewers";
  struct Case {
    std::vector<std::string> arguments;
    std::string_view start;
    std::string_view reason;
  };
  // The last two rows have an empty reason because the refusal there ends without the encoder's
  // text. In the row with a scheduled hlg, the change's own text comes first, then the problem,
  // then the encoder's reason.
  const std::vector<Case> cases{
      {{"--chroma", "4:2:2"}, "h264 4:2:2 8-bit cannot be sent: ", tuple},
      {{"--codec", "hevc", "--chroma", "4:2:2"}, "hevc 4:2:2 8-bit cannot be sent: ", tuple},
      {{"--bit-depth", "10", "--chroma", "4:4:4"}, "h264 is sent at 8 bits only: ", tuple},
      {{"--codec", "h264", "--transfer", "hlg"}, "h264 is sent at 8 bits only: ", hdr},
      {{"--codec", "hevc", "--transfer", "pq", "--bit-depth", "8"}, "pq needs 10 bits: ", hdr},
      {{"--codec", "hevc", "--at", "2:transfer=hlg"}, "change 2:transfer=hlg: hlg needs 10 bits: ", hdr},
      {{"--codec", "av1", "--chroma", "4:4:4"}, "av1 is sent at 4:2:0 only, not 4:4:4", ""},
      {{"--chroma", "4:1:1"}, "unknown chroma: 4:1:1 (4:2:0, 4:2:2 or 4:4:4)", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_FALSE(parsed.has_value()) << c.start;
    EXPECT_EQ(parsed.error().exitStatus, 2);
    // The whole message is compared, not just its start, so nothing may follow the reason.
    EXPECT_EQ(parsed.error().message, std::string(c.start) + std::string(c.reason));
  }
}

TEST(PublishCommandLineTest, OptionsMapOntoTheEncodersSettings) {
  struct VideoCase {
    std::vector<std::string> arguments;
    core::VideoCodec codec;
    core::ChromaSubsampling chroma;
    core::BitDepth depth;
    core::VTTransferFunction transfer;
    platform::FourCharCode pixelFormat;
  };
  using core::ChromaSubsampling;
  // The first row is the default. The second changes just the chroma, and the pixel format follows
  // it; the last asks for pq without a depth and must still come out as 10 bits.
  const std::vector<VideoCase> video{
      {{},
       core::VideoCodec::h264,
       ChromaSubsampling::yuv420,
       core::BitDepth::bit8,
       core::VTTransferFunction::bt709,
       platform::fourCC("420v")},
      {{"--chroma", "4:4:4"},
       core::VideoCodec::h264,
       ChromaSubsampling::yuv444,
       core::BitDepth::bit8,
       core::VTTransferFunction::bt709,
       platform::fourCC("444v")},
      {{"--codec", "hevc", "--bit-depth", "10", "--chroma", "4:2:2"},
       core::VideoCodec::hevc,
       ChromaSubsampling::yuv422,
       core::BitDepth::bit10,
       core::VTTransferFunction::bt709,
       platform::fourCC("x422")},
      {{"--codec", "hevc", "--transfer", "pq"},
       core::VideoCodec::hevc,
       ChromaSubsampling::yuv420,
       core::BitDepth::bit10,
       core::VTTransferFunction::pq,
       platform::fourCC("x420")},
  };
  for (const auto& c : video) {
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto config = parsed->options->encoderConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->codec, c.codec);
    EXPECT_EQ(config->chromaSubsampling, c.chroma);
    EXPECT_EQ(config->bitDepth, c.depth);
    EXPECT_EQ(config->transferFunction, c.transfer);
    // Of these rows just the pq one carries HDR metadata; the bt709 ones must have none.
    EXPECT_EQ(config->hdrMetadata.has_value(), c.transfer == core::VTTransferFunction::pq);
    EXPECT_EQ(config->pixelFormat(), c.pixelFormat);
    EXPECT_EQ(config->bitrate, parsed->options->effectiveBitrate());
    EXPECT_EQ(config->keyframeInterval, 30);
    EXPECT_EQ(config->rateControl, core::RateControl::cbr);
  }
  // AV1 parses without error but has no configuration for this encoder, since it is sent through
  // ProgrammeLoopSession, as the last test shows.
  EXPECT_FALSE(parseCommandLine({"--codec", "av1"})->options->encoderConfig().has_value());
  // This configuration expresses all-intra as an interval of one frame.
  EXPECT_EQ(parseCommandLine({"--all-intra"})->options->encoderConfig()->keyframeInterval, 1);

  struct AudioCase {
    std::vector<std::string> arguments;
    core::AudioFormat format;
    core::AudioChannelLayout layout;
    std::int64_t sampleRate;
    std::int64_t bitrate;
  };
  // The PCM rates are not chosen but computed as channels x bits x sample rate: 1 x 16 x 48000 =
  // 768000 and 2 x 24 x 44100 = 2116800. Unset compressed rates come to 64000 per channel in these
  // rows, giving 128000 for stereo and 384000 for six channels. An explicit rate is kept as given.
  const std::vector<AudioCase> audio{
      {{}, core::AudioFormat::opus, core::AudioChannelLayout::stereo, 48000, 128000},
      {{"--channels", "16", "--audio-bitrate", "512000"},
       core::AudioFormat::opus,
       core::AudioChannelLayout::surround151,
       48000,
       512000},
      {{"--audio-codec", "aac", "--channels", "6", "--audio-rate", "44100"},
       core::AudioFormat::aac,
       core::AudioChannelLayout::surround51,
       44100,
       384000},
      {{"--audio-codec", "pcm16", "--channels", "1"},
       core::AudioFormat::pcm,
       core::AudioChannelLayout::mono,
       48000,
       768000},
      {{"--audio-codec", "pcm24", "--audio-rate", "44100"},
       core::AudioFormat::pcm,
       core::AudioChannelLayout::stereo,
       44100,
       2116800},
  };
  for (const auto& c : audio) {
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    const auto settings = parsed->options->audioSettings();
    EXPECT_EQ(settings.format, c.format);
    EXPECT_EQ(settings.channelLayout, c.layout);
    EXPECT_EQ(settings.sampleRate, c.sampleRate);
    EXPECT_EQ(settings.bitrate, c.bitrate);
  }
}

// A live source adapts from the asked bitrate, its ceiling, down to
// 500 kb/s, and refuses to be asked for less unless --no-abr; the programme
// never adapts, so any bitrate goes for it.
TEST(PublishOptionsMapping, ALiveSourceAdaptsWithinTheAskedBitrateUnlessTold) {
  using services::streamer::SendingRoadAdaptiveBitrate;
  // live is handed to the functions separately, so the live rules can be tested with command lines
  // that name no live source.
  struct Case {
    std::vector<std::string> arguments;
    bool live;
    std::optional<SendingRoadAdaptiveBitrate> bounds;
    std::optional<std::string> problem;
  };
  // The floor is inclusive: at 500000 the start, floor and ceiling all meet and the stream is
  // accepted, while 499999 is one too low. With --no-abr there are neither bounds nor a problem,
  // and the programme row passes at 300000 without the switch.
  const std::vector<Case> cases{
      {{"--bitrate", "4000000"}, true, SendingRoadAdaptiveBitrate{4'000'000, 500'000, 4'000'000}, std::nullopt},
      {{"--bitrate", "500000"}, true, SendingRoadAdaptiveBitrate{500'000, 500'000, 500'000}, std::nullopt},
      {{"--bitrate", "499999"},
       true,
       std::nullopt,
       "bit rate 499999 is below adaptive bitrate's floor of 500000 (--no-abr to send it as asked)"},
      {{"--bitrate", "300000", "--no-abr"}, true, std::nullopt, std::nullopt},
      {{"--bitrate", "4000000", "--no-abr"}, true, std::nullopt, std::nullopt},
      {{"--bitrate", "300000"}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments) + (c.live ? " live" : " programme"));
    const auto parsed = parseCommandLine(c.arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message << ": the programme is what qel_publish sends";
    const PublishOptions& options = *parsed->options;
    // None of the rows names a source, so the options themselves describe the programme; what
    // makes a row live is the flag passed below.
    EXPECT_FALSE(options.sendsLiveSource());
    EXPECT_EQ(adaptiveBitrateProblem(options, c.live), c.problem);
    // Bounds that would refuse go no further than that one line.
    if (!c.problem) EXPECT_EQ(adaptiveBitrateFor(options, c.live), c.bounds);
  }
  const auto byPicture = parseCommandLine({"--size", "1920x1080"});
  ASSERT_TRUE(byPicture.has_value());
  const auto bounds = adaptiveBitrateFor(*byPicture->options, true);
  ASSERT_TRUE(bounds.has_value()) << "a bitrate by picture size and rate";
  EXPECT_EQ(bounds->initialBps, byPicture->options->effectiveBitrate());
  // Without --bitrate the rate worked out for the picture is both the start and the ceiling, so
  // adaptation can lower it but not climb beyond it.
  EXPECT_EQ(bounds->ceilingBps, bounds->initialBps);
}

// A 4:2:0 loop, and AV1, go through the stream sender's own send, with or
// without a schedule; what the session does not take it refuses as a bad
// argument.
TEST(PublishOptionsMapping, LoopsAndAV1GoThroughTheSendersOwnSend) {
  // The flag says whether the session takes the options. A loop or AV1 is enough on its own, and a
  // schedule changes nothing either way: a pause is taken with av1 and not with the default codec.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"--loop", "2"}, true},
      {{"--codec", "av1"}, true},
      {{"--codec", "av1", "--loop", "1"}, true},
      {{"--codec", "hevc", "--bit-depth", "10", "--loop", "1"}, true},
      {{"--codec", "av1", "--at", "1:pause=1"}, true},
      {{"--loop", "2", "--at", "1:restart", "--at", "1.5:size=640x360"}, true},
      {{}, false},
      {{"--at", "1:pause=1"}, false},
      {{"--chroma", "4:4:4"}, false},
  };
  for (const auto& [arguments, taken] : cases) {
    const auto parsed = parseCommandLine(arguments);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(ProgrammeLoopSession::takes(*parsed->options), taken) << ::testing::PrintToString(arguments);
  }
  // Starting with default options, which takes() turned down above, must give an error of its own,
  // so a caller that skips the check still gets exit status 2 and not a running session.
  const auto refused = ProgrammeLoopSession::start(*parseCommandLine({})->options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().exitStatus, 2);
}

}  // namespace encoder_format_cases
}  // namespace
}  // namespace qel::publish
