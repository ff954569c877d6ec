// Annex B access units from the encoder's length-prefixed frames: start
// codes in place of lengths, keyframes led by their parameter sets (after
// an access unit delimiter, when the frame begins with one), and HEVC
// prefix SEI units with the mastering display colour volume (payload type
// 137, 24 bytes) and content light level (144, 4 bytes) where the frame
// does not carry them already.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codecs/nal_unit.hpp"

namespace qel::codecs::NALUParser {

using OptionalPayload = std::optional<std::span<const std::uint8_t>>;

// The frame as Annex B. Parameter sets and HDR payloads count only on
// keyframes; a payload of another length than 24 (or 4) counts as absent. A
// bad length prefix ends the frame after the units before it.
std::vector<std::uint8_t> lengthPrefixedToAnnexB(std::span<const std::uint8_t> accessUnit,
                                                 std::span<const NALUnit> parameterSets, bool isKeyframe,
                                                 OptionalPayload masteringDisplayColourVolume,
                                                 OptionalPayload contentLightLevel);

// The Annex B SEI units still needed for the given payloads: those whose
// message is not already in a prefix SEI unit before the first slice.
std::vector<std::uint8_t> hdrSEINALUnits(std::span<const std::uint8_t> accessUnit,
                                         OptionalPayload masteringDisplayColourVolume,
                                         OptionalPayload contentLightLevel);

// One prefix SEI unit with one message (start code, 4E 01, type, size, the
// payload with emulation prevention, 80). Payloads over 255 bytes are not
// written.
void appendSEINALUnit(std::uint8_t payloadType, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& output);

}  // namespace qel::codecs::NALUParser
