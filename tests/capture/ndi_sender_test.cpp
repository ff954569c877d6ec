// The NDI sender's four picture paths, its audio and its lifecycle against
// the stand-in runtime.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "log_capture.hpp"
#include "ndi_test_runtime.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {
namespace {

using platform::fourCC;
using platform::MediaTime;
using platform::PixelBuffer;
using testing_ndi::freshFakeRuntime;

// Declares full range, so a path that rewrites the range shows up in the path test as the limited
// text instead.
constexpr std::string_view kElement = R"(<ndi_color_info transfer="bt_709" range="full"/>)";

// Packs the first four characters with the first one in the highest byte: "420v" becomes
// 0x34323076. Shorter text gives a code with fewer bytes, as substr stops at the end.
platform::FourCharCode formatCode(std::string_view text) {
  platform::FourCharCode code = 0;
  // The cast to an unsigned byte keeps a negative char from being sign-extended, which would set
  // all the bits above it.
  for (const char c : text.substr(0, 4)) code = (code << 8) | std::uint8_t(c);
  return code;
}

// A picture whose every byte is a function of plane, row and byte column.
std::shared_ptr<PixelBuffer> makePicture(platform::FourCharCode format, int width, int height,
                                         const std::function<std::uint8_t(std::size_t, int, std::size_t)>& byteAt) {
  // A helper that returns a value cannot use ASSERT, so a failed creation is recorded with EXPECT
  // and null goes back to the caller.
  auto created = PixelBuffer::create(format, width, height);
  EXPECT_TRUE(created.has_value());
  if (!created) return nullptr;
  auto& buffer = **created;
  for (std::size_t plane = 0; plane < buffer.planeCount(); ++plane) {
    // The height is asked for per plane because a subsampled chroma plane has fewer rows than the
    // luma plane.
    for (int y = 0; y < buffer.planeHeight(plane); ++y) {
      auto row = buffer.row(plane, y);
      // x counts bytes, not pixels, so a 16-bit sample takes two calls of byteAt, its low byte at
      // the even x.
      for (std::size_t x = 0; x < row.size(); ++x) row[x] = byteAt(plane, y, x);
    }
  }
  return *created;
}

std::shared_ptr<PixelBuffer> makePicture(platform::FourCharCode format, int width, int height) {
  // The default pattern, cut to eight bits: plane 1, row 2, byte 5 gives 101 + 14 + 15 = 130.
  // Neighbouring bytes differ by 3 and neighbouring rows by 7, so a shift by one shows.
  return makePicture(format, width, height, [](std::size_t plane, int y, std::size_t x) {
    return static_cast<std::uint8_t>(plane * 101 + std::size_t(y) * 7 + x * 3);
  });
}

// Creates and starts a sender. A failed start only marks the test as failed and the sender is
// still returned. The caller holds the sole reference, and dropping it stops the sender.
std::shared_ptr<QELNDISender> startedSender(const std::string& name = "Program") {
  auto sender = QELNDISender::create(name, false, false);
  EXPECT_TRUE(sender->start().has_value());
  return sender;
}

// One row of the path test: a source format and what the runtime must be handed for a picture 1921
// pixels wide.
struct FormatCase {
  const char* format;
  std::uint32_t ndiFourCC;
  // 1920 where the output stores pixels in pairs and the odd last column is dropped, 1921 where
  // each pixel stands alone.
  int sentWidth;
  bool asynchronous;
  // True when the samples go out from a buffer of the sender's own. It decides which stride is
  // expected and whether the data pointer must be the picture's.
  bool copied;
  std::optional<std::string> metadata;  // what the runtime is handed for kElement
};

TEST(NdiSender, EachPixelFormatTakesItsPath) {
  // What kElement must become when a path corrects the range: the transfer stays and only the
  // range differs.
  const std::string limited = R"(<ndi_color_info transfer="bt_709" range="limited"/>)";
  const std::vector<FormatCase> cases = {
      {"2vuy", platform::kNDIFourCCUYVY, 1920, true, false, std::string(kElement)},
      {"BGRA", platform::kNDIFourCCBGRA, 1921, true, false, limited},
      {"RGBA", platform::kNDIFourCCRGBA, 1921, true, false, limited},
      {"420v", platform::kNDIFourCCUYVY, 1920, false, true, std::string(kElement)},
      {"422f", platform::kNDIFourCCUYVY, 1920, false, true, std::string(kElement)},
      {"444v", platform::kNDIFourCCUYVY, 1920, false, true, limited},
      {"444f", platform::kNDIFourCCUYVY, 1920, false, true, std::string(kElement)},
      {"x420", platform::kNDIFourCCP216, 1920, true, true, std::string(kElement)},
      {"xf22", platform::kNDIFourCCP216, 1920, true, true, std::string(kElement)},
      {"x444", platform::kNDIFourCCP216, 1920, true, true, std::string(kElement)},
  };
  const auto& fake = freshFakeRuntime();
  // One sender serves all the rows, so the direct, the synchronous and the P216 paths also follow
  // one another on the same instance.
  auto sender = startedSender();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Clears the earlier rows' records, which the count of exactly one frame below depends on.
    fake.reset();
    // The odd width tests the handling of the last column. The local reference keeps the picture
    // alive for the address and stride comparisons further down.
    const auto picture = makePicture(formatCode(c.format), 1921, 4);
    sender->sendVideoFrame(picture, MediaTime(1, 1), 30000, 1001, kElement);
    const auto seen = fake.snapshot();
    ASSERT_EQ(seen.videoFrames.size(), 1U);
    const auto& frame = seen.videoFrames[0].frame;
    EXPECT_EQ(frame.fourCC, c.ndiFourCC);
    EXPECT_EQ(frame.width, c.sentWidth);
    EXPECT_EQ(frame.height, 4);
    EXPECT_EQ(seen.videoFrames[0].asynchronous, c.asynchronous);
    // Copied rows are packed without padding at two bytes a pixel, for UYVY as well as for a P216
    // plane of 16-bit samples: 2 * 1920 = 3840. Uncopied rows keep the picture's own stride.
    const auto expectedStride = c.copied ? 2 * c.sentWidth : static_cast<int>(picture->bytesPerRow(0));
    EXPECT_EQ(frame.lineStrideInBytes, expectedStride);
    // The same address proves that the runtime reads the picture itself and not a copy.
    if (!c.copied) EXPECT_EQ(frame.data, picture->baseAddress(0));
    // Presence is checked apart from the text, because an absent string and an empty one would
    // both compare equal to "".
    EXPECT_EQ(seen.videoFrames[0].hasMetadata, c.metadata.has_value());
    EXPECT_EQ(seen.videoFrames[0].metadata, c.metadata.value_or(""));
    EXPECT_EQ(frame.frameRateNumerator, 30000);
    EXPECT_EQ(frame.frameRateDenominator, 1001);
  }
}

// UYVY bytes of output row `row` as the packing rules give them from the
// picture made by makePicture's default pattern.
TEST(NdiSender, EightBitBiplanarRepacksRowsAndAveragesFullChromaHalvesUp) {
  const auto& fake = freshFakeRuntime();
  // The pixel checks below read the bytes stored with each frame, so the fake must copy them while
  // the send is running.
  fake.setCapture(test::FakeNdiCapture::copy);
  auto sender = startedSender();

  // 4:2:0: chroma row 0 serves output rows 0 and 1.
  const auto yuv420 = makePicture(fourCC("420v"), 4, 4);
  sender->sendVideoFrame(yuv420, MediaTime::invalid(), 25, 1, std::nullopt);
  // 4:4:4: Cb 10 and 13 average to 12 (11.5 rounded up), Cr 20 and 20 to 20.
  const auto yuv444 = makePicture(fourCC("444v"), 2, 1, [](std::size_t plane, int, std::size_t x) {
    // Luma is 50 and 51. The chroma row holds Cb0, Cr0, Cb1, Cr1, and the lookup needs that row to
    // be exactly four bytes long.
    if (plane == 0) return static_cast<std::uint8_t>(50 + x);
    constexpr std::array<std::uint8_t, 4> chroma{10, 20, 13, 20};
    return chroma[x];
  });
  sender->sendVideoFrame(yuv444, MediaTime::invalid(), 25, 1, std::nullopt);

  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.videoFrames.size(), 2U);
  const auto& packed = seen.videoFrames[0].pixels;
  // Four rows of four pixels at two bytes each, with no padding. The size is asserted first
  // because the loop reads through a raw pointer.
  ASSERT_EQ(packed.size(), 4U * 8U);
  for (int row = 0; row < 4; ++row) {
    // Output rows 0 and 1 use chroma row 0, and rows 2 and 3 use chroma row 1.
    const int chromaRow = row / 2;
    for (int pair = 0; pair < 2; ++pair) {
      // A pixel pair takes four bytes in the order Cb, Y0, Cr, Y1, so row 2, pair 1 starts at byte
      // 20.
      const std::uint8_t* out = packed.data() + row * 8 + pair * 4;
      // For row 3, pair 1 the default pattern gives Cb 101 + 7 + 6 = 114, then Y 27, Cr 117 and Y
      // 30.
      EXPECT_EQ(out[0], yuv420->row(1, chromaRow)[std::size_t(2 * pair)]) << row << "," << pair;
      EXPECT_EQ(out[1], yuv420->row(0, row)[std::size_t(2 * pair)]);
      EXPECT_EQ(out[2], yuv420->row(1, chromaRow)[std::size_t(2 * pair + 1)]);
      EXPECT_EQ(out[3], yuv420->row(0, row)[std::size_t(2 * pair + 1)]);
    }
  }
  EXPECT_EQ(seen.videoFrames[1].pixels, (std::vector<std::uint8_t>{12, 50, 20, 51}));
}

// Reads a 16-bit sample in host byte order at a byte offset, not a sample index. There is no
// bounds check, so callers assert the size first; memcpy keeps any offset legal.
std::uint16_t wordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint16_t word;
  std::memcpy(&word, bytes.data() + offset, 2);
  return word;
}

TEST(NdiSender, TenBitBiplanarBecomesP216WithRepeatedOrAveragedChroma) {
  const auto& fake = freshFakeRuntime();
  fake.setCapture(test::FakeNdiCapture::copy);
  auto sender = startedSender();
  // 16-bit samples: luma 0x1000 + column, chroma rows distinguishable.
  const auto words = [](std::size_t plane, int y, std::size_t x) -> std::uint8_t {
    const std::size_t word = x / 2;
    // Luma is the same in each row, while chroma carries its row in the high byte: chroma row 1,
    // word 2 is 0x4102. A chroma row used for the wrong output row therefore shows.
    const std::uint16_t value = plane == 0 ? std::uint16_t(0x1000 + word) : std::uint16_t(0x4000 + y * 0x100 + word);
    // The low byte comes first, which is what wordAt reads back on a little-endian host.
    return static_cast<std::uint8_t>(x % 2 == 0 ? value & 0xff : value >> 8);
  };
  const auto yuv420 = makePicture(fourCC("x420"), 4, 4, words);
  sender->sendVideoFrame(yuv420, MediaTime::invalid(), 25, 1, std::nullopt);
  const auto yuv444 = makePicture(fourCC("x444"), 2, 1, [](std::size_t plane, int, std::size_t x) -> std::uint8_t {
    // Cb and Cr lie far apart, so averaging neighbouring words instead of Cb with Cb would give
    // about 0x0180 and fail.
    constexpr std::array<std::uint16_t, 4> chroma{0x0100, 0x0200, 0x0103, 0x0200};  // Cb0 Cr0 Cb1 Cr1
    const std::uint16_t value = plane == 0 ? std::uint16_t(0x1000 + x / 2) : chroma[x / 2];
    return static_cast<std::uint8_t>(x % 2 == 0 ? value & 0xff : value >> 8);
  });
  sender->sendVideoFrame(yuv444, MediaTime::invalid(), 25, 1, std::nullopt);

  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.videoFrames.size(), 2U);
  const auto& p216 = seen.videoFrames[0].pixels;
  // Two planes, luma then chroma, each of four rows of four 16-bit samples: 64 bytes in all, with
  // chroma from byte 32.
  ASSERT_EQ(p216.size(), 2U * 4U * 8U);
  for (int row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 4; ++column) {
      EXPECT_EQ(wordAt(p216, std::size_t(row) * 8 + column * 2), 0x1000 + column);
      // Chroma row `row / 2`, its four words (Cb, Cr, Cb, Cr) copied.
      EXPECT_EQ(wordAt(p216, 32 + std::size_t(row) * 8 + column * 2), 0x4000 + (row / 2) * 0x100 + column)
          << "row " << row;
    }
  }
  const auto& averaged = seen.videoFrames[1].pixels;
  // Two luma words fill bytes 0 to 3, so the single Cb and Cr follow at 4 and 6.
  ASSERT_EQ(averaged.size(), 8U);
  EXPECT_EQ(wordAt(averaged, 4), 0x0102);  // (0x100 + 0x103 + 1) / 2
  EXPECT_EQ(wordAt(averaged, 6), 0x0200);
}

// P216 frames are sent asynchronously, so the runtime may still read one buffer while the next
// frame is packed. That is why two buffers take turns.
TEST(NdiSender, P216BuffersAlternateAndGrowAfterAFlush) {
  const auto& fake = freshFakeRuntime();
  auto sender = startedSender();
  const auto small = makePicture(fourCC("x422"), 8, 2);
  const auto large = makePicture(fourCC("x422"), 16, 4);
  // An 8x2 picture needs 64 bytes as P216 and the 16x4 one needs 256, so only the first send and
  // the large one have to allocate.
  for (int i = 0; i < 3; ++i) sender->sendVideoFrame(small, MediaTime::invalid(), 25, 1, std::nullopt);
  sender->sendVideoFrame(large, MediaTime::invalid(), 25, 1, std::nullopt);
  sender->sendVideoFrame(small, MediaTime::invalid(), 25, 1, std::nullopt);

  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.videoFrames.size(), 5U);
  // Only the addresses are compared. They are not read through, as the buffers behind the earlier
  // ones have been freed by the growth.
  const auto data = [&](std::size_t i) { return seen.videoFrames[i].frame.data; };
  EXPECT_NE(data(0), data(1));
  EXPECT_EQ(data(0), data(2));
  // Each growth (the first allocation included) waited for the runtime
  // before freeing; a smaller frame afterwards reuses the grown buffers.
  EXPECT_EQ(seen.nullFlushes, 2);
  // The turn-taking goes on after a growth: the small frame must not land in the buffer the
  // runtime was just given.
  EXPECT_NE(data(3), data(4));
  EXPECT_EQ(seen.lifetimeViolations, 0);
  EXPECT_EQ(seen.alternationViolations, 0);
}

TEST(NdiSender, AThousandMixedFramesKeepEveryBufferAliveUntilTheNextSend) {
  const auto& fake = freshFakeRuntime();
  auto sender = startedSender();
  // Mixes the paths: 2vuy and BGRA go out uncopied, x420 and xf44 as P216, 420v and 444f through
  // the synchronous repacking.
  const std::array<const char*, 6> formats{"2vuy", "x420", "420v", "BGRA", "xf44", "444f"};
  for (int i = 0; i < 1000; ++i) {
    // Each picture dies with this iteration unless the sender keeps it.
    const auto picture = makePicture(formatCode(formats[std::size_t(i) % formats.size()]), 6 + 2 * (i % 3), 2,
                                     [i](std::size_t plane, int y, std::size_t x) {
                                       // Adding i changes the contents from one frame to the next,
                                       // even where size and format repeat.
                                       return static_cast<std::uint8_t>(i + plane + std::size_t(y) + x);
                                     });
    sender->sendVideoFrame(picture, MediaTime(i, 60), 60, 1, "<ndi_color_info range=\"limited\"/>");
  }
  // Stopping before the snapshot makes the violation counts cover the release of the last frame
  // too.
  sender->stop();
  const auto seen = fake.snapshot();
  EXPECT_EQ(seen.videoFrames.size(), 1000U);
  EXPECT_EQ(seen.lifetimeViolations, 0);
  EXPECT_EQ(seen.alternationViolations, 0);
}

TEST(NdiSender, RecordFieldsFollowTheRateFormatAndTimestamp) {
  // The first four fields go into the sender and the last four are what the frame record must then
  // say.
  struct Case {
    std::int32_t numerator, denominator, frameFormat;
    MediaTime timestamp;
    std::int32_t sentNumerator, sentDenominator, sentFormat;
    std::int64_t timecode;
  };
  // The NDI value that asks the runtime to make up a timecode itself, expected where the timestamp
  // cannot be turned into one.
  constexpr std::int64_t kSynthesize = std::numeric_limits<std::int64_t>::max();
  // Timecodes count 100 ns ticks: 3/2 s is 15,000,000, 1/30,000,000 s is a third of a tick and
  // gives 0, 1/20,000,000 s is half a tick and gives 1. A negative, undefined or overflowing time
  // is synthesized. A zero numerator or negative denominator falls back to 30/1. Formats 0 and 2
  // are sent as 1, and format 1 as 0.
  const std::vector<Case> cases = {
      {30000, 1001, 0, MediaTime(3, 2), 30000, 1001, 1, 15'000'000},
      {0, 1, 1, MediaTime(1, 30'000'000), 30, 1, 0, 0},    // a third of a tick rounds down
      {25, -1, 2, MediaTime(1, 20'000'000), 30, 1, 1, 1},  // a half rounds away from zero
      {25, 1, 0, MediaTime(-1, 1), 25, 1, 1, kSynthesize},
      {25, 1, 0, MediaTime::invalid(), 25, 1, 1, kSynthesize},
      {25, 1, 0, MediaTime::indefinite(), 25, 1, 1, kSynthesize},
      {25, 1, 0, MediaTime(std::numeric_limits<std::int64_t>::max(), 1), 25, 1, 1, kSynthesize},
  };
  const auto& fake = freshFakeRuntime();
  auto sender = startedSender();
  const auto picture = makePicture(fourCC("2vuy"), 4, 2);
  for (const auto& c : cases)
    sender->sendVideoFrame(picture, c.timestamp, c.numerator, c.denominator, std::nullopt, c.frameFormat);
  // The overload with a floating-point rate scales it by 1000, so 59.94 must arrive as 59940/1000.
  sender->sendVideoFrame(picture, MediaTime(0, 1), 59.94, std::nullopt);
  const auto seen = fake.snapshot();
  // The extra frame is the one sent with the floating-point rate.
  ASSERT_EQ(seen.videoFrames.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& frame = seen.videoFrames[i].frame;
    EXPECT_EQ(frame.frameRateNumerator, cases[i].sentNumerator);
    EXPECT_EQ(frame.frameRateDenominator, cases[i].sentDenominator);
    EXPECT_EQ(frame.frameFormat, cases[i].sentFormat);
    EXPECT_EQ(frame.timecode, cases[i].timecode);
    EXPECT_EQ(frame.timestamp, 0);
    EXPECT_EQ(frame.pictureAspectRatio, 0.0F);
  }
  EXPECT_EQ(seen.videoFrames.back().frame.frameRateNumerator, 59940);
  EXPECT_EQ(seen.videoFrames.back().frame.frameRateDenominator, 1000);
}

TEST(NdiSender, UnsupportedAndUnsendablePicturesAreDropped) {
  const auto& fake = freshFakeRuntime();
  auto sender = startedSender();
  const test_support::LogCapture logs(ndiLogger());
  // The only one of the four pictures that is logged. The null picture and the two that are one
  // column wide are dropped in silence.
  sender->sendVideoFrame(makePicture(fourCC("v210"), 48, 2), MediaTime::invalid(), 25, 1, std::nullopt);
  sender->sendVideoFrame(nullptr, MediaTime::invalid(), 25, 1, std::nullopt);
  // One column is no pixel pair.
  sender->sendVideoFrame(makePicture(fourCC("420v"), 1, 2), MediaTime::invalid(), 25, 1, std::nullopt);
  sender->sendVideoFrame(makePicture(fourCC("x420"), 1, 2), MediaTime::invalid(), 25, 1, std::nullopt);
  EXPECT_TRUE(fake.snapshot().videoFrames.empty());
  // The code is printed with the first character in the highest byte: 0x76, 0x32, 0x31, 0x30 spell
  // v210.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"[NDI Sender] Rejecting unsupported CV pixel format: 0x76323130"});
}

TEST(NdiSender, AudioIsDeinterleavedAndShapesThatCannotBeSentAreNot) {
  const auto& fake = freshFakeRuntime();
  auto sender = startedSender();
  // Three stereo frames, left then right, so a swapped or skipped channel is visible in the
  // values.
  const std::vector<float> stereo{1, 10, 2, 20, 3, 30};
  // A channel count of 0 is taken as stereo: this is the one call that gets through, and the
  // record must say two channels.
  sender->sendAudioSamplesInterleaved(stereo.data(), 3, 0, 48000, MediaTime(1, 1));
  sender->sendAudioSamplesInterleaved(stereo.data(), 0, 2, 48000, MediaTime(1, 1));
  sender->sendAudioSamplesInterleaved(nullptr, 3, 2, 48000, MediaTime(1, 1));
  // The planar size would pass 2^31 bytes: refused before anything is read.
  sender->sendAudioSamplesInterleaved(stereo.data(), 1 << 28, 2, 48000, MediaTime(1, 1));
  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.audioFrames.size(), 1U);
  const auto& frame = seen.audioFrames[0].frame;
  EXPECT_EQ(frame.channels, 2);
  EXPECT_EQ(frame.samples, 3);
  EXPECT_EQ(frame.sampleRate, 48000);
  // The stride is the length of one channel's run: 3 samples of 4 bytes.
  EXPECT_EQ(frame.channelStrideInBytes, 12);
  EXPECT_EQ(frame.timecode, 10'000'000);
  EXPECT_EQ(frame.metadata, nullptr);
  // Planar order, with the whole left channel before the right.
  EXPECT_EQ(seen.audioFrames[0].samples, (std::vector<float>{1, 2, 3, 10, 20, 30}));
}

TEST(NdiSender, StartsStopsAndRestartsUnderItsName) {
  const auto& fake = freshFakeRuntime();
  const test_support::LogCapture logs(ndiLogger());
  {
    auto sender = QELNDISender::create("Program");
    sender->stop();  // before any start: nothing to free, nothing logged
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(sender->connectionCount(), 0);
    ASSERT_TRUE(sender->start().has_value());
    // A second start succeeds without effect. The count of two sends below, one for each start
    // from the stopped state, would be three otherwise.
    EXPECT_TRUE(sender->start().has_value());  // already started: no second instance
    fake.setConnections(3);
    EXPECT_EQ(sender->connectionCount(), 3);
    sender->sendVideoFrame(makePicture(fourCC("2vuy"), 4, 2), MediaTime::invalid(), 25, 1, std::nullopt);
    sender->stop();
    EXPECT_FALSE(sender->isSending());
    // The fake still reports three connections, so the zero comes from the sender no longer having
    // an instance to ask.
    EXPECT_EQ(sender->connectionCount(), 0);
    ASSERT_TRUE(sender->start().has_value());
  }  // released while started: stops itself
  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.sends.size(), 2U);
  for (const auto& send : seen.sends) {
    EXPECT_EQ(send.name, "Program");
    EXPECT_FALSE(send.hasGroups);
    EXPECT_TRUE(send.clockVideo && send.clockAudio);
    EXPECT_TRUE(send.destroyed);
  }
  // One flush for each stop of a started sender, including the second run, which sent no picture.
  // The stop before the first start adds none.
  EXPECT_EQ(seen.nullFlushes, 2);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"[NDI Sender] Started: Program", "[NDI Sender] Stopped: Program",
                                      "[NDI Sender] Started: Program", "[NDI Sender] Stopped: Program"}));

  // The fake turns down the name "refuse", which is how the error from a failed creation is
  // reached.
  const auto refused = QELNDISender::create("refuse")->start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (BridgeError{"QELNDISender", -2, "Failed to create NDI sender"}));
}

}  // namespace
}  // namespace qel::capture
