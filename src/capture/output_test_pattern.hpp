// The pictures of the output test signal. The raw value is also the pattern
// code of the GPU pattern generator; the title is the menu text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::capture {

enum class OutputTestPattern : std::int32_t {
  rp219 = 9,
  bars100 = 0,
  bars75 = 1,
  rampH = 2,
  white = 3,
  grey = 4,
  black = 5,
  red = 6,
  green = 7,
  blue = 8,
};

// In menu order.
inline constexpr std::array<OutputTestPattern, 10> allOutputTestPatterns{
    OutputTestPattern::rp219, OutputTestPattern::bars100, OutputTestPattern::bars75, OutputTestPattern::rampH,
    OutputTestPattern::white, OutputTestPattern::grey,    OutputTestPattern::black,  OutputTestPattern::red,
    OutputTestPattern::green, OutputTestPattern::blue,
};

std::string_view title(OutputTestPattern pattern);
// Nothing outside 0...9.
std::optional<OutputTestPattern> outputTestPatternFromRaw(std::int64_t raw);

}  // namespace qel::capture
