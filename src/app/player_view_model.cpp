#include "app/player_view_model_internal.hpp"
#include "app/player_view_model_automation_host.hpp"
#include "app/player_view_model_call_host.hpp"
#include "app/player_view_model_session_host.hpp"

#include "app/automation/player_automation.hpp"
#include "app/base/active_screen_share.hpp"
#include "app/base/player_settings.hpp"
#include "app/base/main_loop_check.hpp"
#include "app/call/player_call.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_audio_publisher.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/player_timecode_display.hpp"
#include "app/video_road/color_configuration_snapshot.hpp"
#include "capture/player_decklink_hdr_preference.hpp"
#include "color/color_profile_manager.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/runtime/log.hpp"
#include "services/curl_http_transport.hpp"
#include "services/viewer_admission.hpp"

namespace qel::app {

// The outputs' way back to the published state: a reference is enough, as
// the view model lets the outputs go before it lets this go.
class PlayerViewModel::OutputsPublisher final : public PlayerPublisher {
 public:
  explicit OutputsPublisher(PlayerViewModel& model) : model_(model) {}
  PlayerPublishedState& published() override { return model_.published(); }
  bool isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const override {
    return model_.session().isActiveConnectionAttempt(attempt);
  }
  bool isCurrentPipelineOfActiveConnection(std::uint64_t generation,
                                           const std::optional<platform::Uuid>& attempt) override {
    return model_.session().isActiveConnectionAttempt(attempt) && model_.isCurrentPipelineAttempt(generation, attempt);
  }
  PlayerProgrammeAudio programmeAudio() override {
    return model_.audioState_.with([](const PlayerAudioState& audio) {
      return PlayerProgrammeAudio{.generation = audio.audioPipelineGeneration,
                                  .attempt = audio.audioPipelineAttemptID,
                                  .channels = audio.configuredAudioChannels,
                                  .outputDelayMs = audio.audioOutputDelayMs};
    });
  }
  std::shared_ptr<media::MediaPlaybackClock> externalPlaybackClock() override {
    return model_.mainState().externalPlaybackClock;
  }

 private:
  PlayerViewModel& model_;
};

namespace {

// Session review reconciles with the service this often, and gathers the
// invalidations that come within this long into one refresh.
constexpr double kSessionReviewReconcileIntervalSeconds = 10.0;
constexpr std::uint64_t kSessionReviewDebounceNanoseconds = 100'000'000;

// The view model's one HTTP client: the join and the chat's comment store
// share it (a test scripts it through the runtime).
std::shared_ptr<services::HttpTransport> serviceTransport(PlayerRuntime& runtime) {
  if (!runtime.serviceTransport) runtime.serviceTransport = std::make_shared<services::CurlHttpTransport>();
  return runtime.serviceTransport;
}

PlayerStoredChoices loadStoredChoices(platform::KeyValueStore& standardDefaults) {
  return {.viewerColorProfile = media::loadViewerColorProfile(standardDefaults),
          .deckLinkHDREnabled = capture::PlayerDeckLinkHDRPreference::load(standardDefaults)};
}

// Subscribes an observer that runs after every later store; the immediate
// call with the current value that subscribe() makes is skipped.
template <class T, class F>
platform::Subscription observeAfterStore(platform::Published<T>& field, F observer) {
  auto skipFirst = std::make_shared<bool>(true);
  return field.subscribe([skipFirst, observer = std::move(observer)](const T& value) mutable {
    if (std::exchange(*skipFirst, false)) return;
    observer(value);
  });
}

}  // namespace

std::shared_ptr<PlayerViewModel> PlayerViewModel::create(PlayerRuntime runtime, std::string apiBaseURL,
                                                         std::shared_ptr<platform::KeyValueStore> defaults) {
  std::shared_ptr<PlayerViewModel> model(
      new PlayerViewModel(std::move(runtime), std::move(apiBaseURL), std::move(defaults)));
  model->finishCreation();
  return model;
}

std::shared_ptr<PlayerViewModel> PlayerViewModel::create(PlayerRuntime runtime) {
  auto standardDefaults = runtime.standardDefaults;
  return create(std::move(runtime), std::string(kDefaultAPIBaseURL), std::move(standardDefaults));
}

// Steps 1 to 21: the fields in declaration order. The scope store, the
// viewer colour profile and the DeckLink HDR choice always come from the
// standard defaults, whatever store was passed in.
PlayerViewModel::PlayerViewModel(PlayerRuntime runtime, std::string apiBaseURL,
                                 std::shared_ptr<platform::KeyValueStore> defaults)
    : runtimeStorage_(std::make_unique<PlayerRuntime>(std::move(runtime))),
      runtime_(*runtimeStorage_),
      apiBaseURL_(std::move(apiBaseURL)),
      ndiOutputDefaults_(std::move(defaults)),
      viewerAdmission_(services::ViewerAdmission::create(*runtime_.mainLoop)),
      scopes_(std::make_shared<PlayerScopeStore>(runtime_.standardDefaults, *runtime_.mainLoop)),
      published_(loadStoredChoices(*runtime_.standardDefaults)),
      conferenceManager_(std::make_unique<conference::ConferenceManager>(*runtime_.mainLoop)),
      participantTracker_(conference::ParticipantTracker::create(*runtime_.mainLoop)),
      editorialAdmission_(conference::EditorialInboundAdmission::create()),
      hiddenSenders_(std::make_shared<conference::EditorialHiddenSenders>(runtime_.standardDefaults)),
      chatCache_(std::make_shared<conference::EditorialChatCache>(
          std::make_shared<conference::KeyValueEditorialChatCacheStore>(runtime_.standardDefaults))),
      chatService_(conference::ChatService::create({.loop = *runtime_.mainLoop,
                                                    .admission = editorialAdmission_,
                                                    .hiddenSenders = hiddenSenders_,
                                                    .cache = chatCache_,
                                                    .http = serviceTransport(runtime_)})),
      drawingSyncService_(conference::DrawingSyncService::create(*runtime_.mainLoop, editorialAdmission_)),
      sessionControlService_(conference::SessionControlService::create(*runtime_.mainLoop, editorialAdmission_)),
      sessionReview_(conference::SessionReviewController::create(
          {.loop = *runtime_.mainLoop,
           .transport = std::make_shared<conference::HttpSessionReviewTransport>(serviceTransport(runtime_)),
           .reconcileIntervalSeconds = kSessionReviewReconcileIntervalSeconds,
           .debounceNanoseconds = kSessionReviewDebounceNanoseconds,
           .hiddenSenders = hiddenSenders_,
           .preservedDrafts = std::make_shared<conference::SessionReviewController::PreservedDrafts>()})),
      mainStorage_(std::make_unique<PlayerMainState>()),
      main_(*mainStorage_),
      videoRoad_(PlayerVideoRoad::create(runtime_)),
      videoState_(videoRoad_->state()),
      scopeSignal_(PlayerScopeSignalSource::create(*runtime_.mainLoop, scopes_)),
      outputGrader_(runtime_.makeOutputGrader ? runtime_.makeOutputGrader()
                                              : std::make_unique<media::NativePlaybackOutputGrader>()),
      colorProfileManager_(
          std::make_unique<color::ColorProfileManager>(color::ColorConfiguration::defaultConfiguration())),
      audioRoad_(std::make_unique<PlayerAudioRoad>(runtime_, videoState_)),
      audioState_(audioRoad_->state()),
      videoDecodeQueue_(videoRoad_->decodeQueue()),
      callAudioGate_(std::make_unique<RemoteCallAudioGate>(runtime_.backgroundLoop)) {
  main_.localUserId = platform::Uuid::generate().uuidString();
}

PlayerViewModel::~PlayerViewModel() = default;

// Steps 22 to 28: what needs every field to exist first.
void PlayerViewModel::finishCreation() {
  // 22. Exact raw values only; nothing is written back.
  const auto storedLevels = ndiOutputDefaults_->getText(kNdiOutputDataLevelsKey);
  const auto levels =
      (storedLevels ? playerOutputDataLevels(*storedLevels) : std::nullopt).value_or(PlayerOutputDataLevels::automatic);
  published_.ndiOutputDataLevels.set(levels);
  videoState_.with([&](PlayerVideoState& video) { video.ndiOutputLevelsForCallback = levels; });

  // 23-26. The renderer, its colour settings, the scopes and the scope
  // pixel-format handler.
  if (runtime_.makeRenderer) renderer_ = runtime_.makeRenderer();
  videoRoad_->setRenderer(renderer_);
  outputsPublisher_ = std::make_unique<OutputsPublisher>(*this);
  outputs_ = PlayerOutputs::create({.publisher = *outputsPublisher_,
                                    .owner = weak_from_this(),
                                    .runtime = runtime_,
                                    .renderer = renderer_,
                                    .presenter = videoRoad_->presenter(),
                                    .video = videoState_,
                                    .grader = *outputGrader_});
  // The audio road's hops hold the view model through this handle; it hands
  // the DeckLink output's sound its blocks under the outputs' lock, and its
  // controls publish into the published state.
  audioRoad_->connect(std::shared_ptr<PlayerAudioRoad>(shared_from_this(), audioRoad_.get()),
                      PlayerAudioPublisher(*this).roadPublications(), outputs_->deckLinkOutputState(), published_);
  sessionHost_ = std::make_unique<SessionHost>(*this);
  session_ =
      std::make_unique<PlayerSession>(PlayerSession::Links{.host = *sessionHost_,
                                                           .runtime = runtime_,
                                                           .apiBaseURL = apiBaseURL_,
                                                           .video = *videoRoad_,
                                                           .audio = *audioRoad_,
                                                           .outputs = *outputs_,
                                                           .room = {.admission = *viewerAdmission_,
                                                                    .conferenceManager = *conferenceManager_,
                                                                    .participantTracker = *participantTracker_,
                                                                    .chatService = *chatService_,
                                                                    .drawingSyncService = *drawingSyncService_,
                                                                    .sessionControlService = *sessionControlService_,
                                                                    .sessionReview = *sessionReview_}});
  // The session's hops hold the view model through this handle.
  session_->connect(std::shared_ptr<PlayerSession>(shared_from_this(), session_.get()));
  callHost_ = std::make_unique<CallHost>(*this);
  call_ = std::make_unique<PlayerCall>(PlayerCall::Links{.host = *callHost_,
                                                         .runtime = runtime_,
                                                         .conferenceManager = *conferenceManager_,
                                                         .participantTracker = *participantTracker_});
  // The call's waits and hops, and the automation service's handlers, hold
  // the view model through these handles.
  call_->connect(std::shared_ptr<PlayerCall>(shared_from_this(), call_.get()));
  automationHost_ = std::make_unique<AutomationHost>(*this);
  automation_ =
      std::make_unique<PlayerAutomation>(PlayerAutomation::Links{.host = *automationHost_, .runtime = runtime_});
  automation_->connect(std::shared_ptr<PlayerAutomation>(shared_from_this(), automation_.get()));
  videoRoad_->setScopeSignal(scopeSignal_);
  connectVideoRoad();
  applyRendererColorSettings();
  wireScopes(scopes_, renderer_, *runtime_.mainLoop);
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  scopeSignal_->connect(renderer_, [weakSelf](std::optional<core::SignalRange> range) {
    const auto self = weakSelf.lock();
    if (!self) return;
    auto& detected = self->published().detectedInputDataRange;
    if (detected.value() != range) detected.set(range);
  });
  if (renderer_) {
    renderer_->setOnScopePixelFormat([weakSource = std::weak_ptr(scopeSignal_)](platform::FourCharCode pixelFormat) {
      if (const auto source = weakSource.lock()) source->noteScopePixelFormat(pixelFormat);
    });
  }

  // 27. Session review's presentation mutes programme audio while a frame
  // is held; the first flag (a still is presented) is not used here.
  sessionReview_->onReviewPresentationChanged = [weakSelf](bool, bool muteProgrammeAudio) {
    if (const auto self = weakSelf.lock()) self->audioRoad().setProgrammeAudioMutedForReview(muteProgrammeAudio);
  };

  // 28. Changes of session review, the chat and the participant list make
  // the view model's observers read it again.
  const auto forward = [weakSelf] {
    if (const auto self = weakSelf.lock()) self->objectWillChange_.send();
  };
  main_.lifetimeCancellables.push_back(sessionReview_->objectWillChange().subscribe(forward));
  main_.lifetimeCancellables.push_back(chatService_->objectWillChange().subscribe(forward));
  main_.lifetimeCancellables.push_back(participantTracker_->objectWillChange().subscribe(forward));

  observePublishedFields();
  created_ = true;
}

void PlayerViewModel::observePublishedFields() {
  auto& subscriptions = main_.lifetimeCancellables;
  // Every published field announces its change through objectWillChange
  // before it stores the value. These subscriptions end with the view model.
  published_.forEach(
      [&](auto& field) { subscriptions.push_back(field.subscribeWillChange([this] { objectWillChange_.send(); })); });
  subscriptions.push_back(
      observeAfterStore(published_.roomKey, [this](const std::string& key) { roomKeyDidChange(key); }));
  subscriptions.push_back(
      observeAfterStore(published_.diagnosticReport, [this](const auto&) { diagnosticReportDidChange(); }));
  subscriptions.push_back(
      observeAfterStore(published_.ndiOutputDataLevels, [this](const auto&) { ndiOutputDataLevelsDidChange(); }));
  subscriptions.push_back(
      observeAfterStore(published_.viewerColorProfile, [this](const auto&) { viewerColorProfileDidChange(); }));
  subscriptions.push_back(
      observeAfterStore(published_.currentTimecodeDisplay, [this](const auto&) { PlayerTimecodeDisplay(*this).refreshExpiry(); }));
}

void PlayerViewModel::assertOnMainLoop() const { app::assertOnMainLoop(*runtime_.mainLoop, "PlayerViewModel"); }

PlayerPublishedState& PlayerViewModel::published() {
  assertOnMainLoop();
  return published_;
}
const PlayerPublishedState& PlayerViewModel::published() const {
  assertOnMainLoop();
  return published_;
}
PlayerMainState& PlayerViewModel::mainState() {
  assertOnMainLoop();
  return main_;
}
const PlayerMainState& PlayerViewModel::mainState() const {
  assertOnMainLoop();
  return main_;
}
const std::string& PlayerViewModel::localUserId() const { return mainState().localUserId; }
const std::string& PlayerViewModel::localUserName() const { return mainState().localUserName; }
std::optional<platform::ContinuousClock::time_point> PlayerViewModel::timecodeExpiry() const {
  return mainState().timecodeExpiry;
}
const PlayerRuntime& PlayerViewModel::runtime() const { return runtime_; }
platform::RunLoop& PlayerViewModel::mediaIngressQueue() const { return *runtime_.mediaIngressQueue; }

std::shared_ptr<core::SessionDiagnostics> PlayerViewModel::diagnostics() const {
  return videoRoad_->diagnostics();
}

// ---- Creation and release ----

std::string PlayerViewModel::persistentInstallID() {
  auto& defaults = *runtime_.standardDefaults;
  if (const auto stored = defaults.getText(kInstallIDKey); stored && platform::Uuid::parse(*stored)) return *stored;
  auto created = platform::Uuid::generate().lowercaseString();
  (void)defaults.setText(kInstallIDKey, created);  // a failed write only means a new identifier next launch
  return created;
}

// ---- Presentation and colour ----

bool PlayerViewModel::isShowingLiveProgramme() const {
  const auto& state = published();
  if (state.roomType.value() != core::SessionType::editorial) return false;
  if (sessionReview_->isPresentingStill()) return false;
  return !state.isConferencingEnabled.value() || !call_->activeScreenShare();
}

void PlayerViewModel::applyRendererColorSettings() {
  const auto snapshot = videoState_.with([](PlayerVideoState& video) { return colorConfigurationSnapshot(video); });
  if (!renderer_) return;
  const auto& state = published();
  renderer_->setFollowsInputColorContract(
      media::followsInputColorContract(state.colorSourceOverride.value(), snapshot.detected));
  renderer_->setSignalRangeOverride(color::rangeOverride(state.inputDataLevels.value()));
  renderer_->setViewerColorProfile(state.viewerColorProfile.value());
  if (main_.gpuLayer) renderer_->configureHDR(snapshot.detectedTransfer, *main_.gpuLayer, snapshot.hdrMetadata);
}

void PlayerViewModel::attachGpuLayer(std::shared_ptr<platform::PresentationLayer> layer) {
  auto& state = mainState();
  if (state.gpuLayer == layer) return;
  state.gpuLayer = std::move(layer);
  applyRendererColorSettings();
}

void PlayerViewModel::presentationDisplayChanged(std::uint32_t displayID) {
  auto& state = mainState();
  state.presentationDisplayID = displayID;
  if (state.displayLink) state.displayLink->setDisplay(platform::DisplayId{displayID});
}

// ---- Derived state ----

std::optional<std::string> PlayerViewModel::roomPasswordErrorText() const {
  const auto& challenge = published().roomPasswordChallenge.value();
  if (!challenge || challenge->kind != services::ConnectionError::Kind::invalidPassword) return std::nullopt;
  return challenge->description();
}

bool PlayerViewModel::outputIsSDR() const {
  const auto& state = published();
  if (state.lutEnabled.value() && state.lutScope.value() == PlayerLUTScope::previewAndOutput) return true;
  switch (state.outputColorTarget.value()) {
    case PlayerOutputColorTarget::rec2020PQ:
    case PlayerOutputColorTarget::rec2020HLG: return false;
    case PlayerOutputColorTarget::rec709SDR: return true;
    case PlayerOutputColorTarget::matchSource: return !state.isHDRActive.value();
  }
  return true;
}


bool PlayerViewModel::isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  return videoRoad_->isCurrentPipelineAttempt(generation, attempt);
}

bool PlayerViewModel::matchesReviewSource(const core::ReviewFrameReference& reference) {
  const auto current = videoState_.with([](PlayerVideoState& video) { return video.reviewSourceReference; });
  return current && current->streamId == reference.streamId && current->streamStartTime == reference.streamStartTime;
}


// ---- Session review ----

asio::awaitable<ReviewCaptureResult> PlayerViewModel::captureReviewFrameForHold() {
  const auto unavailable = reviewCaptureErrorCode(media::ReviewCaptureError::unavailable);
  const auto sourceChanged = reviewCaptureErrorCode(media::ReviewCaptureError::sourceChanged);
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  std::shared_ptr<PlayerRenderer> renderer;
  std::optional<platform::Uuid> attempt;
  std::uint64_t generation = 0;
  std::optional<core::ReviewFrameReference> expected;
  {
    const auto self = weakSelf.lock();
    if (!self || !self->renderer_) co_return std::unexpected(unavailable);
    renderer = self->renderer_;
    std::tie(generation, attempt) = self->videoState_.with([](PlayerVideoState& video) {
      return std::pair{video.pipelineGeneration, video.pipelineAttemptID};
    });
    expected = self->videoState_.with([](PlayerVideoState& video) { return video.reviewSourceReference; });
    if (!expected) co_return std::unexpected(unavailable);
  }
  // The view model is held weakly across the capture: the programme may
  // change meanwhile, which the checks below catch.
  auto capture = renderer->captureReviewFrame();
  auto captured = co_await std::move(capture);
  if (!captured) co_return std::unexpected(captured.error());
  const auto self = weakSelf.lock();
  if (!self) co_return std::unexpected(unavailable);
  const auto& reference = captured->reference;
  if (!attempt || !self->isCurrentPipelineAttempt(generation, attempt)) co_return std::unexpected(sourceChanged);
  if (self->call_->activeScreenShare()) co_return std::unexpected(sourceChanged);
  if (!self->matchesReviewSource(reference)) co_return std::unexpected(sourceChanged);
  if (reference.streamId != expected->streamId || reference.streamStartTime != expected->streamStartTime)
    co_return std::unexpected(sourceChanged);
  co_return std::move(*captured);
}

asio::awaitable<void> PlayerViewModel::holdSharedFrame() {
  // A screen share on the stage is not the programme: nothing to hold.
  if (call_->activeScreenShare()) co_return;
  // The hold may outlive the view model: its capture finds it gone and
  // fails; once started, the capture keeps it until the frame is read.
  auto hold = sessionReview_->holdSharedFrame([weakSelf = weak_from_this()]() -> asio::awaitable<ReviewCaptureResult> {
    const auto self = weakSelf.lock();
    if (!self) co_return std::unexpected(reviewCaptureErrorCode(media::ReviewCaptureError::unavailable));
    co_return co_await self->captureReviewFrameForHold();
  });
  // Whether the service took it shows in the review itself.
  co_await std::move(hold);
}

// ---- Observers ----

void PlayerViewModel::roomKeyDidChange(const std::string& newValue) {
  if (newValue == lastRoomKey_) return;
  lastRoomKey_ = newValue;
  // A password never outlives the room key it was typed for.
  published_.roomPassword.set("");
  published_.roomPasswordChallenge.set(std::nullopt);
}

void PlayerViewModel::diagnosticReportDidChange() {
  main_.diagnosticReportAt =
      published_.diagnosticReport.value() ? std::optional(runtime_.clocks->wallNow()) : std::nullopt;
}

void PlayerViewModel::ndiOutputDataLevelsDidChange() {
  const auto levels = published_.ndiOutputDataLevels.value();
  videoState_.with([&](PlayerVideoState& video) {
    video.ndiOutputLevelsForCallback = levels;
    video.ndiOutputColorFailureReported = false;
  });
  (void)ndiOutputDefaults_->setText(kNdiOutputDataLevelsKey, rawValue(levels));  // a failed write goes unnoticed
}

void PlayerViewModel::viewerColorProfileDidChange() {
  const auto profile = published_.viewerColorProfile.value();
  (void)runtime_.standardDefaults->setText(kViewerColorProfileKey, media::rawValue(profile));
  if (renderer_) renderer_->setViewerColorProfile(profile);
}

}  // namespace qel::app
