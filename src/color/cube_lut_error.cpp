#include "color/cube_lut_error.hpp"

#include <fmt/format.h>

namespace qel::color {

std::string CubeLUTError::description() const {
  switch (kind) {
    case Kind::invalidFormat: return "Invalid .cube format: " + message;
    case Kind::dataMismatch: return fmt::format("Expected {} LUT entries, got {}", expected, got);
    case Kind::fileNotFound: return "LUT file not found";
    case Kind::missingSize: return "Missing LUT_3D_SIZE declaration";
  }
  return "Invalid .cube format: " + message;
}

}  // namespace qel::color
