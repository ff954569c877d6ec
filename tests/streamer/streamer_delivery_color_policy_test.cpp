// The colour a sending session delivers: the HDR-to-SDR gate of viewer
// adaptation, the source-to-stream colour mapping and the refusal of
// configurations whose colour cannot be delivered.
#include "services/streamer/streamer_delivery_color_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/encoder_hdr_metadata.hpp"
#include "platform/data/wire_enum.hpp"
#include "services/streamer/hdr_to_sdr_fallback.hpp"

namespace qel::services {
namespace delivery_color_policy_test {

using core::BitDepth;
using core::VideoCodec;
using P = core::VTColorPrimaries;
using T = core::VTTransferFunction;
using M = core::VTMatrixCoefficients;
using core::SignalRange;
using DeliveryError = StreamerDeliveryColorPolicy::DeliveryError;

// A configuration whose other fields all differ from their defaults, so a
// mapping that touches more than the colour shows.
core::VideoEncoderConfig configuration(VideoCodec codec, BitDepth depth, P primaries, T transfer, M matrix) {
  // Every row carries BT.2020 HDR metadata, full range and 4:2:2 subsampling, even the SDR ones.
  // Rows expected to come back unchanged thus also show that the metadata is left alone when no
  // mapping takes place.
  auto config = core::VideoEncoderConfig::make(
      codec, 1280, 720, 50, 12'000'000, 100, depth, core::ChromaSubsampling::yuv422, core::RateControl::vbr,
      core::EncodingPreset::quality, core::EncoderBehaviorMode::balanced, SignalRange::full, false, 3, 1.5, 0.5, 1.2,
      14'000'000, primaries, transfer, matrix, core::EncoderHDRMetadata::defaultBT2020());
  return config;
}

// The transfer function decides what counts as HDR, not the primaries: BT.2020 with gamma 2.6 in
// 8-bit HEVC is left alone, while PQ or HLG is acted on unless the stream is HEVC and 10-bit at
// once.
TEST(HDRToSDRFallbackTest, HDROutsideTenBitHEVCIsMappedToSDROnlyWhenAllowed) {
  enum class Outcome { unchanged, sdr, refused };
  struct Case {
    VideoCodec codec;
    BitDepth depth;
    P primaries;
    T transfer;
    M matrix;
    bool allowed;
    Outcome outcome;
  };
  // The rows change one condition at a time. 10-bit H.264 with PQ is still mapped, so depth alone
  // doesn't qualify. BT.709 HLG in 10-bit HEVC passes untouched, so this gate doesn't judge
  // primaries or matrix; validate does that.
  const Case cases[] = {
      {VideoCodec::h264, BitDepth::bit8, P::bt2020, T::pq, M::bt2020nc, false, Outcome::refused},
      {VideoCodec::h264, BitDepth::bit8, P::bt2020, T::pq, M::bt2020nc, true, Outcome::sdr},
      {VideoCodec::h264, BitDepth::bit10, P::bt2020, T::pq, M::bt2020nc, true, Outcome::sdr},
      {VideoCodec::hevc, BitDepth::bit8, P::bt2020, T::hlg, M::bt2020nc, false, Outcome::refused},
      {VideoCodec::hevc, BitDepth::bit8, P::bt2020, T::hlg, M::bt2020nc, true, Outcome::sdr},
      {VideoCodec::hevc, BitDepth::bit10, P::bt709, T::hlg, M::bt709, false, Outcome::unchanged},
      {VideoCodec::hevc, BitDepth::bit10, P::bt2020, T::pq, M::bt2020nc, false, Outcome::unchanged},
      {VideoCodec::h264, BitDepth::bit8, P::bt709, T::srgb, M::bt709, false, Outcome::unchanged},
      {VideoCodec::h264, BitDepth::bit8, P::displayP3, T::gamma24, M::bt709, true, Outcome::unchanged},
      {VideoCodec::hevc, BitDepth::bit8, P::bt2020, T::gamma26, M::bt2020nc, false, Outcome::unchanged},
  };
  for (const auto& c : cases) {
    const auto config = configuration(c.codec, c.depth, c.primaries, c.transfer, c.matrix);
    SCOPED_TRACE(std::string(platform::toWire(c.codec)) + " " + std::string(platform::toWire(c.transfer)) +
                 (c.allowed ? " allowed" : " not allowed"));
    // The result holds either a configuration or an error. Comparing it directly with a
    // configuration fails on an error too, so no separate check for a value is needed.
    const auto result = applyHDRToSDRFallback(config, c.allowed);
    switch (c.outcome) {
      case Outcome::unchanged: EXPECT_EQ(result, config); break;
      case Outcome::sdr: {
        // The expected value is derived from the input, so everything not reset below, such as
        // size, bitrate or the full range, must come through the mapping unchanged.
        auto sdr = config;
        sdr.colorPrimaries = P::bt709;
        sdr.transferFunction = T::bt709;
        sdr.matrixCoefficients = M::bt709;
        // The HDR metadata has to go along with the transfer, since an SDR stream would otherwise
        // still announce HDR mastering values.
        sdr.hdrMetadata.reset();
        EXPECT_EQ(result, sdr);
        break;
      }
      case Outcome::refused:
        // The message is part of the comparison, so rewording it in the fallback means changing it
        // here as well.
        EXPECT_EQ(result, std::unexpected(codecs::VTSessionError::invalidConfiguration(
                              "viewer requires SDR; enable HDR-to-SDR mapping before adapting the stream")));
        break;
    }
  }
}

// Primaries, transfer and matrix may change, but the signal range is carried over in every row.
// For example, Display P3 HLG with a BT.601 matrix in full range becomes BT.2020 HLG with the
// BT.2020 matrix, still full range.
TEST(StreamerDeliveryColorPolicyTest, DeliveryContractMapsTheSourceOntoOneDeliverableColour) {
  struct Case {
    core::VideoColorContract source;
    core::VideoColorContract delivered;
  };
  // Each contract reads primaries, transfer, matrix, range. The matrix follows the primaries when
  // these are converted: EBU 3213 with a BT.2020 matrix goes to BT.709 for both. BT.2020 input
  // that already has a BT.709 matrix keeps that matrix.
  const Case cases[] = {
      // SDR wide gamut goes to BT.2020 with its matrix.
      {{P::displayP3, T::bt709, M::bt709, SignalRange::video}, {P::bt2020, T::bt709, M::bt2020nc, SignalRange::video}},
      {{P::dciP3, T::gamma26, M::bt709, SignalRange::full}, {P::bt2020, T::bt709, M::bt2020nc, SignalRange::full}},
      // SDR narrow gamut goes to BT.709; BT.601 never survives.
      {{P::bt709, T::bt709, M::bt601, SignalRange::full}, {P::bt709, T::bt709, M::bt709, SignalRange::full}},
      {{P::smpteC, T::bt709, M::bt601, SignalRange::video}, {P::bt709, T::bt709, M::bt709, SignalRange::video}},
      {{P::ebu3213, T::srgb, M::bt2020nc, SignalRange::video}, {P::bt709, T::bt709, M::bt709, SignalRange::video}},
      // Display transfers are delivered as BT.709; a matching matrix stays.
      {{P::bt2020, T::gamma26, M::bt2020nc, SignalRange::video},
       {P::bt2020, T::bt709, M::bt2020nc, SignalRange::video}},
      {{P::bt2020, T::gamma24, M::bt709, SignalRange::full}, {P::bt2020, T::bt709, M::bt709, SignalRange::full}},
      // HDR keeps its transfer and always rides on BT.2020.
      {{P::bt709, T::pq, M::bt709, SignalRange::video}, {P::bt2020, T::pq, M::bt2020nc, SignalRange::video}},
      {{P::displayP3, T::hlg, M::bt601, SignalRange::full}, {P::bt2020, T::hlg, M::bt2020nc, SignalRange::full}},
      {{P::bt2020, T::pq, M::bt709, SignalRange::full}, {P::bt2020, T::pq, M::bt709, SignalRange::full}},
  };
  for (const auto& c : cases) {
    // All rows share one assertion, so the source contract is added to the failure output to show
    // which row broke.
    SCOPED_TRACE(c.source.toJson().dump());
    EXPECT_EQ(StreamerDeliveryColorPolicy::deliveryContract(c.source), c.delivered);
  }
}

// The colour fields are judged one by one first, then the HDR combination as a whole. Order
// matters where a row breaks both rules, because a single error is returned.
TEST(StreamerDeliveryColorPolicyTest, ValidationRefusesWithTheFirstRuleBroken) {
  struct Case {
    VideoCodec codec;
    BitDepth depth;
    P primaries;
    T transfer;
    M matrix;
    // Empty means the configuration is accepted.
    std::optional<DeliveryError> error;
  };
  // The HDR error covers more than bit depth. BT.709 primaries with PQ in 10-bit HEVC pass the
  // colour check, since each value is allowed on its own, and are then refused because HDR needs
  // BT.2020 primaries. A BT.709 matrix with PQ fails the same way.
  const Case cases[] = {
      {VideoCodec::h264, BitDepth::bit8, P::bt709, T::bt709, M::bt709, std::nullopt},
      {VideoCodec::hevc, BitDepth::bit10, P::bt2020, T::pq, M::bt2020nc, std::nullopt},
      {VideoCodec::hevc, BitDepth::bit10, P::bt2020, T::hlg, M::bt2020nc, std::nullopt},
      {VideoCodec::h264, BitDepth::bit8, P::bt2020, T::bt709, M::bt709, std::nullopt},
      {VideoCodec::hevc, BitDepth::bit10, P::displayP3, T::bt709, M::bt709, DeliveryError::unqualifiedColour},
      {VideoCodec::hevc, BitDepth::bit10, P::smpteC, T::pq, M::bt2020nc, DeliveryError::unqualifiedColour},
      {VideoCodec::h264, BitDepth::bit8, P::bt709, T::bt709, M::bt601, DeliveryError::unqualifiedColour},
      {VideoCodec::h264, BitDepth::bit8, P::bt709, T::srgb, M::bt709, DeliveryError::unqualifiedColour},
      {VideoCodec::hevc, BitDepth::bit10, P::bt2020, T::gamma26, M::bt2020nc, DeliveryError::unqualifiedColour},
      // Colour checks come before the HDR form: P3 PQ in H.264 is unqualified.
      {VideoCodec::h264, BitDepth::bit8, P::displayP3, T::pq, M::bt709, DeliveryError::unqualifiedColour},
      {VideoCodec::hevc, BitDepth::bit10, P::bt709, T::pq, M::bt2020nc, DeliveryError::hdrRequiresMain10},
      {VideoCodec::hevc, BitDepth::bit10, P::bt2020, T::pq, M::bt709, DeliveryError::hdrRequiresMain10},
      {VideoCodec::h264, BitDepth::bit10, P::bt2020, T::pq, M::bt2020nc, DeliveryError::hdrRequiresMain10},
      {VideoCodec::hevc, BitDepth::bit8, P::bt2020, T::hlg, M::bt2020nc, DeliveryError::hdrRequiresMain10},
  };
  for (const auto& c : cases) {
    const auto config = configuration(c.codec, c.depth, c.primaries, c.transfer, c.matrix);
    SCOPED_TRACE(std::string(platform::toWire(c.codec)) + " " + std::string(platform::toWire(c.primaries)) + " " +
                 std::string(platform::toWire(c.transfer)) + " " + std::string(platform::toWire(c.matrix)));
    // The SDR rows also carry HDR metadata and are accepted, so its presence alone is no reason
    // for refusal.
    const auto result = StreamerDeliveryColorPolicy::validate(config);
    if (c.error) {
      // Matches the exact error, so neither an acceptance nor a refusal for the other reason gets
      // through.
      EXPECT_EQ(result, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// Each error needs its own advice, because the remedies differ: another output colour for the
// first, another codec format or the HDR-to-SDR mapping for the second. The texts are compared
// word for word.
TEST(StreamerDeliveryColorPolicyTest, RefusalsTellTheOperatorWhatToChoose) {
  EXPECT_EQ(StreamerDeliveryColorPolicy::description(DeliveryError::unqualifiedColour),
            "Choose Automatic output colour, BT.709 or BT.2020. Streamer converts P3, DCI and custom input to the "
            "output colour you choose.");
  EXPECT_EQ(StreamerDeliveryColorPolicy::description(DeliveryError::hdrRequiresMain10),
            "Stream HDR with 10-bit HEVC and BT.2020. For SDR output, turn on HDR-to-SDR mapping and choose an SDR "
            "format.");
}

}  // namespace delivery_color_policy_test
}  // namespace qel::services
