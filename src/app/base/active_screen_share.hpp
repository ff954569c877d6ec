// A participant sharing its screen on the stage, with the track. The view
// model derives it on the main loop; the window's snapshot carries a copy.
#pragma once

#include <memory>

#include "conference/call/tracked_participant.hpp"

namespace qel::platform::room {
class TrackPublication;
}

namespace qel::app {

struct ActiveScreenShare {
  conference::TrackedParticipant participant;
  std::shared_ptr<platform::room::TrackPublication> track;
};

}  // namespace qel::app
