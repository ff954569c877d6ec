// The transfer of the output test signal.
#pragma once

#include <array>
#include <cstdint>

namespace qel::capture {

enum class OutputTestHDR : std::uint8_t { sdr, pq, hlg };

inline constexpr std::array<OutputTestHDR, 3> allOutputTestHDR{OutputTestHDR::sdr, OutputTestHDR::pq,
                                                               OutputTestHDR::hlg};

}  // namespace qel::capture
