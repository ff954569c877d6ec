// Which clock a sending profile stamps media with: the capture time or the presentation time. JSON: the member's name
// as a string.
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

enum class TimestampMode : std::uint8_t { Capture, Presentation };

std::expected<TimestampMode, contract::JsonError> readTimestampMode(std::span<const std::uint8_t> bytes);

}  // namespace qel::native::transport_core::profile

template <>
struct qel::platform::WireNames<qel::native::transport_core::profile::TimestampMode> {
  static constexpr std::array<std::string_view, 2> texts{"Capture", "Presentation"};
};

template <>
struct qel::native::transport_core::contract::Spellings<qel::native::transport_core::profile::TimestampMode> {
  static constexpr std::string_view name = "TimestampMode";
};
