// What the scopes state about a received stream's colour: the colour block
// of its description, carried over into the scopes' signal mode by text, so
// the scopes say exactly what the sender signalled.
//
// Thread note: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "color/scopes/scope_sample.hpp"
#include "color/scopes/scope_signal_mode.hpp"
#include "color/scopes/scope_transfer_tag.hpp"
#include "core/codec_vocabulary.hpp"
#include "transport/description/color_config.hpp"

namespace qel::transport {

// The scope tag whose text equals `transfer` ("gamma22" ... "hlg"), or none.
std::optional<color::ScopeTransferTag> scopeTransferTag(std::string_view transfer);

// The signal mode of a received colour block: its transfer, range,
// primaries and matrix texts and its light levels as the signalled facts,
// measured with the signalled range (never the format's).
color::ScopeSignalMode scopeSignalMode(const ColorConfig& color, std::optional<int> signalledBitDepth,
                                       color::ScopeSample sample, core::SignalRange formatRange);

}  // namespace qel::transport
