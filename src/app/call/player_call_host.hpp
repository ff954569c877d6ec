// What the video call needs of the object that owns the published state,
// the session and the call's audio gate, and nothing more: the call
// publishes its flags and notices through it, reads the session's room and
// which join and pipeline are current, and has the call room's remote audio
// heard or silenced. Kept narrow so that the call never includes the view
// model (and this folder stays below src/app's top level).
//
// Threads: the main loop; the published state aborts debug builds when it
// is reached from another thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/data/uuid.hpp"

namespace qel::platform::room {
class Room;
}

namespace qel::app {

struct PlayerPublishedState;

class PlayerCallHost {
 public:
  virtual ~PlayerCallHost() = default;

  virtual PlayerPublishedState& published() = 0;
  // The session's room: null before a join and after its teardown.
  virtual std::shared_ptr<platform::room::Room> sessionRoom() const = 0;
  // Whether `attempt` is the connection the user is on.
  virtual bool isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const = 0;
  // The current pipeline generation, copied under the video state lock,
  // which is let go before this returns.
  virtual std::uint64_t pipelineGeneration() = 0;
  // The call room's remote audio: heard and subscribed while the viewer is
  // in the call, silent otherwise.
  virtual void setCallAudioJoined(bool joined) = 0;
};

}  // namespace qel::app
