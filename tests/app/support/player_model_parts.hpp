// A real view model, made bare as PlayerViewModel::create makes it (no
// snapshot publisher, no intents), for the tests and benchmarks of the
// objects it owns. They drive each object through its own face, handed out
// here, so they include those objects and not the view model; a test of the
// view model's own methods includes it and reaches it through model().
//
//   auto model = test::PlayerModelParts::create(runtime, url, defaults);
//   model->session().startPlaybackPipeline(attempt, displayLink);
//   model->videoRoad().state().with([](PlayerVideoState& video) { ... });
//
// A handle keeps the view model alive, and its parts with it. A test that
// watches the view model itself go (its tasks may hold it past the handle)
// keeps watch().
//
// Threads: made and released on the view model's main loop; the parts as
// their own notes say.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/audio_road/player_audio_road.hpp"
#include "app/automation/player_automation.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/call/player_call.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model_state.hpp"
#include "app/call/remote_call_audio_gate.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/session/player_session.hpp"
#include "app/video_road/player_video_road.hpp"
#include "core/session_profile.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::platform {
class KeyValueStore;
}
namespace qel::color {
class ColorProfileManager;
}
namespace qel::core {
class SessionDiagnostics;
}
namespace qel::media {
class BoundedAsyncFrameQueue;
class NativePlaybackOutputGrader;
}  // namespace qel::media
namespace qel::services {
class ViewerAdmission;
}
namespace qel::conference {
class ConferenceManager;
class ParticipantTracker;
class ChatService;
class DrawingSyncService;
class EditorialHiddenSenders;
class SessionControlService;
class SessionReviewController;
}  // namespace qel::conference

namespace qel::app {
class PlayerViewModel;
}

namespace qel::app::test {

class PlayerModelParts {
 public:
  // Main loop. The defaults store and base URL as the program's unless given.
  static std::shared_ptr<PlayerModelParts> create(PlayerRuntime runtime, std::string apiBaseURL,
                                                  std::shared_ptr<platform::KeyValueStore> defaults);
  static std::shared_ptr<PlayerModelParts> create(PlayerRuntime runtime);
  // Over a view model made elsewhere (an assembly's, say).
  explicit PlayerModelParts(std::shared_ptr<PlayerViewModel> model);
  ~PlayerModelParts();
  PlayerModelParts(const PlayerModelParts&) = delete;
  PlayerModelParts& operator=(const PlayerModelParts&) = delete;

  // The view model itself, for the tests of its own methods.
  const std::shared_ptr<PlayerViewModel>& model() const { return model_; }
  std::weak_ptr<void> watch() const { return model_; }

  const PlayerRuntime& runtime() const;
  PlayerPublishedState& published() const;
  // The main loop's state the view model and its publications share.
  PlayerMainState& mainState() const;
  // Sent before every change of a published field.
  platform::Subject<void>& objectWillChange() const;
  // Where this player's decodable codecs go to the room; the room work
  // installs it, a test may stand in for it.
  std::function<asio::awaitable<void>(std::optional<core::SessionType>, std::int64_t)>& publishCodecCapabilities()
      const;

  PlayerSession& session() const;
  PlayerVideoRoad& videoRoad() const;
  PlayerAudioRoad& audioRoad() const;
  PlayerOutputs& outputs() const;
  PlayerCall& call() const;
  PlayerAutomation& automation() const;
  RemoteCallAudioGate& callAudioGate() const;
  PlayerScopeStore& scopes() const;
  PlayerScopeSignalSource& scopeSignal() const;
  // Null when no renderer could be made.
  const std::shared_ptr<PlayerRenderer>& renderer() const;
  media::NativePlaybackOutputGrader& outputGrader() const;
  color::ColorProfileManager& colorProfileManager() const;
  media::BoundedAsyncFrameQueue& videoDecodeQueue() const;
  std::shared_ptr<core::SessionDiagnostics> diagnostics() const;
  services::ViewerAdmission& viewerAdmission() const;
  conference::ConferenceManager& conferenceManager() const;
  conference::ParticipantTracker& participantTracker() const;
  conference::ChatService& chatService() const;
  conference::DrawingSyncService& drawingSyncService() const;
  conference::EditorialHiddenSenders& hiddenSenders() const;
  conference::SessionControlService& sessionControlService() const;
  conference::SessionReviewController& sessionReview() const;

 private:
  std::shared_ptr<PlayerViewModel> model_;
};

}  // namespace qel::app::test
