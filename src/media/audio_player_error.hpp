// Why an audio player could not start.
#pragma once

#include <string>

namespace qel::media {

struct AudioPlayerError {
  enum class Kind { graphConfigurationFailed, engineStartFailed, playerStartFailed, formatCreationFailed };

  Kind kind = Kind::formatCreationFailed;
  std::string message;

  std::string description() const;
  friend bool operator==(const AudioPlayerError&, const AudioPlayerError&) = default;
};

}  // namespace qel::media
