/*
 * Narrows a JSON number to float and passes the double reader's own error on unchanged.
 */
#include "conference/drawing/drawing_json.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qel::conference {

platform::JsonResult<float> readDrawingJsonFloat(const platform::Json& value, std::string_view path) {
  auto number = platform::readJsonDouble(value, path);
  if (!number) return std::unexpected(number.error());
  const auto narrowed = static_cast<float>(*number);
  // Tests both sides of the cast: 1e39 is finite as a double but infinite as a float.
  if (std::isfinite(*number) && !std::isfinite(narrowed)) {
    return std::unexpected(platform::JsonError::dataCorrupted(path, "out of single-precision range"));
  }
  return narrowed;
}

}  // namespace qel::conference
