/*
 * Creates a session identity on first request and repeats it, ignoring later arguments, until the
 * lifecycle is reset.
 */
#include "transport/wire/stream_session_identity.hpp"

#include <utility>

namespace qel::transport {

StreamSessionIdentity StreamSessionIdentityLifecycle::identity(std::string streamId, platform::SystemTime startTime) {
  if (!current) current = StreamSessionIdentity{std::move(streamId), startTime};
  return *current;
}

}  // namespace qel::transport
