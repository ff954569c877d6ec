// The colour configuration the player gives a stream, from the colour block
// of its description, and the configuration HDR output is signalled with.
//
// HDR mastering metadata is admitted only for PQ (the contract's transfer
// decides when there is a contract) and only when the mastering luminance
// pair is complete and fits the 32-bit codes of the SEI payload; a rejected
// pair is logged once per process (colour logger, error) and the rest of the
// configuration is still built. Content light levels travel on their own.
//
// Thread note: pure functions; the one-time log is safe under concurrent
// first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "color/color_configuration.hpp"
#include "transport/description/color_config.hpp"

namespace qel::transport {

// Both policies give the same result; callers name theirs.
enum class NativePlaybackHDRMetadataPolicy : std::uint8_t { completeMetadataOrStandard, perFieldDefaults };

namespace NativePlaybackColorConfiguration {

inline constexpr std::string_view kRejectedLuminanceMessage =
    "Omitting incomplete or invalid mastering display luminance";

color::ColorConfiguration make(const ColorConfig& config, NativePlaybackHDRMetadataPolicy hdrMetadataPolicy);
color::ColorConfiguration make(const ColorConfig& config);

// HDR configurations are signalled with BT.2020 primaries and no contract;
// SDR ones unchanged.
color::ColorConfiguration makeOutputSignalingConfiguration(const color::ColorConfiguration& configuration);

// The HDR metadata `make` admits for the block.
std::optional<color::HDRMetadata> admittedHDRMetadata(const ColorConfig& config);

}  // namespace NativePlaybackColorConfiguration

}  // namespace qel::transport
