// A three-dimensional colour look-up table as read from a ".cube" file.
//
// `data` holds size³ entries of four floats (red, green, blue, alpha = 1) in
// the order of the file. By the .cube convention red varies fastest, then
// green, then blue: entry (r, g, b) starts at float 4 × (r + g·size + b·size²).
// Input values between domainMin and domainMax map onto the table's points.
//
// Thread note: a plain value, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::color {

struct CubeLUT {
  std::optional<std::string> title;
  std::int64_t size = 0;  // points per edge, 2 to 128 once parsed
  std::array<float, 3> domainMin{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domainMax{1.0f, 1.0f, 1.0f};
  std::vector<float> data;

  friend bool operator==(const CubeLUT&, const CubeLUT&) = default;
};

}  // namespace qel::color
