// What the statistics learn of a sampled presented picture; the video road
// makes it on the display link's thread, the view model publishes it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/codec_vocabulary.hpp"
#include "core/qel_json_value.hpp"
#include "platform/data/uuid.hpp"

namespace qel::app {

// The colour a sampled presented picture carried, for the statistics.
struct DecodedFormatRecord {
  std::uint64_t generation = 0;
  std::optional<platform::Uuid> attempt;
  core::VideoColorContract color;
  bool assumedPrimaries = false;
  bool assumedTransfer = false;
  bool assumedMatrix = false;
  // "width", "height", "pixelFormat", "colour", "colourHasAssumptions",
  // "evidence", in that order.
  core::QELJSONValue fields = core::QELJSONValue::null();
};

}  // namespace qel::app
