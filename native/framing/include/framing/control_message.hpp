// Control records towards the publisher: the negative acknowledgement record
// (type 0x07) and the control JSON text {"type":"..."}.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::native::framing {

inline constexpr std::uint8_t nakRecordType = 0x07;

enum class ControlMessageType : std::uint8_t {
  refreshRequest,
  keyframeRequest,
  videoNak,
};

struct ControlMessage {
  ControlMessageType type = ControlMessageType::refreshRequest;

  // {"type":"<spelling>"}, compact.
  std::string toJsonText() const;
  // Reads an object with a member "type" whose text matches a spelling
  // exactly; nothing for anything else.
  static std::optional<ControlMessage> fromJsonText(std::string_view text);

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// 0x07, the negatively acknowledged frame's identifier, then `payload` unchanged.
std::vector<std::uint8_t> build_control_nak(std::uint32_t frame_id, std::span<const std::uint8_t> payload);

// The control JSON text of `type` as bytes, with no record type byte.
std::vector<std::uint8_t> build_control_json(ControlMessageType type);

}  // namespace qel::native::framing

template <>
struct qel::platform::WireNames<qel::native::framing::ControlMessageType> {
  static constexpr std::array<std::string_view, 3> texts{"refresh-request", "keyframe-request", "video-nak"};
};
