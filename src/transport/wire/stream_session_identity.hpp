// The identity of the current stream session: the streamId and startTime
// its descriptions carry. The lifecycle hands out the same identity until it
// is reset, whatever is offered in between, so a sender that re-publishes
// keeps one session.
//
// Thread note: plain values; the owner serialises access.
#pragma once

#include <optional>
#include <string>

#include "platform/data/calendar_fields.hpp"

namespace qel::transport {

struct StreamSessionIdentity {
  std::string streamId;
  platform::SystemTime startTime{};

  friend bool operator==(const StreamSessionIdentity&, const StreamSessionIdentity&) = default;
};

struct StreamSessionIdentityLifecycle {
  std::optional<StreamSessionIdentity> current{};

  // The current identity; when there is none, one made from the arguments,
  // which becomes current.
  StreamSessionIdentity identity(std::string streamId, platform::SystemTime startTime);

  // The next identity() starts a new session.
  void reset() { current.reset(); }

  friend bool operator==(const StreamSessionIdentityLifecycle&, const StreamSessionIdentityLifecycle&) = default;
};

}  // namespace qel::transport
