// The player's single view model: the window's state and the owner of every
// service of a playback session.
//
// Thread note
// - Main loop (runtime.mainLoop): every method below unless marked, every
//   published field and observer, and the main-only fields (published(),
//   the private mainState(): debug builds abort when reached from another
//   thread). Takes
//   video state briefly (colour snapshot, NDI levels copy, capture checks)
//   and audio state briefly (the outputs' copy of the programme's audio),
//   never two at once.
// - A facade: it forwards no command of the audio road, the video road or
//   the outputs; the window's intents, the session, automation and the
//   tests reach them through audioRoad(), videoRoad() and outputs(). What
//   the roads hand up comes back through the callbacks the view model
//   connects them with, whose bodies are PlayerAudioPublisher,
//   PlayerDecodeReports and PlayerColourPublications (made over the view
//   model for each call); the timecode display is PlayerTimecodeDisplay's.
// - Media-ingress queue, decode worker, display-link thread, audio threads,
//   external playout queues, renderer threads: reach only the guarded state
//   (the roads' state(), the DeckLink and NDI output state through
//   outputs()) and the scope signal source and the any-thread
//   guards isCurrentPipelineAttempt and matchesReviewSource, then hop to the
//   main loop with launchIsolatedTask.
// - Locks (app_lock_ranks.hpp): audio state < DeckLink output (PlayerOutputs')
//   < video state < NDI output (PlayerOutputs') < the media module's own
//   locks < scope. Held for short sections, never across a suspension. The
//   outputs call the DeckLink card under their own lock alone; no caller
//   reaches them through outputs() with a view-model lock held.
// - The view model starts no thread and no task of its own at creation;
//   releasing it cancels nothing (a clean stop goes through disconnect).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "app/base/player_output_options.hpp"
#include "app/base/player_published_state.hpp"
#include "color/video_color_signal.hpp"
#include "core/session_profile.hpp"
#include "media/player_color_source_override.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/subject.hpp"

// Types named here only by reference, pointer or in declarations: their
// headers come with the files that use them, so that including the view
// model stays cheap (player_view_model_internal.hpp adds the state).
namespace qel::platform {
class KeyValueStore;
class PresentationLayer;
class RunLoop;
}  // namespace qel::platform
namespace qel::core {
struct CapturedSessionReviewFrame;
struct ReviewFrameReference;
class SessionDiagnostics;
}  // namespace qel::core
namespace qel::color {
class ColorProfileManager;
}
namespace qel::media {
class BoundedAsyncFrameQueue;
class NativePlaybackOutputGrader;
}  // namespace qel::media
namespace qel::services {
class ViewerAdmission;
}
namespace qel::conference {
class ChatService;
class ConferenceManager;
class DrawingSyncService;
class EditorialChatCache;
class EditorialHiddenSenders;
class EditorialInboundAdmission;
class ParticipantTracker;
class SessionControlService;
class SessionReviewController;
}  // namespace qel::conference
namespace qel::app {
template <class T>
class Guarded;
struct PlayerRuntime;
class PlayerRenderer;
class PlayerScopeSignalSource;
class PlayerScopeStore;
class RemoteCallAudioGate;
struct PlayerAudioState;
struct PlayerMainState;
struct PlayerVideoState;
class PlayerAudioRoad;
class PlayerVideoRoad;
class PlayerOutputs;
class PlayerSession;
class PlayerCall;
class PlayerAutomation;
struct StatsSecondSample;
struct StatsStepResult;
namespace test {
class PlayerModelParts;
}
// As player_renderer.hpp declares it.
using ReviewCaptureResult = std::expected<core::CapturedSessionReviewFrame, std::error_code>;
}  // namespace qel::app

namespace qel::app {

class PlayerViewModel final : public std::enable_shared_from_this<PlayerViewModel> {
 public:
  // Builds every owned service in its fixed order; starts no task. Main loop.
  static std::shared_ptr<PlayerViewModel> create(PlayerRuntime runtime, std::string apiBaseURL,
                                                 std::shared_ptr<platform::KeyValueStore> defaults);
  // The application's: the service's default base URL and the standard
  // defaults store.
  static std::shared_ptr<PlayerViewModel> create(PlayerRuntime runtime);
  ~PlayerViewModel();
  PlayerViewModel(const PlayerViewModel&) = delete;
  PlayerViewModel& operator=(const PlayerViewModel&) = delete;

  // ---- State ----
  // Sent before every change of a published field (and of the chat, the
  // participant list and session review).
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }
  PlayerPublishedState& published();
  const PlayerPublishedState& published() const;
  // This player in the room: made at creation, constant after it.
  const std::string& localUserId() const;
  const std::string& localUserName() const;
  // When the shown timecode falls back to the placeholder; none while it
  // shows the placeholder.
  std::optional<platform::ContinuousClock::time_point> timecodeExpiry() const;

  // ---- Configuration and owned services (constant after creation) ----
  const PlayerRuntime& runtime() const;
  const std::string& apiBaseURL() const { return apiBaseURL_; }
  platform::KeyValueStore& ndiOutputDefaults() const { return *ndiOutputDefaults_; }
  services::ViewerAdmission& viewerAdmission() const { return *viewerAdmission_; }
  PlayerScopeStore& scopes() const { return *scopes_; }
  PlayerScopeSignalSource& scopeSignal() const { return *scopeSignal_; }
  conference::ConferenceManager& conferenceManager() const { return *conferenceManager_; }
  conference::ParticipantTracker& participantTracker() const { return *participantTracker_; }
  conference::ChatService& chatService() const { return *chatService_; }
  conference::DrawingSyncService& drawingSyncService() const { return *drawingSyncService_; }
  conference::EditorialHiddenSenders& hiddenSenders() const { return *hiddenSenders_; }
  conference::SessionControlService& sessionControlService() const { return *sessionControlService_; }
  conference::SessionReviewController& sessionReview() const { return *sessionReview_; }
  // The one admission of editorial packets that every room service shares.
  conference::EditorialInboundAdmission& editorialAdmission() const { return *editorialAdmission_; }
  // Replaced by each pipeline start under the video state lock.
  std::shared_ptr<core::SessionDiagnostics> diagnostics() const;
  platform::RunLoop& mediaIngressQueue() const;
  // Null when no renderer could be made.
  const std::shared_ptr<PlayerRenderer>& renderer() const { return renderer_; }
  media::NativePlaybackOutputGrader& outputGrader() const { return *outputGrader_; }
  color::ColorProfileManager& colorProfileManager() const { return *colorProfileManager_; }
  media::BoundedAsyncFrameQueue& videoDecodeQueue() const { return *videoDecodeQueue_; }
  // The video road: ingest, decode, playout, display tick, decoder recovery.
  PlayerVideoRoad& videoRoad() const { return *videoRoad_; }
  // The audio road: output configuration, ingest, decoding, the speaker,
  // the meter and the output fan-out.
  PlayerAudioRoad& audioRoad() const { return *audioRoad_; }
  RemoteCallAudioGate& callAudioGate() const { return *callAudioGate_; }
  // The external outputs (DeckLink, the output test signal, NDI and the LUT).
  PlayerOutputs& outputs() const { return *outputs_; }
  // The connection to a live session: the join, the pipeline start, the
  // event handlers, the statistics task, its failure, the teardown and the
  // disconnect, with the connection attempt's state.
  PlayerSession& session() const { return *session_; }
  // The video call: its controls, notices, track lookups, its automatic
  // start after a join and remote mute requests.
  PlayerCall& call() const { return *call_; }
  // Local automation and the bench harness's configuration.
  PlayerAutomation& automation() const { return *automation_; }

  // ---- Creation and release ----
  // The installation identifier sent with every admission request.
  std::string persistentInstallID();

  // ---- Presentation and colour ----
  bool isShowingLiveProgramme() const;
  void applyRendererColorSettings();
  void attachGpuLayer(std::shared_ptr<platform::PresentationLayer> layer);
  void presentationDisplayChanged(std::uint32_t displayID);

  // ---- Derived state ----
  std::optional<std::string> roomPasswordErrorText() const;
  bool outputIsSDR() const;

  // Any thread: whether work stamped with (generation, attempt) still
  // belongs to the current playback. One lock, two comparisons.
  bool isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);
  // Any thread: whether `reference` names the programme now identified.
  bool matchesReviewSource(const core::ReviewFrameReference& reference);

  // ---- Video road: ingest, decode, recovery and picture memory are the
  // road's (videoRoad()), the external playout taps the outputs'
  // (outputs()), the relay state the session's ----
  // Publishes this player's decodable codecs to the room; installed by the
  // room work, none until then.
  std::function<asio::awaitable<void>(std::optional<core::SessionType> roomType, std::int64_t bitDepth)>
      publishCodecCapabilities;

  // ---- Session review ----
  // The capture handed to session review for a held frame (main loop).
  asio::awaitable<ReviewCaptureResult> captureReviewFrameForHold();
  asio::awaitable<void> holdSharedFrame();

  // ---- Join and disconnect (player_view_model_session_host.cpp); main
  // loop; failure, teardown and disconnect are the session's ----
  // The user's and automation's join and disconnect (session().connect(),
  // session().disconnect()).
  void connect();
  void disconnect();

  // ---- Source colour controls (player_view_model_scope_signal.cpp) ----
  void setColorSourceOverride(media::PlayerColorSourceOverride sourceOverride);
  void setInputDataLevels(color::InputDataLevels levels);
  void setOutputColorTarget(PlayerOutputColorTarget target);

 private:
  struct Services;
  class OutputsPublisher;
  class SessionHost;
  class CallHost;
  class AutomationHost;
  PlayerViewModel(PlayerRuntime runtime, std::string apiBaseURL, std::shared_ptr<platform::KeyValueStore> defaults);
  void finishCreation();
  void assertOnMainLoop() const;
  void observePublishedFields();

  // The main loop's state is the view model's own: its per-call publication
  // bodies and the tests' handle on its objects reach it here.
  friend class PlayerAudioPublisher;
  friend class PlayerColourPublications;
  friend class PlayerDecodeReports;
  friend class PlayerTimecodeDisplay;
  friend class test::PlayerModelParts;
  friend void applyStatsStep(PlayerViewModel& model, std::uint64_t generation,
                             const std::optional<platform::Uuid>& attempt, const StatsStepResult& step);
  friend void applyStatistics(PlayerViewModel& model, const StatsSecondSample& sample);
  PlayerMainState& mainState();
  const PlayerMainState& mainState() const;

  // Video road internals.
  // The road's main-loop callbacks, each holding the view model weakly.
  void connectVideoRoad();

  // Observers (after the store, never during creation).
  void roomKeyDidChange(const std::string& newValue);
  void diagnosticReportDidChange();
  void ndiOutputDataLevelsDidChange();
  void viewerColorProfileDidChange();

  // Held through a pointer like the state below.
  std::unique_ptr<PlayerRuntime> runtimeStorage_;
  PlayerRuntime& runtime_;
  platform::Subject<void> objectWillChange_;
  std::string apiBaseURL_;
  std::shared_ptr<platform::KeyValueStore> ndiOutputDefaults_;
  std::shared_ptr<services::ViewerAdmission> viewerAdmission_;
  std::shared_ptr<PlayerScopeStore> scopes_;
  PlayerPublishedState published_;
  std::unique_ptr<conference::ConferenceManager> conferenceManager_;
  // Room delegates, held through shared pointers: the room and their own
  // tasks hold them weakly.
  std::shared_ptr<conference::ParticipantTracker> participantTracker_;
  // One admission, one set of hidden senders and one chat history for the
  // player, handed to every conference service that reads them.
  std::shared_ptr<conference::EditorialInboundAdmission> editorialAdmission_;
  std::shared_ptr<conference::EditorialHiddenSenders> hiddenSenders_;
  std::shared_ptr<conference::EditorialChatCache> chatCache_;
  // Shared: the room holds it weakly as a delegate.
  std::shared_ptr<conference::ChatService> chatService_;
  // Shared: the room holds it weakly as a delegate.
  std::shared_ptr<conference::DrawingSyncService> drawingSyncService_;
  std::shared_ptr<conference::SessionControlService> sessionControlService_;
  // Shared: its tasks hold it weakly.
  std::shared_ptr<conference::SessionReviewController> sessionReview_;
  // The main loop's and the guarded state are held through pointers, so the
  // public header needs none of their types; the references keep every use
  // in the view model's files as it was.
  std::unique_ptr<PlayerMainState> mainStorage_;
  PlayerMainState& main_;
  // Owns the video state, its lock and the decode queue; the two references
  // after it are its, named as the view model's files know them.
  std::shared_ptr<PlayerVideoRoad> videoRoad_;
  Guarded<PlayerVideoState>& videoState_;
  // The scope signal and its lock (rank 1400).
  std::shared_ptr<PlayerScopeSignalSource> scopeSignal_;
  std::unique_ptr<media::NativePlaybackOutputGrader> outputGrader_;
  std::unique_ptr<color::ColorProfileManager> colorProfileManager_;
  // Owns the audio state and its lock; the reference is its.
  std::unique_ptr<PlayerAudioRoad> audioRoad_;
  Guarded<PlayerAudioState>& audioState_;
  const std::shared_ptr<media::BoundedAsyncFrameQueue> videoDecodeQueue_;
  std::unique_ptr<RemoteCallAudioGate> callAudioGate_;
  std::shared_ptr<PlayerRenderer> renderer_;
  // Observers run only for assignments after creation.
  bool created_ = false;
  std::string lastRoomKey_;
  // Set before any NDI frame is delivered (tests only).
  std::unique_ptr<OutputsPublisher> outputsPublisher_;
  // Made once the renderer exists; its timers reach the published state
  // through the publisher above.
  std::shared_ptr<PlayerOutputs> outputs_;
  // Made after the outputs; its hops hold the view model, so the host below
  // outlives every one of them.
  std::unique_ptr<SessionHost> sessionHost_;
  std::unique_ptr<PlayerSession> session_;
  // Made after the session; their waits and hops hold the view model, so
  // their hosts outlive every one of them.
  std::unique_ptr<CallHost> callHost_;
  std::unique_ptr<PlayerCall> call_;
  std::unique_ptr<AutomationHost> automationHost_;
  std::unique_ptr<PlayerAutomation> automation_;
};

}  // namespace qel::app
