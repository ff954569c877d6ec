// What the main loop has applied of the window's numbered requests: the
// last edit number of each text field the window edits, and the last
// snapshot request. PlayerIntents records them, PlayerUiStatePublisher
// stamps them on the next snapshot, so the window can tell a value that
// includes its request from one that left before it. Main loop only.
#pragma once

#include <cstdint>

namespace qel::app {

struct PlayerEditRecord {
  std::uint64_t roomKey = 0;
  std::uint64_t streamCode = 0;
  std::uint64_t roomPassword = 0;
  std::uint64_t ndiOutputName = 0;
  std::uint64_t chatDraft = 0;
  std::uint64_t noteDraft = 0;
  std::uint64_t snapshotRequest = 0;
};

}  // namespace qel::app
