// The one signal colour a sending session delivers: BT.709 or BT.2020
// primaries, a BT.709 transfer for SDR or PQ or HLG for HDR, and HDR only
// as 10-bit HEVC with BT.2020. Sources declaring anything else are mapped
// onto it; encoder configurations outside it are refused with a text the
// operator can act on.
//
// Thread note: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/codec_vocabulary.hpp"
#include "core/video_encoder_config.hpp"

namespace qel::services {

struct StreamerDeliveryColorPolicy {
  enum class DeliveryError : std::uint8_t { unqualifiedColour, hdrRequiresMain10 };
  static std::string_view description(DeliveryError error);

  // sRGB and the plain gammas are display transfers, not stream transfers.
  static constexpr std::array deliverableTransfers{core::VTTransferFunction::bt709, core::VTTransferFunction::pq,
                                                   core::VTTransferFunction::hlg};

  // The colour the stream carries for a source declaring `source`: HDR keeps
  // its transfer on BT.2020; SDR goes to BT.709 transfer on the nearer of
  // BT.709 and BT.2020; the range is the source's.
  static core::VideoColorContract deliveryContract(const core::VideoColorContract& source);

  // The first rule `config` breaks, if any.
  static std::expected<void, DeliveryError> validate(const core::VideoEncoderConfig& config);

  StreamerDeliveryColorPolicy() = delete;
};

}  // namespace qel::services
