// The encoder's own record of its settings ("cabac=1 ref=1 ... keyint=30"),
// written by libx264 and libx265 into their first keyframe as an
// unregistered-user-data SEI: the settings they really use after presets,
// tunings and checks. "no-x" reads as x=0 and a bare "x" as x=1; empty
// when the unit carries no record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace qel::codecs::libav {

std::map<std::string, std::string, std::less<>> readLibraryOptions(std::span<const std::uint8_t> unit);

}  // namespace qel::codecs::libav
