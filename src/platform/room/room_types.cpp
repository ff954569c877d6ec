/*
 * Maps connection states and track sources to fixed names, and a source to its kind of media.
 */
#include "platform/room/room_types.hpp"

namespace qel::platform::room {

std::string_view connectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::disconnected: return "disconnected";
    case ConnectionState::connecting: return "connecting";
    case ConnectionState::reconnecting: return "reconnecting";
    case ConnectionState::connected: return "connected";
    case ConnectionState::disconnecting: return "disconnecting";
  }
  // A raw number cast to the enum, such as 7, matches no case and ends here.
  return "unknown";
}

TrackKind trackKindOf(TrackSource source) {
  // Only the microphone is audio; a source added later counts as video until this test changes.
  return source == TrackSource::microphone ? TrackKind::audio : TrackKind::video;
}

std::string_view trackSourceName(TrackSource source) {
  switch (source) {
    case TrackSource::camera: return "camera";
    case TrackSource::microphone: return "microphone";
    case TrackSource::screenShare: return "screen share";
  }
  return "unknown";
}

}  // namespace qel::platform::room
