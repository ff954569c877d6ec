// Stamps each stream description a sender publishes with its revision.
//
// The revision changes exactly when the content does: the description is
// encoded without its revision (keys sorted, whole-second date) and compared
// with the content stamped last. Equal bytes keep the last revision, so a
// description re-published to a viewer that asks for it is a duplicate to
// receivers, not news; any change (or a description that cannot be encoded)
// takes StreamMetadata::nextRevision of the last revision and `now`.
//
// Thread note: safe from any thread. The last content and revision are
// guarded by mutex_; nothing is called while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data/calendar_fields.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::transport {

class StreamMetadataStamper {
 public:
  // `metadata` with its revision set. Never fails.
  StreamMetadata stamped(StreamMetadata metadata, platform::SystemTime now);

  // The revision of the last stamping; 0 before the first.
  std::uint64_t lastRevision() const;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::optional<std::string> lastContent_;  // absent before the first stamping or after an encoding failure
  std::uint64_t lastRevision_ = 0;
};

}  // namespace qel::transport
