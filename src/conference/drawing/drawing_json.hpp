// Readers shared by the drawing values' own JSON coding.
#pragma once

#include <string_view>

#include "platform/data/json.hpp"

namespace qel::conference {

// A JSON number as single precision; a finite number beyond float's range
// (which would become infinite) is dataCorrupted.
platform::JsonResult<float> readDrawingJsonFloat(const platform::Json& value, std::string_view path);

}  // namespace qel::conference
