/*
 * Moves the tracked stream and revision forward on acceptance and leaves all state untouched on a
 * refusal.
 */
#include "transport/description/stream_metadata_ordering.hpp"

#include <algorithm>

namespace qel::transport {

StreamMetadataOrdering::Admission StreamMetadataOrdering::admit(const StreamMetadata& metadata) {
  const std::uint64_t incoming = metadata.revision.value_or(0);

  if (streamId && *streamId == metadata.streamId) {
    // After revision 5, a description without a revision counts as 0 and is stale.
    if (incoming < revision) return Admission::stale;
    if (incoming != 0 && incoming == revision) return Admission::duplicate;
    revision = incoming;
    return Admission::accepted;
  }

  if (std::ranges::find(replacedStreamIds, metadata.streamId) != replacedStreamIds.end()) return Admission::stale;
  if (streamId) {
    // The moved-from id is overwritten below, after the limit check has dropped the oldest entry.
    replacedStreamIds.push_back(std::move(*streamId));
    if (replacedStreamIds.size() > kReplacedStreamIdLimit) replacedStreamIds.erase(replacedStreamIds.begin());
  }
  streamId = metadata.streamId;
  revision = incoming;
  return Admission::accepted;
}

}  // namespace qel::transport
