// Captured DeckLink frames and audio packets on the simulated card: the
// wrapped buffer, the HDR blobs byte for byte, the colour attachments, the
// timecode order, and what a card that leaves things out (or misreports its
// rows) degrades to.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_audio_packet.hpp"
#include "capture/decklink/qel_video_frame.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;
namespace p = platform;
using Bytes = std::vector<std::uint8_t>;

// Builds a frame that reports just the given items. The rest keeps the simulated frame's own
// defaults, seen in the tests below as 320 pixels wide with 640-byte rows. The stream time of
// 40/1000 s is fixed here so that a test about time has a known value to convert.
dl::SimulatedInputFrame frameWith(std::map<dl::ItemId, std::int64_t> ints, std::map<dl::ItemId, double> floats = {}) {
  dl::SimulatedInputFrame frame;
  frame.intItems = std::move(ints);
  frame.floatItems = std::move(floats);
  frame.streamTime = dl::SimulatedTime{40, 1000};
  return frame;
}

// A complete and valid set: x and y of the three primaries and the white point, then peak and
// black in cd/m². It is returned by value, so a test can break one entry of its own copy and know
// that nothing else is at fault.
std::map<dl::ItemId, double> pqMastering() {
  return {{dl::item::kDisplayPrimariesRedX, 0.708},
          {dl::item::kDisplayPrimariesRedY, 0.292},
          {dl::item::kDisplayPrimariesGreenX, 0.170},
          {dl::item::kDisplayPrimariesGreenY, 0.797},
          {dl::item::kDisplayPrimariesBlueX, 0.131},
          {dl::item::kDisplayPrimariesBlueY, 0.046},
          {dl::item::kWhitePointX, 0.3127},
          {dl::item::kWhitePointY, 0.3290},
          {dl::item::kMaxDisplayMasteringLuminance, 1000},
          {dl::item::kMinDisplayMasteringLuminance, 0.0001}};
}

// An empty result means the key was not attached, which the colour table below compares with
// std::nullopt. The frame must have a pixel buffer, since the pointer is followed without a check.
std::optional<std::string> text(const QELVideoFrame& frame, std::string_view key) {
  return frame.pixelBuffer()->attachments().text(key);
}

class QELVideoFrameTest : public ::testing::Test {
 protected:
  // The log counters last for the whole process. Without the reset, the "#1" lines and the warning
  // written once per process would depend on which tests ran before.
  void SetUp() override { resetDeckLinkInputLogCounts(); }
  QELVideoFrame wrap(dl::SimulatedInputFrame frame) { return QELVideoFrame(card_.makeInputFrame(std::move(frame))); }

  dl::SimulatedDeckLink card_;
  test_support::LogCapture log_{deckLinkInputLogger()};
};

// Follows one PQ frame from the reported numbers to the two byte blobs, and from there to the
// attachments, where the same bytes must appear again beside the colour names.
TEST_F(QELVideoFrameTest, PQMasteringAndLightLevelsBecomeTheirBlobsAndAttachments) {
  auto floats = pqMastering();
  floats[dl::item::kMaximumContentLightLevel] = 1000;
  floats[dl::item::kMaximumFrameAverageLightLevel] = 400;
  const auto frame = wrap(frameWith(
      {{dl::item::kColorspace, dl::kColorspaceRec2020}, {dl::item::kElectroOpticalTransferFunction, 2}}, floats));

  // Big-endian fields in the order green, blue, red, white, peak, black. Chromaticities take 16
  // bits in steps of 0.00002: green x 0.170 is 8500, or 0x2134, and white x 0.3127 is 15635, or
  // 0x3D13. Luminances take 32 bits in steps of 0.0001 cd/m²: 1000 becomes 10,000,000, or
  // 0x00989680, and 0.0001 becomes 1.
  const Bytes mastering{0x21, 0x34, 0x9B, 0xAA, 0x19, 0x96, 0x08, 0xFC, 0x8A, 0x48, 0x39, 0x08,
                        0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(frame.sourceMDCV(), mastering);
  // Two big-endian 16-bit values, the content peak first: 1000 is 0x03E8 and the frame average 400
  // is 0x0190.
  EXPECT_EQ(frame.sourceCLL(), (Bytes{0x03, 0xE8, 0x01, 0x90}));
  EXPECT_TRUE(frame.hasHDRMetadata());
  EXPECT_EQ(frame.colorspace(), "Rec.2020");
  EXPECT_EQ(frame.eotf(), "PQ (ST2084)");
  EXPECT_DOUBLE_EQ(frame.maxDisplayMasteringLuminance(), 1000);
  EXPECT_DOUBLE_EQ(frame.minDisplayMasteringLuminance(), 0.0001);
  EXPECT_DOUBLE_EQ(frame.maxFrameAverageLightLevel(), 400);

  const auto& attachments = frame.pixelBuffer()->attachments();
  EXPECT_EQ(attachments.bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey), mastering);
  EXPECT_EQ(attachments.bytes(p::kCVImageBufferContentLightLevelInfoKey), (Bytes{0x03, 0xE8, 0x01, 0x90}));
  EXPECT_EQ(text(frame, p::kCVImageBufferTransferFunctionKey), p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
  EXPECT_EQ(text(frame, p::kCVImageBufferColorPrimariesKey), p::kCVImageBufferColorPrimaries_ITU_R_2020);
  EXPECT_EQ(text(frame, p::kCVImageBufferYCbCrMatrixKey), p::kCVImageBufferYCbCrMatrix_ITU_R_2020);
}

// Each case replaces one entry of a valid set, so the refusal has a single cause. Three of the
// values would still fit their fields after scaling: 1.2 gives 60000 in 16 bits, while 7 and 70000
// cd/m² give 70000 and 700,000,000 in 32 bits. Only limits on the values themselves can reject
// them. NaN needs care as well, because its ordered comparisons are all false.
TEST_F(QELVideoFrameTest, OutOfRangeMasteringValuesLeaveTheBlobOutAndLogOncePerProcess) {
  struct Case {
    const char* name;
    dl::ItemId item;
    double value;
  };
  const Case cases[] = {
      {"black at 7 cd/m²", dl::item::kMinDisplayMasteringLuminance, 7},
      {"peak above 65535", dl::item::kMaxDisplayMasteringLuminance, 70000},
      {"red x above 1", dl::item::kDisplayPrimariesRedX, 1.2},
      {"white y not a number", dl::item::kWhitePointY, std::nan("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto floats = pqMastering();
    floats[c.item] = c.value;
    const auto frame = wrap(frameWith({{dl::item::kElectroOpticalTransferFunction, 2}}, floats));
    EXPECT_FALSE(frame.sourceMDCV());
    EXPECT_FALSE(frame.pixelBuffer()->attachments().contains(p::kCVImageBufferMasteringDisplayColorVolumeKey));
    // Transfer code 2 marks the frame as HDR even with the mastering blob left out.
    EXPECT_TRUE(frame.hasHDRMetadata());
  }
  // Four refused frames give one line, because the warning is held back after its first use.
  EXPECT_EQ(std::ranges::count(log_.messages(),
                               "[QELDeckLinkInput] Omitting incomplete or invalid mastering display metadata"),
            1);

  // Light levels out of range count as 0: no blob when both are.
  const auto dark = wrap(
      frameWith({}, {{dl::item::kMaximumContentLightLevel, 70000}, {dl::item::kMaximumFrameAverageLightLevel, -1}}));
  // 70000 is more than 16 bits hold and -1 is below zero. With no transfer code reported either,
  // nothing is left to mark this frame as HDR.
  EXPECT_FALSE(dark.sourceCLL());
  EXPECT_FALSE(dark.hasHDRMetadata());
  // The getter returns the number as the card reported it; the limit applies to the blob.
  EXPECT_DOUBLE_EQ(dark.maxContentLightLevel(), 70000);
}

TEST_F(QELVideoFrameTest, ColourAttachmentsFollowTheReportedSpaceTransferAndHeight) {
  struct Case {
    const char* name;
    std::map<dl::ItemId, std::int64_t> items;
    std::int64_t height;
    std::string colorspace, eotf;
    // std::nullopt means that the attachment must be missing, not that it goes unchecked.
    std::optional<std::string_view> primaries, transfer, matrix;
  };
  // The two Rec.601 rows differ only in height: 486 lines give the SMPTE C primaries and 576 the
  // EBU ones, with the same matrix. Code 1 says HDR without naming a curve, so no transfer is
  // attached. A missing item reads "Unknown", while an unmapped code keeps its number, as in
  // "Unknown: 7".
  const Case cases[] = {
      {"SDR Rec.709",
       {{dl::item::kColorspace, dl::kColorspaceRec709}, {dl::item::kElectroOpticalTransferFunction, 0}},
       180,
       "Rec.709",
       "SDR",
       p::kCVImageBufferColorPrimaries_ITU_R_709_2,
       p::kCVImageBufferTransferFunction_ITU_R_709_2,
       p::kCVImageBufferYCbCrMatrix_ITU_R_709_2},
      {"Rec.601 at 486 lines",
       {{dl::item::kColorspace, dl::kColorspaceRec601}},
       486,
       "Rec.601",
       "Unknown",
       p::kCVImageBufferColorPrimaries_SMPTE_C,
       std::nullopt,
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"Rec.601 at 576 lines",
       {{dl::item::kColorspace, dl::kColorspaceRec601}},
       576,
       "Rec.601",
       "Unknown",
       p::kCVImageBufferColorPrimaries_EBU_3213,
       std::nullopt,
       p::kCVImageBufferYCbCrMatrix_ITU_R_601_4},
      {"HDR sets no transfer",
       {{dl::item::kColorspace, dl::kColorspaceRec2020}, {dl::item::kElectroOpticalTransferFunction, 1}},
       180,
       "Rec.2020",
       "HDR",
       p::kCVImageBufferColorPrimaries_ITU_R_2020,
       std::nullopt,
       p::kCVImageBufferYCbCrMatrix_ITU_R_2020},
      {"HLG",
       {{dl::item::kElectroOpticalTransferFunction, 3}},
       180,
       "Unknown",
       "HLG",
       std::nullopt,
       p::kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       std::nullopt},
      {"unknown codes",
       {{dl::item::kColorspace, 7}, {dl::item::kElectroOpticalTransferFunction, 9}},
       180,
       "Unknown: 7",
       "Unknown EOTF: 9",
       std::nullopt,
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto described = frameWith(c.items);
    described.height = c.height;
    const auto frame = wrap(described);
    // The text() calls below follow the buffer pointer, so a frame without a buffer has to end the
    // test here.
    ASSERT_TRUE(frame.pixelBuffer());
    EXPECT_EQ(frame.colorspace(), c.colorspace);
    EXPECT_EQ(frame.eotf(), c.eotf);
    EXPECT_EQ(text(frame, p::kCVImageBufferColorPrimariesKey), c.primaries);
    EXPECT_EQ(text(frame, p::kCVImageBufferTransferFunctionKey), c.transfer);
    EXPECT_EQ(text(frame, p::kCVImageBufferYCbCrMatrixKey), c.matrix);
    EXPECT_EQ(frame.hasHDRMetadata(), c.eotf == "HLG");
  }
}

TEST_F(QELVideoFrameTest, AnSDRFrameWithLightLevelsCarriesThemWithTheBT709Transfer) {
  const auto frame =
      wrap(frameWith({{dl::item::kElectroOpticalTransferFunction, 0}},
                     {{dl::item::kMaximumContentLightLevel, 300.4}, {dl::item::kMaximumFrameAverageLightLevel, 99.5}}));
  // The light levels are enough here, although transfer code 0 means SDR.
  EXPECT_TRUE(frame.hasHDRMetadata());
  // Values are rounded to the nearest whole number: 300.4 becomes 300, or 0x012C, and 99.5 becomes
  // 100, or 0x0064. Truncating would give 0x0063 for the second.
  EXPECT_EQ(frame.sourceCLL(), (Bytes{0x01, 0x2C, 0x00, 0x64}));
  EXPECT_EQ(frame.pixelBuffer()->attachments().bytes(p::kCVImageBufferContentLightLevelInfoKey), frame.sourceCLL());
  EXPECT_EQ(text(frame, p::kCVImageBufferTransferFunctionKey), p::kCVImageBufferTransferFunction_ITU_R_709_2);
  EXPECT_FALSE(frame.sourceMDCV());
}

TEST_F(QELVideoFrameTest, TimecodeTakesTheFirstReadableFormatInOrder) {
  struct Case {
    const char* name;
    // The map sorts its entries by format code, so the order in which a case writes them has no
    // effect.
    std::map<std::uint32_t, dl::SimulatedTimecodeText> timecodes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"LTC over VITC",
       {{dl::kTimecodeVITC, {"01:00:00:00", 0, false}}, {dl::kTimecodeRP188LTC, {"10:11:12;13", 1, false}}},
       "10:11:12;13"},
      {"VITC1 over any RP188",
       {{dl::kTimecodeRP188Any, {"02:00:00:00", 0, false}}, {dl::kTimecodeRP188VITC1, {"03:00:00:00", 0, false}}},
       "03:00:00:00"},
      {"an unreadable LTC is passed over",
       {{dl::kTimecodeRP188LTC, {"x", 0, true}}, {dl::kTimecodeVITC, {"04:00:00:00", 0, false}}},
       "04:00:00:00"},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto described = frameWith({});
    described.timecodes = c.timecodes;
    EXPECT_EQ(wrap(described).timecode(), c.expected);
  }
  // The LTC case runs first after the counters are reset, hence #1. The format is printed in
  // decimal, and flag bit 0 shows up as dropFrame=1.
  EXPECT_NE(std::ranges::find(log_.messages(),
                              "[Blackmagic] Timecode #1: 10:11:12;13 (format=1919970420, flags=0x1, dropFrame=1)"),
            log_.messages().end());
}

TEST_F(QELVideoFrameTest, WrapsTheCardsBytesWithoutACopyAndHoldsTheFrame) {
  auto described = frameWith({});
  described.flags = dl::kFrameHasNoInputSource;
  described.bytes.assign(640 * 180, 0);
  // A marker among zeros: it must turn up in the buffer's first row and as the second of the eight
  // logged bytes.
  described.bytes[1] = 0xEB;
  auto input = card_.makeInputFrame(described);
  // The weak pointer does not keep the input frame alive. Once the shared pointer is moved into
  // the QELVideoFrame below, expiry tells when the frame and the buffer made from it have both let
  // go.
  std::weak_ptr<dl::VideoInputFrame> watch = input;
  {
    QELVideoFrame frame(std::move(input));
    EXPECT_FALSE(frame.hasValidSource());
    ASSERT_TRUE(frame.pixelBuffer());
    EXPECT_TRUE(frame.pixelBuffer()->wrapsForeignMemory());
    EXPECT_EQ(frame.pixelBuffer()->pixelFormat(), dl::kPixelFormat8BitYUV);
    EXPECT_EQ(frame.pixelBuffer()->row(0, 0)[1], 0xEB);
    EXPECT_TRUE(frame.rawBytes().empty());
    // 40/1000 s is 0.04 s, which is 40'000'000 units at a scale of 1,000,000,000 per second.
    EXPECT_EQ(frame.timestamp(), p::MediaTime(40'000'000, QELVideoFrame::kTimeScale));
    EXPECT_EQ(frame.rowBytes(), 640);
    auto buffer = frame.pixelBuffer();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(log_.messages().front(),
            "[QELFrame] PixelBuffer check #1: flags=0x80000000, hasValidSource=0, data=VALID (first 8 bytes: 00 EB 00 "
            "00 00 00 00 00)");
}

TEST_F(QELVideoFrameTest, MissingPiecesDegradeAndMisreportedRowsAreNeverRead) {
  // Rows the buffer does not hold: neither a buffer nor a copy.
  auto oversized = frameWith({});
  // At a height of 180 the rows need 640 * 180 = 115200 bytes, but 640 * 179 = 114560 are there. A
  // raw copy would run past the end just as a wrapped buffer would.
  oversized.rowBytes = 640;
  oversized.bytes.assign(640 * 179, 0);
  const auto short_ = wrap(oversized);
  EXPECT_FALSE(short_.pixelBuffer());
  EXPECT_TRUE(short_.rawBytes().empty());

  // A format the pixel layer does not know: the bytes are copied.
  auto unknown = frameWith({});
  // The size of the copy comes from row bytes times height, 64 * 4 = 256, and not from the width
  // of 320. The log prints the format code in hex, one byte per letter, starting with 0x61 for
  // 'a'.
  unknown.pixelFormat = dl::fourCC("abcd");
  unknown.rowBytes = 64;
  unknown.height = 4;
  unknown.bytes.assign(64 * 4, 0x11);
  const auto copied = wrap(unknown);
  EXPECT_FALSE(copied.pixelBuffer());
  EXPECT_EQ(copied.rawBytes(), Bytes(64 * 4, 0x11));
  EXPECT_NE(std::ranges::find(log_.messages(),
                              "[Blackmagic] Frame using raw bytes: 320x4, 256 bytes, format=0x61626364, "
                              "hasValidSource=1, data=VALID (first 8: 11 11 11 11 11 11 11 11)"),
            log_.messages().end());

  // No time, no metadata extensions.
  auto bare = frameWith({{dl::item::kColorspace, dl::kColorspaceRec709}});
  bare.streamTime.reset();
  // The Rec.709 item stays in the frame, so "Unknown" below shows that the items do not count once
  // the metadata extensions are missing.
  bare.hasMetadata = false;
  const auto frame = wrap(bare);
  EXPECT_FALSE(frame.timestamp().isValid());
  EXPECT_EQ(frame.colorspace(), "Unknown");
  EXPECT_EQ(frame.eotf(), "Unknown");
  EXPECT_FALSE(frame.pixelBuffer()->attachments().contains(p::kCVImageBufferColorPrimariesKey));

  // The card refusing the buffer interface.
  card_.injectFailure("QueryVideoBuffer", dl::kResultNoInterface);
  const auto refused = wrap(frameWith({}));
  EXPECT_FALSE(refused.pixelBuffer());
  EXPECT_TRUE(refused.rawBytes().empty());
  // The width is still known, so it does not depend on the refused interface.
  EXPECT_EQ(refused.width(), 320);
}

TEST(QELAudioPacketTest, RecordsTheSamplesCountAndTimeAt48kHz) {
  dl::SimulatedDeckLink card;
  // Four 32-bit samples make two sample frames of two channels. The time of 1/2 s becomes 24000 at
  // 48000 units per second.
  auto packet = card.makeAudioPacket({{1, 2, 3, 4}, 2, dl::SimulatedTime{1, 2}});
  const QELAudioPacket audio(*packet, 48000, 2);
  EXPECT_EQ(audio.sampleFrameCount(), 2u);
  EXPECT_EQ(audio.bitsPerSample(), 32);
  EXPECT_EQ(audio.channelCount(), 2);
  ASSERT_NE(audio.audioData(), nullptr);
  EXPECT_EQ(audio.audioData()[3], 4);
  EXPECT_EQ(audio.timestamp(), p::MediaTime(24000, 48000));

  // A negative count must not wrap round to a huge unsigned one, so -5 becomes 0. A packet without
  // a time gets an invalid timestamp.
  auto timeless = card.makeAudioPacket({{}, -5, std::nullopt});
  const QELAudioPacket empty(*timeless, 48000, 2);
  EXPECT_EQ(empty.sampleFrameCount(), 0u);
  EXPECT_FALSE(empty.timestamp().isValid());
}

}  // namespace
}  // namespace qel::capture
