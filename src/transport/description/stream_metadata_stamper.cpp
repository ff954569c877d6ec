#include "transport/description/stream_metadata_stamper.hpp"

#include <utility>

namespace qel::transport {

StreamMetadata StreamMetadataStamper::stamped(StreamMetadata metadata, platform::SystemTime now) {
  metadata.revision.reset();
  std::optional<std::string> content;
  if (auto text = metadata.encodedText()) content = std::move(*text);

  const std::lock_guard lock(mutex_);
  // Content that cannot be encoded never matches, not even itself: the
  // sender cannot tell whether it changed, so it counts as a change.
  if (!content || content != lastContent_) {
    lastRevision_ = StreamMetadata::nextRevision(lastRevision_, now);
    lastContent_ = std::move(content);
  }
  metadata.revision = lastRevision_;
  return metadata;
}

std::uint64_t StreamMetadataStamper::lastRevision() const {
  const std::lock_guard lock(mutex_);
  return lastRevision_;
}

}  // namespace qel::transport
