// A real view model for the window's tests, put together as the program puts
// it together (PlayerAssembly: the view model, the edit record, the snapshot
// publisher and the intents) on the test's loop, with the few parts those
// tests read or drive handed out by reference: the published state, the
// scope store, the chat, drawing and review services and the audio state.
// The header names the view model nowhere, so a widget test that uses it
// stays as far from the view model as the window it tests.
//
// Threads: made and released on the view model's loop (the tests' manual
// executor, or a loop's own thread); the parts as their own notes say.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/base/player_published_state.hpp"
#include "app/binding/player_assembly.hpp"
#include "app/binding/player_intents.hpp"
#include "app/window/player_ui_state.hpp"

namespace qel::conference {
class ChatService;
class DrawingSyncService;
class SessionReviewController;
}  // namespace qel::conference

namespace qel::platform {
class KeyValueStore;
}

namespace qel::app {
template <class T>
class Guarded;
class PlayerScopeStore;
struct PlayerAudioState;
struct PlayerRuntime;
}  // namespace qel::app

namespace qel::app::test {

class PlayerModelHarness {
 public:
  // Main loop. The snapshots go to `sink`, the first one posted at once.
  PlayerModelHarness(PlayerRuntime runtime, std::string apiBaseURL, std::shared_ptr<platform::KeyValueStore> defaults,
                     PlayerUiStateSink sink);
  ~PlayerModelHarness();
  PlayerModelHarness(const PlayerModelHarness&) = delete;
  PlayerModelHarness& operator=(const PlayerModelHarness&) = delete;

  const PlayerIntents& intents() const { return assembly_.intents(); }

  // The view model's own parts; none once released.
  PlayerPublishedState& published() const;
  PlayerScopeStore& scopes() const;
  conference::ChatService& chatService() const;
  conference::DrawingSyncService& drawingSyncService() const;
  conference::SessionReviewController& sessionReview() const;
  Guarded<PlayerAudioState>& audioState() const;
  // Where the view model keeps the NDI output's data levels in its defaults.
  static std::string_view ndiOutputDataLevelsKey();

  // Main loop: the publisher goes, then the view model. The intents stay
  // and do nothing from then on.
  void release() { assembly_.release(); }

 private:
  PlayerAssembly assembly_;
};

}  // namespace qel::app::test
