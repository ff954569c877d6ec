// The trade-off a sending profile makes between delay and resilience. JSON: the member's name as a string.
//
// Thread note: plain value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "contract/enum_spellings.hpp"
#include "contract/json_error.hpp"

namespace qel::native::transport_core::profile {

enum class TransportProfile : std::uint8_t { LowLatency, Balanced, Reliable };

std::expected<TransportProfile, contract::JsonError> readTransportProfile(std::span<const std::uint8_t> bytes);

}  // namespace qel::native::transport_core::profile

template <>
struct qel::platform::WireNames<qel::native::transport_core::profile::TransportProfile> {
  static constexpr std::array<std::string_view, 3> texts{"LowLatency", "Balanced", "Reliable"};
};

template <>
struct qel::native::transport_core::contract::Spellings<qel::native::transport_core::profile::TransportProfile> {
  static constexpr std::string_view name = "TransportProfile";
};
