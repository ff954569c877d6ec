// The colour configuration a receiver reads from the colour block of a
// stream description. The block's packed contract is preferred, but only
// where the colour model can say the same thing: SMPTE C and EBU 3213
// primaries have no model counterpart, and a contract's gamma 2.4 transfer
// is ambiguous against the model's own gamma 2.4 (which also stands for
// BT.709), so those contracts give no configuration and the block's separate
// fields are read instead (ColorConfig::colorConfiguration).
//
// Thread note: pure functions over values.
#pragma once

#include <optional>

#include "color/color_configuration.hpp"
#include "core/codec_vocabulary.hpp"

namespace qel::transport {

// The configuration a contract describes: no HDR metadata and no contract
// attached (whoever needs them attaches them). The DCI white point for
// DCI-P3 primaries, D65 otherwise; a BT.709 transfer reads as gamma 2.4.
// Nothing for an absent contract, SMPTE C or EBU 3213 primaries, or the
// gamma 2.4 transfer.
std::optional<color::ColorConfiguration> colorConfiguration(const std::optional<core::VideoColorContract>& signalContract);

}  // namespace qel::transport
