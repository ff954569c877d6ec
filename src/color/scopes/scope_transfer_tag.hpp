// How a scope labels the transfer of the signal it shows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::color {

enum class ScopeTransferTag : std::uint8_t { gamma22, gamma24, gamma26, srgb, pq, hlg };

constexpr bool isPQ(ScopeTransferTag tag) { return tag == ScopeTransferTag::pq; }
constexpr bool isHLG(ScopeTransferTag tag) { return tag == ScopeTransferTag::hlg; }
constexpr bool isSDR(ScopeTransferTag tag) { return !isPQ(tag) && !isHLG(tag); }

}  // namespace qel::color

namespace qel::platform {
template <>
struct WireNames<color::ScopeTransferTag> {
  static constexpr std::array<std::string_view, 6> texts{"gamma22", "gamma24", "gamma26", "srgb", "pq", "hlg"};
};
}  // namespace qel::platform
