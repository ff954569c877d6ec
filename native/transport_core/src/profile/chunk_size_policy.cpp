/*
 * Parses a chunk size policy from JSON bytes. The tagged-enum reader reports which spelling
 * matched, and that index selects both the expected-type text for errors and the field table used
 * to fill the variant.
 */
#include "profile/chunk_size_policy.hpp"

#include <array>
#include <string_view>

#include "contract/json_tagged_enum.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::profile {

namespace {

using contract::field;
using Fixed = ChunkSizePolicy::Fixed;
using Dynamic = ChunkSizePolicy::Dynamic;

// Order matters: readValue takes index 0 as Fixed and the other as Dynamic, and expectations is
// indexed the same way.
constexpr std::array<std::string_view, 2> chunkSizePolicySpellings{"Fixed", "Dynamic"};
constexpr std::array<std::string_view, 2> expectations{"struct variant ChunkSizePolicy::Fixed",
                                                       "struct variant ChunkSizePolicy::Dynamic"};
constexpr std::array fixedFields{field<&Fixed::bytes>("bytes")};
constexpr std::array dynamicFields{field<&Dynamic::minBytes>("minBytes"), field<&Dynamic::maxBytes>("maxBytes")};

template <class Variant, std::size_t N>
bool readVariant(contract::JsonReader& reader, ChunkSizePolicy& out, std::string_view expected,
                 const std::array<contract::JsonField<Variant>, N>& fields) {
  Variant value{};
  if (!contract::readStruct(reader, value, expected, fields)) return false;
  // Assigned only after the whole struct was read, so a failed read leaves the caller's policy as
  // it was.
  out.policy = value;
  return true;
}

}  // namespace

bool readValue(contract::JsonReader& reader, ChunkSizePolicy& out) {
  return contract::readTaggedEnum(reader, "enum ChunkSizePolicy", chunkSizePolicySpellings, [&](std::size_t index, bool tagged) {
    // A bare "Dynamic" names a variant but brings no fields, so it fails with the text for index
    // 1, "struct variant ChunkSizePolicy::Dynamic".
    if (!tagged) return contract::failUnitForStructVariant(reader, expectations[index]);
    return index == 0 ? readVariant(reader, out, expectations[0], fixedFields)
                      : readVariant(reader, out, expectations[1], dynamicFields);
  });
}

std::expected<ChunkSizePolicy, contract::JsonError> ChunkSizePolicy::from_json_bytes(
    std::span<const std::uint8_t> bytes) {
  return contract::readDocument<ChunkSizePolicy>(bytes);
}

}  // namespace qel::native::transport_core::profile
