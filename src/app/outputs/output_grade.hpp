// A frame on its way to an external output after the LUT step: the buffer to
// send (graded or the input), whether it was graded, and the input-range
// override in force when it was.
#pragma once

#include <memory>
#include <optional>

#include "core/codec_vocabulary.hpp"

namespace qel::platform {
class PixelBuffer;
}

namespace qel::app {

struct OutputGrade {
  std::shared_ptr<platform::PixelBuffer> buffer;
  bool graded = false;
  std::optional<core::SignalRange> rangeOverride;
};

}  // namespace qel::app
