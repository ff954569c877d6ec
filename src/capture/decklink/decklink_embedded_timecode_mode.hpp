// Whether and how a DeckLink output embeds timecode in its frames. The text
// is the wire form, the JSON form and the title alike; reading is exact and
// case-sensitive.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::capture {

enum class DeckLinkEmbeddedTimecodeMode : std::uint8_t {
  off,    // no timecode
  rp188,  // ancillary timecode (SMPTE RP 188)
  vitc,   // vertical interval timecode
};

inline constexpr std::array<DeckLinkEmbeddedTimecodeMode, 3> allDeckLinkEmbeddedTimecodeModes{
    DeckLinkEmbeddedTimecodeMode::off, DeckLinkEmbeddedTimecodeMode::rp188, DeckLinkEmbeddedTimecodeMode::vitc};

std::string_view title(DeckLinkEmbeddedTimecodeMode mode);

}  // namespace qel::capture

// toWire / fromWire and, through platform/data/wire_enum_json.hpp,
// readWireEnum (typeMismatch for a non-text, dataCorrupted for another text)
// and toJson.
template <>
struct qel::platform::WireNames<qel::capture::DeckLinkEmbeddedTimecodeMode> {
  static constexpr std::array<std::string_view, 3> texts{"Off", "RP188", "VITC"};
};
