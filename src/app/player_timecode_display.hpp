// The timecode display: a received timecode shown while timecode keeps
// arriving, the placeholder after a second and a half without one, after a
// pipeline's reset and after a disconnect, and the live window (two seconds
// after the last text) the statistics and the window read. Holds the view
// model by reference and nothing of its own (the last arrival, the expiry and
// the expiry task are the view model's main-loop state): the session host,
// the published field's observer and the white-box tests make one for each
// call while they hold the view model.
//
// Threads: the main loop only; published() and mainState() abort debug
// builds reached from another thread. Takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/data/uuid.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::app {

inline constexpr platform::Duration kLiveTimecodeWindow = std::chrono::seconds(2);

class PlayerViewModel;

class PlayerTimecodeDisplay {
 public:
  explicit PlayerTimecodeDisplay(PlayerViewModel& model) : model_(model) {}

  // A received timecode text; keeps one expiry task running while timecode
  // keeps arriving.
  void handleTimecode(std::string text);
  // The placeholder, for the current pipeline of (generation, attempt) only.
  void resetTimecodeDisplay(std::uint64_t generation, std::optional<platform::Uuid> attempt);
  // After each change of the shown text: none for the placeholder, else two
  // seconds from now.
  void refreshExpiry();
  // The shown text while its live window lasts.
  std::optional<std::string> liveTimecodeText() const;

 private:
  void startExpiryTask();

  PlayerViewModel& model_;
};

}  // namespace qel::app
