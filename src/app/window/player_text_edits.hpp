// The last edit number of each text field the window edits, as the main
// loop has applied them. PlayerIntents records them, PlayerUiStatePublisher
// stamps them on the fields' values. Main loop only.
#pragma once

#include <cstdint>

namespace qel::app {

struct PlayerTextEdits {
  std::uint64_t roomKey = 0;
  std::uint64_t streamCode = 0;
  std::uint64_t roomPassword = 0;
  std::uint64_t ndiOutputName = 0;
};

}  // namespace qel::app
