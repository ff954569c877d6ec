// Admits received stream descriptions in order. A receiver hears the same
// description on several paths and may hear an old one late; it must act on
// each content change once and never go back:
//   - within one stream (one streamId) the revision must not go down, and a
//     repeated non-zero revision is a duplicate;
//   - a description without a revision (or revision 0) is accepted as long
//     as the stream's tracked revision is 0;
//   - a new streamId always wins, and the last 8 replaced ids are
//     remembered so late descriptions of those streams are refused.
//
// Thread note: a plain value; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/description/stream_metadata.hpp"

namespace qel::transport {

struct StreamMetadataOrdering {
  enum class Admission : std::uint8_t { accepted, duplicate, stale };

  static constexpr std::size_t kReplacedStreamIdLimit = 8;

  std::optional<std::string> streamId{};         // the tracked stream; absent before the first acceptance
  std::uint64_t revision = 0;                    // highest revision accepted for it
  std::vector<std::string> replacedStreamIds{};  // oldest first, at most kReplacedStreamIdLimit

  Admission admit(const StreamMetadata& metadata);

  friend bool operator==(const StreamMetadataOrdering&, const StreamMetadataOrdering&) = default;
};

}  // namespace qel::transport
