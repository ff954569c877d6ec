// The main window's content: the session layout with its header values
// and four slots (the stage, the tools, the rail with the end controls, the
// inspector content), the window's own view state, and the handlers that
// keep the inspector, the scopes pop-out, drawing and the key monitor in
// step with the session.
//
// The stage stacks, bottom to top: black; the video surface (only while the
// snapshot holds a renderer; a double-click toggles expansion); the still
// placeholder; the waiting message or the picture notice; the statistics
// overlay; the meters overlay. The docked scopes panel sits beside it.
//
// Every change of the session goes out through PlayerContentIntents, so the
// view can be driven by snapshots alone and its requests recorded.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/conference/chat_intents.hpp"
#include "app/conference/drawing_intents.hpp"
#include "app/conference/session_review_intents.hpp"
#include "app/scopes/scope_store_intents.hpp"
#include "app/widgets/player_inspector_panes.hpp"
#include "app/window/guides_anchor_key.hpp"
#include "app/window/key_shortcuts.hpp"
#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"
#include "platform/runtime/subscription.hpp"
#include "ui/video/video_gpu_view.hpp"

class QLabel;
class QHBoxLayout;
class QKeyEvent;

namespace qel::platform {
class FrameSwapClock;
class KeyValueStore;
class PresentationLayer;
}  // namespace qel::platform

namespace qel::ui {
class NativeControlButton;
class QELNativeIconButton;
class QELNativeSessionLayout;
class QELNativeWindowState;
class StatusDot;
}  // namespace qel::ui

namespace qel::app {

class UiStateBridge;
class PlayerIntents;
struct InspectorPresentationEffects;
class PlayerGuidesMenu;
class PlayerInspectorSections;
class PlayerScopePanel;
class PlayerSessionToolbar;
class PlayerParticipantPanel;
class PlayerRailGroup;
class PlayerStage;
class PlayerStageOverlays;
class SessionReviewFrameNotesPanelView;

// What the content asks of the player and of the application.
struct PlayerContentIntents {
  std::function<void()> connect;
  std::function<void()> disconnect;
  std::function<void(platform::Uuid)> beginPopOut;
  std::function<void(bool rememberPoppedOut)> endPopOut;
  std::function<void(std::shared_ptr<platform::PresentationLayer>)> attachGpuLayer;
  std::function<void(std::uint32_t)> presentationDisplayChanged;
  std::function<void(bool)> setScopeFeedShowingStill;
  std::function<void()> cancelRefreshSleep;
  std::function<void(const std::string&)> openWindow;
  std::function<void(const std::string&)> closeWindow;
  // The connection form's fields, with their edit numbers.
  std::function<void(ui::EditedText)> setRoomKey;
  std::function<void(ui::EditedText)> setStreamCode;
  std::function<void(ui::EditedText)> setRoomPassword;
  // The toolbar and the inspector.
  std::function<void()> toggleMicrophone;
  std::function<void()> toggleCamera;
  std::function<void()> toggleScreenShare;
  std::function<void()> toggleAudioMeters;
  std::function<void()> toggleScopes;
  std::function<void()> toggleFrameNotes;
  std::function<void(bool)> setShowFrameNotes;
  std::function<void()> clearSelectedNote;
  std::function<void(PlayerLayoutMode)> setLayoutMode;
  // The rail, the shortcuts and the participant tiles.
  std::function<void()> toggleDiagnostics;
  std::function<void(bool)> setShowChat;
  std::function<void()> advanceLayoutMode;
  std::function<void(std::string)> togglePin;
  // Seams answered by nothing until the chat, session control, drawing and
  // review services take them: the unread count cleared, a message sent,
  // a mute asked of a participant (by identity), the review's drawing
  // switch, the shared drawing cleared and the local author's last stroke
  // undone.
  std::function<void()> markAllChatRead;
  std::function<void(ChatSendRequest)> sendChatMessage;
  std::function<void(std::string)> requestMute;
  std::function<void()> toggleReviewDrawing;
  std::function<void()> clearDrawing;
  std::function<void(std::string)> undoDrawing;
  // Asked each time an output's disclosure comes into view.
  std::function<void()> refreshDeckLinkDevices;
  std::function<void()> refreshNDIRuntime;
  // The settings panes.
  std::function<void(bool)> setShowAudioMeters;
  std::function<void(double)> setRequestedAudioDelay;
  std::function<void(const audio::AudioChannelRoute&)> setSpeakerRoute;
  std::function<void(bool)> setProgrammeAudioMuted;
  std::function<void(media::PlayerColorSourceOverride)> setColorSourceOverride;
  std::function<void(color::InputDataLevels)> setInputDataLevels;
  std::function<void(media::ViewerColorProfile)> setViewerColorProfile;
  std::function<void(PlayerOutputColorTarget)> setOutputColorTarget;
  std::function<void(const std::filesystem::path&)> loadLUT;
  std::function<void(bool)> setLUTEnabled;
  std::function<void(PlayerLUTScope)> setLUTScope;
  std::function<void()> clearLUT;
  // The output panes.
  std::function<void(std::int64_t)> selectDeckLinkDevice;
  std::function<void()> enableDeckLinkOutput;
  std::function<void()> stopDeckLinkOutput;
  std::function<void(std::int64_t)> selectDisplayMode;
  std::function<void(std::int32_t)> selectPixelFormat;
  std::function<void(std::int64_t)> selectVideoConnection;
  std::function<void()> enableDeckLinkAutoConfig;
  std::function<void(bool)> setDeckLinkHDREnabled;
  std::function<void(capture::OutputTestPattern)> setOutputTestPattern;
  std::function<void(capture::OutputTestAudio)> setOutputTestAudio;
  std::function<void(capture::OutputTestHDR)> setOutputTestHDR;
  std::function<void()> startOutputTest;
  std::function<void()> stopOutputTest;
  std::function<void()> applyNDIOutputEnabled;
  std::function<void()> stopNDIOutput;
  std::function<void(ui::EditedText)> setNdiOutputName;
  std::function<void(PlayerOutputDataLevels)> setNdiOutputDataLevels;
  // The scope store's edits, for the docked, floating and settings scope
  // views; none leaves them without edits.
  std::shared_ptr<const ScopeStoreIntents> scopes;
  // The chat panel's requests of the chat service.
  ChatIntents chat;
  // The drawing canvas's requests of the drawing sync service.
  DrawingIntents drawing;
  // The review status bar's requests of the review controller.
  SessionReviewIntents review;

  // Calls `intent` when it is set: a window made with only some intents
  // (a test's) ignores the others.
  template <class... Params, class... Args>
  static void call(const std::function<void(Params...)>& intent, Args&&... args) {
    if (intent) intent(std::forward<Args>(args)...);
  }

  static PlayerContentIntents of(const PlayerIntents& intents, std::function<void(const std::string&)> openWindow,
                                 std::function<void(const std::string&)> closeWindow);
};

struct PlayerContentEnvironment {
  std::shared_ptr<platform::KeyValueStore> standardDefaults;
  // Ticks the video surface's draws; none leaves it drawing on its own.
  std::shared_ptr<platform::FrameSwapClock> frameClock;
  // The inspector's settings panes.
  PlayerInspectorPanes panes;
  // The continuous clock the marker key and the chat read the live
  // timecode at; none reads the real one.
  std::function<platform::ContinuousClock::time_point()> now;
};

class PlayerContentView final : public QWidget {
  Q_OBJECT

 public:
  // `windowState` must outlive the content.
  PlayerContentView(UiStateBridge& bridge, PlayerContentIntents intents, PlayerContentEnvironment environment,
                    ui::QELNativeWindowState& windowState, QWidget* parent = nullptr);
  ~PlayerContentView() override;

  PlayerContentState& contentState() { return state_; }
  ui::QELNativeSessionLayout& layout() const { return *layout_; }
  PlayerStage& stage() const { return *stage_; }
  PlayerStageOverlays& stageOverlays() const { return *overlays_; }
  PlayerRailGroup& railGroup() const { return *railGroup_; }
  // The people panels by layout mode.
  PlayerParticipantPanel& participantColumn() const { return *participantColumn_; }
  PlayerParticipantPanel& participantStrip() const { return *participantStrip_; }
  PlayerParticipantPanel& participantGrid() const { return *participantGrid_; }
  PlayerParticipantPanel& participantSpotlight() const { return *participantSpotlight_; }
  ui::NativeControlButton& connectionButton() const { return *connectionButton_; }
  ui::QELNativeIconButton& fullScreenButton() const { return *fullScreenButton_; }
  PlayerSessionToolbar& toolbar() const { return *toolbar_; }
  PlayerInspectorSections& sections() const { return *sections_; }
  SessionReviewFrameNotesPanelView& frameNotesPanel() const { return *frameNotesPanel_; }
  PlayerGuidesMenu& guidesMenu() const { return *guidesMenu_; }
  GuidesAnchorKey& guidesAnchors() { return *guidesAnchors_; }
  // The installed key monitor; none while hidden.
  QObject* keyMonitor() const;
  int keyMonitorsInstalled() const { return keyMonitorsInstalled_; }
  // The main window's shortcuts: true consumes the press. `receiver` is the
  // widget it was sent to first.
  bool handleKeyDown(QWidget& receiver, const QKeyEvent& event);
  // Key presses judged so far (each once, however far it propagates).
  int keyPressesJudged() const { return keyPressesJudged_; }

  void performConnectAction();
  void popOutScopes();
  // Once per window: its pop-out ends remembered, an attempt under way is
  // cancelled.
  void handleSessionWindowClose();
  // Lets go of the video surface and its renderer (before the renderer's
  // loop ends).
  void releaseVideo();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class KeyMonitor;

  void apply();
  void applyHandlers(const PlayerUiState& state);
  void applyLayout(const PlayerUiState& state);
  void applyVideoSurface(const PlayerUiState& state);
  void handleLayerReady(platform::PresentationLayer& layer);
  void handleConnectionStateChange(const PlayerUiState& state);
  void installKeyMonitor();
  void removeKeyMonitor();
  void setShowSettings(bool shown);
  void applyPresentationEffects(const InspectorPresentationEffects& effects);
  void applyViewState();
  void applyGuidesMenu();
  void applyParticipants(const PlayerUiState& state);
  void layoutParticipantOverlays();
  bool isHostWindow(const QWidget* window) const;
  void perform(const ShortcutOutcome& outcome);
  const PlayerUiState& current() const;

  UiStateBridge& bridge_;
  PlayerContentIntents intents_;
  PlayerContentEnvironment environment_;
  ui::QELNativeWindowState& windowState_;
  PlayerContentState state_;
  PlayerUiState previous_;
  bool appeared_ = false;
  bool restorePending_ = false;
  bool closed_ = false;

  ui::QELNativeSessionLayout* layout_ = nullptr;
  PlayerStage* stage_ = nullptr;
  PlayerStageOverlays* overlays_ = nullptr;
  PlayerRailGroup* railGroup_ = nullptr;
  QWidget* participantColumnFrame_ = nullptr;
  PlayerParticipantPanel* participantColumn_ = nullptr;
  QWidget* participantStripFrame_ = nullptr;
  PlayerParticipantPanel* participantStrip_ = nullptr;
  PlayerParticipantPanel* participantGrid_ = nullptr;
  PlayerParticipantPanel* participantSpotlight_ = nullptr;
  int keyPressesJudged_ = 0;
  PlayerScopePanel* dockedScopes_ = nullptr;
  ui::QELNativeIconButton* fullScreenButton_ = nullptr;
  ui::NativeControlButton* connectionButton_ = nullptr;
  std::shared_ptr<GuidesAnchorKey> guidesAnchors_ = std::make_shared<GuidesAnchorKey>();
  PlayerSessionToolbar* toolbar_ = nullptr;
  PlayerInspectorSections* sections_ = nullptr;
  // Where the frame-notes panel goes while frame notes share the inspector.
  SessionReviewFrameNotesPanelView* frameNotesPanel_ = nullptr;
  PlayerGuidesMenu* guidesMenu_ = nullptr;
  std::unique_ptr<KeyMonitor> keyMonitor_;
  int keyMonitorsInstalled_ = 0;
  platform::Subscription willClose_;
  platform::Subscription fullScreen_;

  std::shared_ptr<ui::VideoGpuView::Coordinator> coordinator_;
  ui::PresentationAwareGpuView* videoSurface_ = nullptr;
  std::optional<ui::VideoGpuView> videoValue_;
  // The renderer the surface draws (compared only).
  const void* videoSource_ = nullptr;
  const platform::PresentationLayer* attachedLayer_ = nullptr;
};

}  // namespace qel::app
