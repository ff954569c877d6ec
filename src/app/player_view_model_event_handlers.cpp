// The view model's handler of the joined room that the session reaches
// through its host: the timecode display (the call's own handlers, remote
// mute requests and its automatic start, are in call/player_call_room.cpp).
#include <string>
#include <utility>

#include "app/player_view_model_internal.hpp"

namespace qel::app {

void PlayerViewModel::publishTimecodeDisplay(std::string text) { handleTimecode(std::move(text)); }

}  // namespace qel::app
