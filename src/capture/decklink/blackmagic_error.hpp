// Failures of the DeckLink capture source, with the texts shown to the user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/media_source.hpp"

namespace qel::capture {

struct BlackmagicError {
  enum class Kind : std::uint8_t {
    captureStartFailed,  // carries the card's reason
    noDeviceFound,
    selectedInputUnavailable,
    selectionRequired,
    deviceNotCapable,
    bridgeNotAvailable,
    audioStartFailed,
  };

  Kind kind = Kind::noDeviceFound;
  std::string reason;  // only for captureStartFailed

  static BlackmagicError captureStartFailed(std::string reason) {
    return {Kind::captureStartFailed, std::move(reason)};
  }
  static BlackmagicError of(Kind kind) { return {kind, {}}; }

  std::string description() const;
  // As a source reports a failed start: domain "BlackmagicError", the case's
  // place in the list counted from 1, and the description.
  core::SourceError sourceError() const;

  friend bool operator==(const BlackmagicError&, const BlackmagicError&) = default;
};

}  // namespace qel::capture
