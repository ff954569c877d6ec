// The colour configuration a receiver derives from the colour block of a
// stream description.
//
// Thread note: a pure function.
#pragma once

#include "color/color_configuration.hpp"
#include "transport/description/color_config.hpp"

namespace qel::transport {

// With the encoder's contract, the configuration the contract gives (with
// the contract). Without one, the block's own fields one to one (gamma 2.2
// is read as sRGB), the DCI white point for "dci" and D65 otherwise, no HDR
// metadata and no contract.
color::ColorConfiguration colorConfigurationFrom(const ColorConfig& config);

}  // namespace qel::transport
