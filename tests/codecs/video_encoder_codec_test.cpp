// The video encoder on real sessions (libx264, libx265): what it delivers
// decodes to the very pictures it was given, HDR keyframes carry their
// parameter sets and SEI, and a reconfiguration starts with a verified
// keyframe of the new format.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "codecs/encoder/video_encoder.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_decoder.hpp"
#include "core/encoder_hdr_metadata.hpp"
#include "core/shared_bytes.hpp"
#include "decoder_test_support.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "video_encoder_support.hpp"
#include "video_material.hpp"

namespace qel::codecs {
namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;
using testing::EncoderEventLog;

// Everything not set here comes from encoderTestConfig(): 60 frames per second, a keyframe
// interval of 120 and at most 3 pending frames. The pictures are 320x180, twice the default width
// and height, with twice the default bitrate.
VideoEncoderConfig realConfig(VideoCodec codec, ChromaSubsampling chroma = ChromaSubsampling::yuv420,
                              BitDepth depth = BitDepth::bit8) {
  auto config = testing::encoderTestConfig(codec, chroma, depth, 320, 180);
  config.bitrate = 2'000'000;
  return config;
}

// Encodes pattern frames first...first + count - 1, each waited for, so the
// in-flight cap never drops one.
void encodeFrames(VideoEncoder& encoder, EncoderEventLog& events, const VideoEncoderConfig& config, int first,
                  int count) {
  // The log counts deliveries over its whole life, so the wait is relative to what it held on
  // entry. In the reconfiguration test the second call starts at 5 and waits for 6, 7 and so on up
  // to 10.
  const auto delivered = events.deliveries().size();
  for (int i = 0; i < count; ++i) {
    // The same number chooses the picture's content and its time, so frame 7 shows pattern 7 and
    // is stamped 7/60 s. A later check can therefore tie a delivery to its picture by either one.
    const int frame = first + i;
    auto picture = testing::biPlanarPicture(config.pixelFormat(), static_cast<int>(config.width),
                                            static_cast<int>(config.height), frame);
    encoder.encode(picture, platform::MediaTime(frame, 60), platform::MediaTime(1, 60));
    // A failed ASSERT leaves only this helper and the calling test goes on, which is why each
    // caller asserts the number of deliveries again before it indexes them.
    ASSERT_TRUE(events.waitForDeliveries(delivered + static_cast<std::size_t>(i) + 1)) << "frame " << frame;
  }
}

// Each unit is copied out of the stream, so the result stays valid after annexB is gone. The type
// is read from the unit's first byte by the rule of the codec passed in, which must be the one the
// stream was coded with.
std::vector<NALUnit> unitsOf(std::span<const std::uint8_t> annexB, NALCodec codec) {
  std::vector<NALUnit> units;
  NALUParser::forEachAnnexBUnit(annexB, [&](std::span<const std::uint8_t> unit) {
    // An empty unit has no header byte, and unit[0] would read past its end.
    if (unit.empty()) return;
    units.push_back({nalUnitType(unit[0], codec), {unit.begin(), unit.end()}, false});
  });
  return units;
}

class VideoEncoderRoundTripTest : public ::testing::TestWithParam<VideoCodec> {};

TEST_P(VideoEncoderRoundTripTest, DeliveredFramesDecodeToTheirOwnPictures) {
  const auto config = realConfig(GetParam());
  EncoderEventLog events;
  VideoEncoder encoder(config, events.dropped());
  events.wire(encoder);
  ASSERT_TRUE(encoder.start());
  constexpr int kFrames = 120;
  encodeFrames(encoder, events, config, 0, kFrames);
  encoder.invalidate();
  // Configurations are reported once when verified and not for each frame, so 120 frames still
  // give a single entry.
  EXPECT_EQ(events.applied().size(), 1u);

  const auto deliveries = events.deliveries();
  ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(deliveries[0].keyframe);
  // One decoder takes all deliveries in order, because a delta frame can only be decoded after the
  // pictures it refers to.
  auto decoder = VideoDecoder::create(DecoderConfig{});
  const auto codec = GetParam() == VideoCodec::hevc ? DecoderCodec::hevc : DecoderCodec::h264;
  for (int i = 0; i < kFrames; ++i) {
    const auto& delivery = deliveries[static_cast<std::size_t>(i)];
    // Frames were submitted one at a time, so delivery i must be frame i and carry the time i/60
    // that was passed to encode().
    EXPECT_EQ(delivery.presentationTime, platform::MediaTime(i, 60));
    auto result = testing::decodeNow(*decoder, DecoderInputFrame{.data = core::makeSharedBytes(*delivery.bytes),
                                                                 .isKeyframe = delivery.keyframe,
                                                                 .codec = codec,
                                                                 .timestamp = delivery.presentationTime,
                                                                 .frameNumber = static_cast<std::uint64_t>(i)});
    ASSERT_TRUE(result.has_value()) << "frame " << i << ": " << testing::describeError(result.error());
    // The number is read from the decoded pixels, not from the input's frameNumber. If picture 6
    // came out for delivery 7, the decode would succeed but this comparison would fail.
    const auto number = test_support::readCheckedFrameNumber(**result);
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(number->number, static_cast<std::uint32_t>(i));
    EXPECT_TRUE(number->checkRight) << "frame " << i;
  }
  const auto stats = encoder.statistics();
  EXPECT_EQ(stats.framesEncoded, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(stats.framesDropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoEncoderRoundTripTest, ::testing::Values(VideoCodec::h264, VideoCodec::hevc),
                         [](const auto& info) { return info.param == VideoCodec::h264 ? "H264" : "HEVC"; });

TEST(VideoEncoderRealSessionTest, PQKeyframesCarryParameterSetsAndBothHDRMessages) {
  auto config = realConfig(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10);
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  config.hdrMetadata = core::EncoderHDRMetadata::defaultBT2020();
  EncoderEventLog events;
  VideoEncoder encoder(config, events.dropped());
  events.wire(encoder);
  ASSERT_TRUE(encoder.start());
  encodeFrames(encoder, events, config, 0, 3);
  encoder.invalidate();

  const auto deliveries = events.deliveries();
  ASSERT_EQ(deliveries.size(), 3u);
  for (const auto& delivery : deliveries) {
    std::vector<std::uint8_t> types;
    std::set<std::uint8_t> seiPayloads;
    for (const auto& unit : unitsOf(*delivery.bytes, NALCodec::hevc)) {
      types.push_back(unit.type);
      // Type 39 is HEVC's prefix SEI. The NAL header takes two bytes, so byte 2 holds the payload
      // type of the first message, and the size check keeps that read in bounds. Only that first
      // message is looked at, so each HDR message has to lead a unit of its own.
      if (unit.type == 39 && unit.data.size() > 2) seiPayloads.insert(unit.data[2]);
    }
    if (!delivery.keyframe) {
      // Type 33 is the SPS; a delta frame must not repeat it.
      EXPECT_EQ(std::ranges::count(types, std::uint8_t{33}), 0);
      continue;
    }
    // Asserted before the comparison below, which forms begin() + 3 and would be undefined with
    // fewer units. The expected order is VPS, SPS, PPS.
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ((std::vector<std::uint8_t>(types.begin(), types.begin() + 3)), (std::vector<std::uint8_t>{32, 33, 34}));
    EXPECT_TRUE(seiPayloads.contains(137));  // mastering display colour volume
    EXPECT_TRUE(seiPayloads.contains(144));  // content light level
  }
  // Without this the loop could pass with no keyframe at all, and the checks on parameter sets and
  // SEI would never have run.
  EXPECT_TRUE(deliveries[0].keyframe);
}

TEST(VideoEncoderRealSessionTest, ReconfigurationDeliversAVerifiedKeyframeOfTheNewFormatFirst) {
  const auto first = realConfig(VideoCodec::h264);
  const auto second = realConfig(VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10);
  EncoderEventLog events;
  std::vector<EncoderOutputObservation> observations;
  VideoEncoder encoder(first, events.dropped());
  events.wire(encoder);
  // Set after wire(), which sets this closure too, because the test needs the observation that the
  // log leaves out. The vector has no lock and is read only after invalidate().
  encoder.setOnConfigurationApplied(
      [&](const VideoEncoderConfig&, const EncoderOutputObservation& observation) { observations.push_back(observation); });
  ASSERT_TRUE(encoder.start());
  encodeFrames(encoder, events, first, 0, 5);
  encoder.reconfigure(second);
  // The new configuration is visible as soon as reconfigure() returns, before a frame has been
  // encoded with it.
  EXPECT_EQ(encoder.config(), second);
  // Numbering goes on at 5, so timestamps keep rising across the switch, while the pictures are
  // now made in the second configuration's pixel format.
  encodeFrames(encoder, events, second, 5, 5);
  encoder.invalidate();

  const auto deliveries = events.deliveries();
  ASSERT_EQ(deliveries.size(), 10u);
  // Deliveries 0 to 4 are H.264, so index 5 is the first one of the new format.
  const auto& switched = deliveries[5];
  EXPECT_TRUE(switched.keyframe);
  const auto units = unitsOf(*switched.bytes, NALCodec::hevc);
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].type, 32);  // the HEVC VPS leads
  // One observation for each configuration. The second describes the stream itself: 10 bits, and
  // chroma format 2, which is 4:2:2.
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[1].bitDepth, 10);
  EXPECT_EQ(observations[1].chromaFormatIDC, 2);
  EXPECT_EQ(encoder.statistics().framesDropped, 0u);
}

}  // namespace
}  // namespace qel::codecs
