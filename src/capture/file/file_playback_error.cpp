/*
 * Builds the user's text from a failure's kind, appending the reason only for the two kinds that
 * carry one.
 */
#include "capture/file/file_playback_error.hpp"

namespace qel::capture {

std::string FilePlaybackError::description() const {
  switch (kind_) {
    case Kind::cannotStartReading: return "Cannot start reading: " + reason_;
    case Kind::seekFailed: return "Seek failed: " + reason_;
    case Kind::noVideoTrack: return "No video track found in file";
    case Kind::noFileLoaded: return "No file loaded";
    case Kind::cannotAddOutput: return "Cannot add video output to reader";
    case Kind::startCancelled: return "File startup was replaced by a stop or seek.";
  }
  // Every enumerator returns above; this covers the end of a non-void function.
  return {};
}

}  // namespace qel::capture
