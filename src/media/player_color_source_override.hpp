// What the player assumes the incoming stream's colour to be. "Auto" trusts
// the colour the stream signals; every other choice replaces primaries,
// transfer and matrix while keeping the signalled range (the range belongs
// to the samples, not to the interpretation the user picks).
//
// Thread note: a plain value, safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "color/color_configuration.hpp"

namespace qel::media {

enum class PlayerColorSourceOverride : std::uint8_t { auto_, rec709SDR, displayP3SDR, rec2020PQ, rec2020HLG };

// Every case, in picker order.
std::span<const PlayerColorSourceOverride> allPlayerColorSourceOverrides();

// The raw value, which is also the display name: "Auto", "Rec.709 SDR" ...
std::string_view rawValue(PlayerColorSourceOverride sourceOverride);
// Exactly one of the five raw values; anything else gives none.
std::optional<PlayerColorSourceOverride> playerColorSourceOverride(std::string_view rawValue);

// The configuration to use for the stream; none when nothing is signalled.
std::optional<color::ColorConfiguration> apply(PlayerColorSourceOverride sourceOverride,
                                               const std::optional<color::ColorConfiguration>& signalled);

// Whether the renderer should follow the colour contract each frame carries:
// always without a signalled configuration, and for Auto and Rec.709 SDR
// (whose Rec.709 assumption frames tagged otherwise still override).
bool followsInputColorContract(PlayerColorSourceOverride sourceOverride,
                               const std::optional<color::ColorConfiguration>& signalled);

}  // namespace qel::media
