// Failures of a DeckLink output and of the output test, with the texts shown
// to the user. The three message kinds show their message as it is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::capture {

struct DeckLinkOutputError {
  enum class Kind : std::uint8_t {
    formatMismatch,
    startFailed,
    scheduleFailed,
    deviceNotFound,
    outputNotSupported,
    queueFull,
    alreadyRunning,
    deviceBusy,
  };

  Kind kind = Kind::startFailed;
  std::string message;  // only for the first three kinds

  static DeckLinkOutputError formatMismatch(std::string message) {
    return {Kind::formatMismatch, std::move(message)};
  }
  static DeckLinkOutputError startFailed(std::string message) { return {Kind::startFailed, std::move(message)}; }
  static DeckLinkOutputError scheduleFailed(std::string message) {
    return {Kind::scheduleFailed, std::move(message)};
  }
  static DeckLinkOutputError of(Kind kind) { return {kind, {}}; }

  std::string description() const;

  friend bool operator==(const DeckLinkOutputError&, const DeckLinkOutputError&) = default;
};

}  // namespace qel::capture
