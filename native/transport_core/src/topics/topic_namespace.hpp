// The topic families a stream's room messages are grouped under. JSON: the member's name as a string.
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

namespace qel::native::transport_core::topics {

enum class TopicNamespace : std::uint8_t { Media, Control, Metadata };

std::expected<TopicNamespace, contract::JsonError> readTopicNamespace(std::span<const std::uint8_t> bytes);

}  // namespace qel::native::transport_core::topics

template <>
struct qel::platform::WireNames<qel::native::transport_core::topics::TopicNamespace> {
  static constexpr std::array<std::string_view, 3> texts{"Media", "Control", "Metadata"};
};

template <>
struct qel::native::transport_core::contract::Spellings<qel::native::transport_core::topics::TopicNamespace> {
  static constexpr std::string_view name = "TopicNamespace";
};
