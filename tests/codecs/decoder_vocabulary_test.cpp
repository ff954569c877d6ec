/*
 * Pins the small value types of the decoder interface: codec wire names, error texts, diagnostics
 * equality, configuration defaults and the AV1 hardware query. The cases share no state and start
 * no decoder, so they can run in any order. Texts and defaults are compared literally, so changing
 * one in the code means changing it here too.
 */
#include "codecs/decoder_vocabulary.hpp"

#include <gtest/gtest.h>

namespace qel::codecs {
namespace {

TEST(DecoderCodec, WireTextsAreExactAndCaseSensitive) {
  // The round trip shows only that both directions agree; the literal checks below fix the
  // spelling itself.
  for (const auto codec : {DecoderCodec::h264, DecoderCodec::hevc, DecoderCodec::av1}) {
    EXPECT_EQ(decoderCodecFromWire(toWire(codec)), codec);
  }
  EXPECT_EQ(toWire(DecoderCodec::hevc), "hevc");
  EXPECT_EQ(decoderCodecFromWire("av1"), DecoderCodec::av1);
  EXPECT_EQ(decoderCodecFromWire("HEVC"), std::nullopt);
  EXPECT_EQ(decoderCodecFromWire("h265"), std::nullopt);
  EXPECT_EQ(decoderCodecFromWire(""), std::nullopt);
}

TEST(DecodingError, DescriptionsAreTheFixedTexts) {
  // Zero still prints as a status or frame number. The largest 64-bit frame number prints in full,
  // where a signed conversion would show -1.
  const std::pair<DecodingError, std::string> cases[] = {
      {DecodingError::sessionCreationFailed("Invalid AV1 sequence header"),
       "Session creation failed: Invalid AV1 sequence header"},
      {DecodingError::decompressionSessionCreationFailed(-12903), "VTDecompressionSessionCreate failed: -12903"},
      {DecodingError::decompressionSessionCreationFailed(0), "VTDecompressionSessionCreate failed: 0"},
      {DecodingError::unsupportedCodec("AV1"), "Unsupported codec: AV1"},
      {DecodingError::waitingForKeyframe(60), "Waiting for keyframe (queued: 60)"},
      {DecodingError::decodeFailed(0, "Decoder deallocated"), "Decode failed frame 0: Decoder deallocated"},
      {DecodingError::decodeFailed(18446744073709551615ull, "Decode timeout"),
       "Decode failed frame 18446744073709551615: Decode timeout"},
      {DecodingError::noFrameForInterpolation(), "No previous frame for interpolation"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(VideoDecoderRuntimeDiagnostics, UnreportedAccelerationDiffersFromFalse) {
  const VideoDecoderRuntimeDiagnostics unreported{DecoderCodec::hevc, 1920, 1080, platform::fourCC("x420"),
                                                  std::nullopt};
  // Three states must stay distinct: not reported, software and hardware. Treating an empty
  // optional as false would make the first two equal.
  auto software = unreported;
  software.hardwareAcceleration = false;
  EXPECT_NE(unreported, software);
  EXPECT_EQ(unreported, unreported);
  auto other = software;
  other.hardwareAcceleration = true;
  EXPECT_NE(software, other);
}

TEST(DecoderConfig, PlayerDefaults) {
  const DecoderConfig config;
  EXPECT_TRUE(config.enableFrameInterpolation);
  EXPECT_EQ(config.maxConsecutiveErrorsBeforeReset, 30u);
  EXPECT_EQ(config.maxPendingNonKeyframes, 60);
}

TEST(HardwareAV1Decode, AnsweredOnceAndStable) {
  // libavcodec59 on Debian ships libdav1d; the answer must not change.
  const bool first = isHardwareAV1DecodeSupported();
  EXPECT_EQ(isHardwareAV1DecodeSupported(), first);
}

}  // namespace
}  // namespace qel::codecs
