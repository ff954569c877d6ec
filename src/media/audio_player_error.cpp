#include "media/audio_player_error.hpp"

namespace qel::media {

std::string AudioPlayerError::description() const {
  switch (kind) {
    case Kind::graphConfigurationFailed: return "Audio graph configuration failed: " + message;
    case Kind::engineStartFailed: return "Audio engine start failed: " + message;
    case Kind::playerStartFailed: return "Audio player start failed: " + message;
    case Kind::formatCreationFailed: return "Audio output format creation failed.";
  }
  return "Audio output format creation failed.";
}

}  // namespace qel::media
