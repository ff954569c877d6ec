// The stream primaries the scopes measure against, from the primaries name
// of a published scope signal ("bt2020", "dci-p3", "p3", "bt709", or a
// longer description such as "ITU-R BT.2020").
#pragma once

#include <optional>
#include <string>

#include "core/codec_vocabulary.hpp"

namespace qel::app {

class PlayerRenderer;

// Lower-cased, the name is tested for "2020", "dci", "p3", "709", "smpte-c"
// and "170m" in that order, the first match deciding; anything else (EBU
// 3213 included) and no name give none, the renderer's "unspecified". When
// a renderer is given the result is also its scope stream primaries.
// Main loop.
std::optional<core::VTColorPrimaries> colourPrimariesCode(const std::optional<std::string>& name,
                                                          PlayerRenderer* renderer);

}  // namespace qel::app
