// One optional value for each delivery leg: the connection identity of each
// leg, or the epoch under which a frame was admitted on each leg.
//
// Thread note: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "transport/hybrid/colour_media_delivery.hpp"

namespace qel::transport {

// The legs in the order every per-leg walk takes them: direct, then relay.
inline constexpr std::array<ColourMediaDestinations, 2> kDeliveryLegs{ColourMediaDestinations::direct(),
                                                                      ColourMediaDestinations::relay()};

struct PerLegValues {
  std::optional<std::uint64_t> direct;
  std::optional<std::uint64_t> relay;

  // `leg` is one leg, direct or relay.
  const std::optional<std::uint64_t>& operator[](ColourMediaDestinations leg) const {
    return leg == ColourMediaDestinations::direct() ? direct : relay;
  }
  std::optional<std::uint64_t>& operator[](ColourMediaDestinations leg) {
    return leg == ColourMediaDestinations::direct() ? direct : relay;
  }

  friend bool operator==(const PerLegValues&, const PerLegValues&) = default;
};

}  // namespace qel::transport
