#include "capture/output_test_pattern.hpp"

namespace qel::capture {

std::string_view title(OutputTestPattern pattern) {
  switch (pattern) {
    case OutputTestPattern::rp219: return "SMPTE HD Bars (RP 219)";
    case OutputTestPattern::bars100: return "Colour Bars 100% (full-field)";
    case OutputTestPattern::bars75: return "Colour Bars 75% (full-field)";
    case OutputTestPattern::rampH: return "Luma Ramp";
    case OutputTestPattern::white: return "Flat White";
    case OutputTestPattern::grey: return "Flat 50% Grey";
    case OutputTestPattern::black: return "Flat Black";
    case OutputTestPattern::red: return "Flat Red";
    case OutputTestPattern::green: return "Flat Green";
    case OutputTestPattern::blue: return "Flat Blue";
  }
  return "";
}

std::optional<OutputTestPattern> outputTestPatternFromRaw(std::int64_t raw) {
  if (raw < 0 || raw > 9) return std::nullopt;
  return static_cast<OutputTestPattern>(raw);
}

}  // namespace qel::capture
