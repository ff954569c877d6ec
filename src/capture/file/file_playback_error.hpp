// The file playback source's own failures, each with the text the user sees.
#pragma once

#include <cstdint>
#include <string>

namespace qel::capture {

// Pairs a kind with a reason that stays empty for the kinds without one. The constructor is
// private, so new values come from the named factories and keep that pairing.
class FilePlaybackError {
 public:
  // sourceError() in file_playback_source.cpp derives its code from the position here, from 1 for
  // cannotStartReading to 6 for startCancelled, so reordering or inserting kinds changes the
  // codes.
  enum class Kind : std::uint8_t {
    cannotStartReading,  // with a reason
    seekFailed,          // with a reason
    noVideoTrack,
    noFileLoaded,
    cannotAddOutput,
    startCancelled,
  };

  static FilePlaybackError cannotStartReading(std::string reason) {
    return {Kind::cannotStartReading, std::move(reason)};
  }
  static FilePlaybackError seekFailed(std::string reason) { return {Kind::seekFailed, std::move(reason)}; }
  static FilePlaybackError noVideoTrack() { return {Kind::noVideoTrack, {}}; }
  static FilePlaybackError noFileLoaded() { return {Kind::noFileLoaded, {}}; }
  static FilePlaybackError cannotAddOutput() { return {Kind::cannotAddOutput, {}}; }
  static FilePlaybackError startCancelled() { return {Kind::startCancelled, {}}; }

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  std::string description() const;

  // Compares the reason too, so two seek failures with different reasons are unequal.
  friend bool operator==(const FilePlaybackError&, const FilePlaybackError&) = default;

 private:
  FilePlaybackError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

  Kind kind_;
  std::string reason_;
};

}  // namespace qel::capture
