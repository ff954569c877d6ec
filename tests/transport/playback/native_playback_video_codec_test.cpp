/*
 * Checks how the codec for decoding is chosen. An advertised codec is final; without one, the
 * codec is inferred from keyframe bytes through a detector passed in by the caller, and remembered
 * between calls. The tests replace that detector with a fake that looks at one byte.
 */
#include "transport/playback/native_playback_video_codec.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using codecs::DecoderCodec;

// Stands in for the NAL unit parser: the first byte names the codec.
std::optional<DecoderCodec> fakeDetector(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case 4: return DecoderCodec::h264;
    case 5: return DecoderCodec::hevc;
    case 1: return DecoderCodec::av1;  // never to be inferred
    default: return std::nullopt;
  }
}

TEST(NativePlaybackVideoCodec, TheAdvertisedCodecWinsOverAnyKeyframe) {
  // The advertised codec comes first and the inferred one second. The latter must stay empty even
  // though the keyframe would be detected as HEVC.
  NativePlaybackVideoCodec codec{DecoderCodec::av1, std::nullopt};
  const std::vector<std::uint8_t> hevc{5};
  EXPECT_EQ(codec.resolve(hevc, fakeDetector), DecoderCodec::av1);
  EXPECT_EQ(codec.inferred, std::nullopt);
  EXPECT_EQ(decoderCodec(SMVideoCodec::h265), DecoderCodec::hevc);
}

TEST(NativePlaybackVideoCodec, ALaterKeyframeThatShowsNothingKeepsTheInferredCodec) {
  NativePlaybackVideoCodec codec;
  EXPECT_EQ(codec.resolve(std::nullopt, fakeDetector), std::nullopt);  // not a keyframe
  const std::vector<std::uint8_t> hevc{5}, unknown{9}, av1{1}, h264{4};
  // These calls share one object, so their order matters. An unrecognised keyframe, a frame that
  // is no keyframe and a detected AV1 all leave HEVC in place; only a detected H.264 replaces it.
  EXPECT_EQ(codec.resolve(hevc, fakeDetector), DecoderCodec::hevc);
  EXPECT_EQ(codec.resolve(unknown, fakeDetector), DecoderCodec::hevc);
  EXPECT_EQ(codec.resolve(std::nullopt, fakeDetector), DecoderCodec::hevc);
  EXPECT_EQ(codec.resolve(av1, fakeDetector), DecoderCodec::hevc);
  EXPECT_EQ(codec.resolve(h264, fakeDetector), DecoderCodec::h264);
}

TEST(NativePlaybackVideoCodec, TheAV1MessageUsesATypographicApostrophe) {
  EXPECT_EQ(NativePlaybackVideoCodec::unsupportedAV1Message,
            "This device can\xE2\x80\x99t decode this AV1 stream. Set the source to HEVC or H.264.");
}

}  // namespace
}  // namespace qel::transport
