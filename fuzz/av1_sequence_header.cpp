// AV1 temporal units: finding the sequence header never reads outside the
// unit and gives an OBU that lies inside it; parsing that header (and the
// input taken as a bare payload) ends as a description, truncated or the
// "Invalid AV1 sequence header" refusal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "codecs/av1_sequence_header.hpp"
#include "fuzz_support.hpp"

using namespace qel;

namespace {

void requireCleanEnd(const codecs::AV1SequenceHeader& header) {
  const auto description = header.makeFormatDescription();
  if (description) {
    fuzz::require(description->atom("av1C") != nullptr);
    return;
  }
  if (const auto* decoding = std::get_if<codecs::DecodingError>(&description.error())) {
    fuzz::require(decoding->reason == codecs::kInvalidAV1SequenceHeader);
  }
}

}  // namespace

QEL_FUZZ_TARGET(av1_sequence_header, bytes, size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  const auto found = codecs::AV1SequenceHeader::find(unit);
  if (found && *found) {
    const auto& header = **found;
    fuzz::require(header.payloadOffset <= header.obu.size() && header.obu.size() <= size);
    requireCleanEnd(header);
  }
  requireCleanEnd(codecs::AV1SequenceHeader{std::vector<std::uint8_t>(unit.begin(), unit.end()), 0});
  return 0;
}
