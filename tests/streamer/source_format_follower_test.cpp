// What a source's new format does to a running encoder configuration: its
// size, rate, pixels and stated colour are followed, everything the
// session chose stays, a colour the session cannot deliver is refused with
// the operator's text, and a format the encoder already runs changes
// nothing. And what a picture tells of its format.
#include "services/streamer/source_format_follower.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "color/video_color_signal.hpp"
#include "core/encoder_hdr_metadata.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "services/streamer/streamer_delivery_color_policy.hpp"

namespace qel::services::streamer {
namespace source_format_follower_test {

using core::BitDepth;
using core::ChromaSubsampling;
using core::SignalRange;
using core::VideoCodec;
using core::VideoEncoderConfig;
using platform::fourCC;
using P = core::VTColorPrimaries;
using T = core::VTTransferFunction;
using M = core::VTMatrixCoefficients;
using DeliveryError = StreamerDeliveryColorPolicy::DeliveryError;

constexpr core::VideoColorContract kBT709{P::bt709, T::bt709, M::bt709, SignalRange::video};

// A running configuration whose session-chosen fields differ from their
// defaults, so a decision that touches them shows.
VideoEncoderConfig running(VideoCodec codec, BitDepth depth) {
  // Codec and depth are the parameters because the decisions below depend on them; everything else
  // is the same for each case.
  return VideoEncoderConfig::make(codec, 320, 180, 25, 3'000'000, 50, depth, ChromaSubsampling::yuv420,
                                  core::RateControl::vbr, core::EncodingPreset::quality,
                                  core::EncoderBehaviorMode::balanced, SignalRange::video, false, 3, 1.5, 0.5, 1.2,
                                  4'000'000, P::bt709, T::bt709, M::bt709, std::nullopt);
}

// The source as the running configuration describes it.
SourceFormat asRunning(const VideoEncoderConfig& config) {
  // The pixel format is derived from the configuration, so an unmodified copy asks for no change.
  // The colour is BT.709 whatever the configuration says, which the HLG case has to correct.
  return {.width = config.width,
          .height = config.height,
          .frameRate = config.frameRate,
          .pixelFormat = config.pixelFormat(),
          .colour = kBT709};
}

TEST(SourceFormatFollowerTest, FollowsWhatTheSourceDecidesAndKeepsWhatTheSessionChose) {
  struct Case {
    std::string name;
    VideoEncoderConfig running;
    std::function<void(SourceFormat&)> source;
    // What the encoder moves to, from the running configuration; empty: no
    // change.
    std::function<void(VideoEncoderConfig&)> expected;
    // Empty by default, so an entry names an error only when the format must be refused.
    std::optional<DeliveryError> refused{};
  };
  const auto h264 = running(VideoCodec::h264, BitDepth::bit8);
  const auto hevc = running(VideoCodec::hevc, BitDepth::bit8);
  const auto hevc10 = running(VideoCodec::hevc, BitDepth::bit10);
  auto hlg10 = hevc10;
  // Starts as the 10-bit HEVC configuration and becomes HLG with mastering metadata, which gives
  // the return to SDR something to drop.
  hlg10.colorPrimaries = P::bt2020;
  hlg10.transferFunction = T::hlg;
  hlg10.matrixCoefficients = M::bt2020nc;
  hlg10.hdrMetadata = core::EncoderHDRMetadata::defaultBT2020();
  const auto hlg = core::VideoColorContract{P::bt2020, T::hlg, M::bt2020nc, SignalRange::video};
  // Each entry alters a source that matches its running configuration. An empty expectation means
  // success without a new configuration, which differs from a refusal: an unknown field or a NaN
  // rate is passed over, while HLG on H.264 is an error.
  const Case cases[] = {
      {"no change", h264, [](SourceFormat&) {}, {}},
      {"nothing known", h264, [](SourceFormat& s) { s = {}; }, {}},
      {"size", h264,
       [](SourceFormat& s) {
         s.width = 640;
         s.height = 360;
       },
       [](VideoEncoderConfig& c) {
         c.width = 640;
         c.height = 360;
       }},
      {"rate", h264, [](SourceFormat& s) { s.frameRate = 50; }, [](VideoEncoderConfig& c) { c.frameRate = 50; }},
      {"a rate that is no number", h264, [](SourceFormat& s) { s.frameRate = std::nan(""); }, {}},
      {"8 to 10 bit", hevc, [](SourceFormat& s) { s.pixelFormat = fourCC("x420"); },
       [](VideoEncoderConfig& c) { c.bitDepth = BitDepth::bit10; }},
      {"10 bit on a codec without it: the encoder converts",
       h264,
       [](SourceFormat& s) { s.pixelFormat = fourCC("x420"); },
       {}},
      {"4:2:2 10 bit", hevc, [](SourceFormat& s) { s.pixelFormat = fourCC("x422"); },
       [](VideoEncoderConfig& c) {
         // The format x422 differs from the running one in two ways, so depth and chroma must move
         // together.
         c.bitDepth = BitDepth::bit10;
         c.chromaSubsampling = ChromaSubsampling::yuv422;
       }},
      {"full range", h264,
       [](SourceFormat& s) {
         // Pixel format and stated colour both say full range here, so the source doesn't
         // contradict itself.
         s.pixelFormat = fourCC("420f");
         s.colour->range = SignalRange::full;
       },
       [](VideoEncoderConfig& c) { c.signalRange = SignalRange::full; }},
      {"RGB keeps chroma and range", h264, [](SourceFormat& s) { s.pixelFormat = fourCC("BGRA"); }, {}},
      {"colour unsaid", h264, [](SourceFormat& s) { s.colour.reset(); }, {}},
      {"wide-gamut SDR on BT.2020", h264,
       [](SourceFormat& s) {
         s.colour = {P::displayP3, T::srgb, M::bt709, SignalRange::video};
       },
       [](VideoEncoderConfig& c) {
         // Display P3 is delivered inside BT.2020, so primaries and matrix change. The transfer
         // function stays BT.709 although the source states sRGB.
         c.colorPrimaries = P::bt2020;
         c.matrixCoefficients = M::bt2020nc;
       }},
      {"SDR to HLG on 10-bit HEVC", hevc10,
       [&](SourceFormat& s) {
         s.pixelFormat = fourCC("x420");
         s.colour = hlg;
       },
       [](VideoEncoderConfig& c) {
         // No mastering metadata is expected: following a source to HLG changes the three colour
         // fields and invents nothing about the display.
         c.colorPrimaries = P::bt2020;
         c.transferFunction = T::hlg;
         c.matrixCoefficients = M::bt2020nc;
       }},
      {"SDR to HLG on H.264", h264, [&](SourceFormat& s) { s.colour = hlg; }, {}, DeliveryError::hdrRequiresMain10},
      {"HLG to SDR drops the mastering metadata", hlg10, [](SourceFormat& s) { s.colour = kBT709; },
       [](VideoEncoderConfig& c) {
         // The metadata goes with the colour, because a mastering display described for HDR has no
         // place in a BT.709 stream.
         c.colorPrimaries = P::bt709;
         c.transferFunction = T::bt709;
         c.matrixCoefficients = M::bt709;
         c.hdrMetadata.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = asRunning(c.running);
    // Puts back the colour that the HLG configuration really has, so the case starts from a source
    // in agreement with its encoder.
    if (c.running.transferFunction == T::hlg) source.colour = hlg;
    auto seen = source;
    c.source(seen);
    const auto decision = SourceFormatFollower::follow(c.running, seen);
    if (c.refused) {
      ASSERT_FALSE(decision.has_value());
      // The error is the policy's own description, so the operator reads the same text wherever a
      // colour is refused.
      EXPECT_EQ(decision.error(), StreamerDeliveryColorPolicy::description(*c.refused));
      continue;
    }
    ASSERT_TRUE(decision.has_value()) << decision.error();
    if (!c.expected) {
      // The outer result says that the format is acceptable, the inner optional whether the
      // encoder must move. Here the first holds a value and the second is empty.
      EXPECT_EQ(*decision, std::nullopt);
      continue;
    }
    // The expectation is a copy of the running configuration with the case's changes applied, so
    // the comparison also proves that each field not named in the case was kept.
    auto expected = c.running;
    c.expected(expected);
    ASSERT_TRUE(decision->has_value());
    EXPECT_EQ(**decision, expected);
    // The session's bitrate isn't scaled with the picture: going from 320 by 180 to 640 by 360
    // gives four times the pixels at the same 3 Mbit/s.
    EXPECT_EQ((*decision)->bitrate, c.running.bitrate);
  }
}

TEST(SourceFormatFollowerTest, APictureTellsItsSizePixelsAndTheColourItStatesInFull) {
  auto picture = platform::PixelBuffer::create(fourCC("420f"), 64, 36);
  ASSERT_TRUE(picture.has_value());
  // The format 420f reveals the range, but a fresh buffer has no tags for primaries, transfer or
  // matrix, so the colour stays empty.
  const auto untagged = SourceFormat::of(**picture, 30);
  EXPECT_EQ(untagged,
            (SourceFormat{.width = 64, .height = 36, .frameRate = 30, .pixelFormat = fourCC("420f"), .colour = {}}))
      << "a colour partly assumed is no colour stated";

  const core::VideoColorContract pq{P::bt2020, T::pq, M::bt2020nc, SignalRange::full};
  // Once the buffer carries the full set of tags, reading it returns the same contract, including
  // the full range that agrees with 420f.
  color::VideoColorSignal::attach(pq, **picture);
  EXPECT_EQ(SourceFormat::of(**picture, 30).colour, pq);
}

}  // namespace source_format_follower_test
}  // namespace qel::services::streamer
