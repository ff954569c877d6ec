/*
 * Parses the video loss protection mode from JSON bytes. One variant carries no data and the other
 * two shard counts, so readValue treats a bare name differently for each.
 */
#include "profile/video_fec_mode.hpp"

#include <array>
#include <string_view>

#include "contract/json_tagged_enum.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::profile {

namespace {

using contract::field;
using Rs = VideoFecMode::ReedSolomon;

constexpr std::string_view reedSolomonExpected = "struct variant VideoFecMode::ReedSolomon";
// The order must match readValue, where index 0 is None.
constexpr std::array<std::string_view, 2> videoFecModeSpellings{"None", "ReedSolomon"};
constexpr std::array reedSolomonFields{field<&Rs::dataShards>("dataShards"), field<&Rs::parityShards>("parityShards")};

}  // namespace

bool readValue(contract::JsonReader& reader, VideoFecMode& out) {
  return contract::readTaggedEnum(reader, "enum VideoFecMode", videoFecModeSpellings, [&](std::size_t index, bool tagged) {
    if (index == 0) {
      out.mode = VideoFecMode::None{};
      // A bare "None" is complete as it stands; in the tagged form its value must still be read as
      // a unit, and out.mode is already set if that fails.
      return !tagged || reader.readUnit();
    }
    if (!tagged) return contract::failUnitForStructVariant(reader, reedSolomonExpected);
    Rs fields;
    // Read into a local first, so a failure leaves out.mode unchanged.
    if (!contract::readStruct(reader, fields, reedSolomonExpected, reedSolomonFields)) return false;
    out.mode = fields;
    return true;
  });
}

std::expected<VideoFecMode, contract::JsonError> VideoFecMode::from_json_bytes(std::span<const std::uint8_t> bytes) {
  return contract::readDocument<VideoFecMode>(bytes);
}

}  // namespace qel::native::transport_core::profile
