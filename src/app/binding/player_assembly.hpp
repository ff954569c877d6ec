// The player as a program puts it together: the one view model, the record
// of the window's numbered edits, the snapshot publisher and the intents,
// made together on the view model's loop in the order the window relies on
// (the publisher listens before the form is filled, so the first snapshot
// already carries it).
//
// The window is handed the intents and the snapshots only. `model()` is for
// the headless tools and the tests that drive the view model themselves;
// nothing in window/ or widgets/ may include the view model to use it.
//
// Threads: made and released on the view model's loop; what is left after
// the release may go on any thread. intents() from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/binding/player_intents.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::platform {
class KeyValueStore;
}

namespace qel::app {

class PlayerUiStatePublisher;
class PlayerViewModel;
struct PlayerEditRecord;
struct PlayerRuntime;

struct PlayerAssemblyOptions {
  // The service's base URL (see playerServiceURL).
  std::string apiBaseURL;
  // Where the view model keeps its settings.
  std::shared_ptr<platform::KeyValueStore> defaults;
  // The program's: local automation starts when its switches are on.
  bool localAutomation = false;
  // Filled into the connection form when given; `connect` then starts a join.
  std::optional<std::string> roomKey;
  std::optional<std::string> streamCode;
  std::optional<std::string> password;
  bool connect = false;
};

class PlayerAssembly {
 public:
  // Main loop. The snapshots go to `sink`, the first one posted at once.
  PlayerAssembly(PlayerRuntime runtime, PlayerAssemblyOptions options, PlayerUiStateSink sink);
  ~PlayerAssembly();
  PlayerAssembly(const PlayerAssembly&) = delete;
  PlayerAssembly& operator=(const PlayerAssembly&) = delete;

  const PlayerIntents& intents() const { return intents_; }
  // None once released.
  const std::shared_ptr<PlayerViewModel>& model() const { return model_; }

  // Main loop: the publisher goes, then the view model (and the renderer
  // with it, on its own loop). The intents stay and do nothing from then on.
  void release();

 private:
  std::shared_ptr<PlayerViewModel> model_;
  std::shared_ptr<PlayerEditRecord> edits_;
  std::shared_ptr<PlayerUiStatePublisher> publisher_;
  PlayerIntents intents_;
};

}  // namespace qel::app
