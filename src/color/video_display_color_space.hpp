// Colour spaces for colour contracts: the space a picture of a contract is
// presented in, and the extended-linear space its light is worked in.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <optional>

#include "core/codec_vocabulary.hpp"
#include "platform/media/color_space.hpp"

namespace qel::color::VideoDisplayColorSpace {

// The named space of the contract's primaries and transfer where one exists;
// otherwise the space its colour attachments describe (BT.709, gamma 2.4 and
// gamma 2.6 shown as pure power laws). A PQ or HLG contract only ever gets a
// space of that transfer; none when no space fits.
std::optional<platform::ColorSpace> colorSpace(const core::VideoColorContract& contract);

// The extended-linear named space of the contract's primaries; none for an
// HDR contract.
std::optional<platform::ColorSpace> linearWorkingColorSpace(const core::VideoColorContract& contract);

// The primaries of that working space (without the HDR test).
core::VTColorPrimaries linearWorkingPrimaries(core::VTColorPrimaries primaries);

}  // namespace qel::color::VideoDisplayColorSpace
