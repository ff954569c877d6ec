// What the window shows of the player, as plain values: a copy of every
// published field, the values the main loop derives, the scope store's
// snapshot and the renderer. Built on the view model's loop by
// PlayerUiStatePublisher (in binding/, the one place that reads the view
// model for the window) and handed to the GUI thread, which never reads the
// view model itself.
//
// Text fields the window edits carry the number of the last edit they
// include (ui::EditedText), so a field drops values that left before its
// latest keystroke.
//
// The room key and the password are secrets: the printer masks them, so
// neither reaches a log, a printed snapshot or a test's failure output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/conference/chat_view_state.hpp"
#include "app/conference/drawing_view_state.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "app/base/active_screen_share.hpp"
#include "app/base/player_published_state.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "conference/call/tracked_participant.hpp"
#include "conference/review/session_review_controller.hpp"
#include "platform/runtime/clocks.hpp"
#include "ui/core/kit/text_binding.hpp"

namespace qel::media {
class GpuVideoRenderer;
}
namespace qel::platform::room {
class TrackPublication;
}

namespace qel::app {

struct PlayerUiState {
  // Rising by one per snapshot that reached the window.
  std::uint64_t number = 0;
  // The last PlayerIntents::requestSnapshot ticket this snapshot answers.
  std::uint64_t snapshotRequest = 0;

  // Room and connection.
  ui::EditedText roomKey;
  ui::EditedText streamCode;
  ui::EditedText roomPassword;
  std::optional<services::ConnectionError> roomPasswordChallenge;
  core::ConnectionState connectionState = core::ConnectionState::disconnected();
  core::ConnectionState apiConnectionState = core::ConnectionState::disconnected();
  bool isConnectingToStream = false;
  std::optional<std::string> waitingForStreamerRoom;
  bool isPlaying = false;
  std::optional<core::SessionType> roomType;
  core::ViewerWatermarkPolicy viewerWatermarkPolicy = core::ViewerWatermarkPolicy::disabled();
  std::optional<std::string> errorMessage;
  // Overlays and diagnostics.
  bool showDiagnostics = false;
  bool showTimecode = false;
  bool showAudioMeters = false;
  bool showChat = false;
  std::shared_ptr<const core::DiagnosticReport> diagnosticReport;
  PlayerPlaybackDiagnostics playbackStats;
  double requestedAudioDelayMs = 0;
  std::optional<std::string> transportTierLabel;
  // Stream description labels.
  std::optional<std::string> streamResolution;
  std::optional<std::string> streamFPS;
  std::optional<std::string> streamCodecName;
  std::optional<std::int64_t> streamBitDepth;
  std::optional<std::string> streamChroma;
  std::optional<std::string> streamColorPrimaries;
  std::optional<std::string> streamTransferFunction;
  std::optional<std::string> streamColorMatrix;
  std::optional<std::string> streamSignalRange;
  std::optional<std::string> streamHDRMode;
  std::optional<std::string> streamAudioCodecName;
  std::optional<std::int64_t> streamAudioChannels;
  std::optional<std::int64_t> streamAudioSampleRate;
  double videoAspectRatio = kDefaultVideoAspectRatio;
  bool isConferencingAvailable = false;
  bool isConferencingEnabled = false;
  // Look-up table and colour choices.
  bool lutEnabled = false;
  std::optional<std::string> lutName;
  PlayerLUTScope lutScope = PlayerLUTScope::previewOnly;
  media::PlayerColorSourceOverride colorSourceOverride = media::PlayerColorSourceOverride::auto_;
  color::InputDataLevels inputDataLevels = color::InputDataLevels::auto_;
  std::optional<core::SignalRange> detectedInputDataRange;
  PlayerOutputColorTarget outputColorTarget = PlayerOutputColorTarget::matchSource;
  PlayerOutputDataLevels ndiOutputDataLevels = PlayerOutputDataLevels::automatic;
  media::ViewerColorProfile viewerColorProfile = media::ViewerColorProfile::displayProfile;
  // Audio.
  std::int64_t audioChannelCount = 0;
  std::int64_t audioProgrammeChannelCount = 0;
  std::vector<float> audioLevels;
  std::vector<float> audioTruePeaks;
  float lufsM = -120.0F;
  float lufsS = -120.0F;
  float phaseCorrelation = 0;
  audio::AudioChannelRoute speakerAuditionRoute;
  bool isProgrammeAudioMuted = false;
  float programmeAudioVolume = 1.0F;
  bool isProgrammeAudioMutedForReview = false;
  std::string currentTimecodeDisplay{kTimecodePlaceholder};
  // DeckLink output.
  bool isDeckLinkOutputEnabled = false;
  std::vector<capture::QELDeckLinkDevice> deckLinkOutputDevices;
  std::int64_t selectedDeckLinkDeviceIndex = -1;
  std::vector<capture::QELDisplayMode> deckLinkDisplayModes;
  std::int64_t selectedDisplayModeIndex = -1;
  std::int32_t selectedPixelFormat = capture::DeckLinkPixelFormat::yuv8;
  bool deckLinkHDREnabled = true;
  bool deckLinkSupportsHDRMetadata = false;
  OutputCounters deckLinkOutputStats;
  bool deckLinkAutoConfig = true;
  std::string deckLinkSignalSummary;
  std::vector<DeckLinkConnectionOption> deckLinkConnections;
  std::int64_t selectedVideoConnection = 0;
  // Output test signal.
  bool isOutputTestActive = false;
  capture::OutputTestPattern outputTestPattern = capture::OutputTestPattern::rp219;
  capture::OutputTestAudio outputTestAudio = capture::OutputTestAudio::tone1k;
  capture::OutputTestHDR outputTestHDR = capture::OutputTestHDR::sdr;
  OutputCounters outputTestStats;
  // NDI output.
  bool isNDIOutputEnabled = false;
  ui::EditedText ndiOutputName{std::string(kNdiOutputDefaultName), 0};
  std::int32_t ndiConnectionCount = 0;
  bool ndiRuntimeAvailable = false;
  std::optional<std::string> ndiRuntimeError;
  // Call and review.
  bool showFrameNotes = false;
  bool canPublishEditorialData = false;
  bool isAdmin = false;
  std::set<std::string> pinnedIds;
  PlayerLayoutMode layoutMode = PlayerLayoutMode::verticalPanel;
  bool isScreenSharingLocal = false;
  std::optional<std::string> lastMuteRequestBy;
  bool isHDRActive = false;
  std::optional<std::string> undecodableStreamMessage;
  bool isCameraOn = false;
  bool isMicOn = false;
  std::optional<CallNotice> callNotice;

  // Derived on the main loop.
  bool isShowingLiveProgramme = false;
  std::optional<std::string> roomPasswordErrorText;
  bool outputIsSDR = true;
  bool deckLinkOutputIsSDROnly = false;
  std::optional<ActiveScreenShare> activeScreenShare;
  std::vector<conference::TrackedParticipant> participants;
  // Each participant's camera track in the call room, by `id`; absent
  // without one.
  std::map<std::string, std::shared_ptr<platform::room::TrackPublication>> cameraTracks;
  // Who the chat and the drawing speak as.
  std::string localUserId;
  std::string localUserName;
  // The chat panel's copy of the chat.
  ChatViewState chat;
  // The drawing's copy for the canvas and toolbar (filled by the publisher,
  // which keeps its lists between changes).
  DrawingViewState drawing;
  // Session review: what the review controller presents and allows.
  SessionReviewViewState review;
  PlayerScopeStore::Snapshot scopes;
  // The live scope data the scope views draw.
  PlayerScopeFeed::Snapshot scopeFeed;
  // Fixed at the view model's creation; none without a GPU.
  std::shared_ptr<media::GpuVideoRenderer> renderer;
  // The live timecode: `currentTimecodeDisplay` counts as live until this
  // instant of the continuous clock, so a key press reads it at its own
  // moment rather than the snapshot's.
  std::optional<platform::ContinuousClock::time_point> timecodeExpiry;

  // The timecode text live at `now`, none once it expired (or never came).
  std::optional<std::string> liveTimecodeText(platform::ContinuousClock::time_point now) const;
};

// Where the snapshots go: the GUI thread's bridge in the program.
using PlayerUiStateSink = std::function<void(std::shared_ptr<const PlayerUiState>)>;

// Masks the room key and the password.
std::ostream& operator<<(std::ostream& stream, const PlayerUiState& state);
// GoogleTest's printer, so failure output masks them too.
void PrintTo(const PlayerUiState& state, std::ostream* stream);

}  // namespace qel::app
