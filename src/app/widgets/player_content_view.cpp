/*
 * Assembles the player window's content and keeps it in step with two kinds of state: snapshots
 * from the bridge, read through current(), and the window's own view state in state_. A new
 * snapshot runs apply(), which reacts to differences from previous_, then updates the video
 * surface, then lays out the parts. A change of view state runs the layout step alone. User
 * actions leave through intents_ and show up in later snapshots. Key presses come in through an
 * application-wide filter that is installed while the view is shown.
 */
#include "app/widgets/player_content_view.hpp"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/session_review_frame_notes_panel_view.hpp"
#include "app/widgets/player_connection_status_text.hpp"
#include "app/widgets/player_guides_menu.hpp"
#include "app/widgets/player_inspector_sections.hpp"
#include "app/widgets/player_participant_panel.hpp"
#include "app/widgets/player_rail_group.hpp"
#include "app/widgets/player_session_toolbar.hpp"
#include "app/widgets/player_stage.hpp"
#include "app/widgets/player_stage_overlays.hpp"
#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"
#include "app/widgets/scopes/player_scopes_window.hpp"
#include "app/window/inspector_sections.hpp"
#include "app/window/participant_panels.hpp"
#include "app/window/player_content_rules.hpp"
#include "app/binding/player_intents.hpp"
#include "media/gpu_video_renderer.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/core/session/session_layout_values.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/qel_native_groups.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/session/qel_native_session_commands.hpp"
#include "ui/session/qel_native_session_layout.hpp"
#include "ui/session/qt_session_window.hpp"
#include "ui/ui.hpp"
#include "ui/overlays/stats_overlay_view.hpp"
#include "ui/video/on_screen_video_view_port.hpp"

namespace qel::app {

namespace {

// Taken from inside the fixed width of the docked frame: the scope panel gets kDockedScopesWidth
// less 40.
constexpr int kDockedScopesPaddingX = 20;
constexpr int kDockedScopesPaddingY = 24;

}  // namespace

// The window's key-down monitor: an application event filter that offers
// each key press to the key handler before any widget sees it. Qt offers a
// press nobody took to each parent in turn, as the same event object: a
// press whose receiver is an ancestor of the last one's is such an offer
// and was judged already.
class PlayerContentView::KeyMonitor final : public QObject {
 public:
  // Installed on the application, the filter sees the events of every window, so handleKeyDown()
  // has to tell whether a press belongs to this one.
  explicit KeyMonitor(PlayerContentView& view) : view_(view) { qApp->installEventFilter(this); }
  ~KeyMonitor() override { qApp->removeEventFilter(this); }

 protected:
  // Judges each press once. For a line edit in a panel in a window, the press is judged at the
  // line edit; when the same event object then reaches the panel and the window, each is an
  // ancestor of the last receiver and is let through unjudged. Objects that are not widgets, such
  // as a QWindow, are skipped.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* receiver = static_cast<QWidget*>(watched);
    const bool offeredAgain =
        event == lastEvent_ && lastReceiver_ && receiver != lastReceiver_ && receiver->isAncestorOf(lastReceiver_);
    // Recorded before the early return as well, so each further offer is compared with the parent
    // asked last.
    lastEvent_ = event;
    lastReceiver_ = receiver;
    if (offeredAgain) return false;
    // A press lives on the stack of whoever sends it, so the next press can
    // have the same address: forget this one once its offers are over, when
    // control is back in the event loop.
    QMetaObject::invokeMethod(
        this,
        [this, event] {
          // A nested event loop may have brought a newer press by now, and that one must stay
          // recorded. With the monitor as context object, the call is dropped if the monitor is
          // gone.
          if (lastEvent_ == event) lastEvent_ = nullptr;
        },
        Qt::QueuedConnection);
    // Returning true stops the press here, so no widget gets a key that was used as a shortcut.
    return view_.handleKeyDown(*receiver, *static_cast<QKeyEvent*>(event));
  }

 private:
  PlayerContentView& view_;
  // Compared only: the press in flight and where it was last offered.
  const QEvent* lastEvent_ = nullptr;
  // Clears itself when the widget is destroyed between two offers, so isAncestorOf() isn't given a
  // dangling pointer.
  QPointer<QWidget> lastReceiver_;
};

// Builds the table of callbacks the widgets use. Each closure holds its own copy of `intents`, so
// the argument may go away after the call. Designated initialisers have to follow the order in
// which the struct declares its members, so a new entry belongs at the matching place.
PlayerContentIntents PlayerContentIntents::of(const PlayerIntents& intents,
                                              std::function<void(const std::string&)> openWindow,
                                              std::function<void(const std::string&)> closeWindow) {
  return {
      .connect = [intents] { intents.connect(); },
      .disconnect = [intents] { intents.disconnect(); },
      .beginPopOut = [intents](platform::Uuid owner) { intents.beginPopOut(owner); },
      .endPopOut = [intents](bool remember) { intents.endPopOut(remember); },
      .attachGpuLayer = [intents](std::shared_ptr<platform::PresentationLayer> layer) { intents.attachGpuLayer(layer); },
      .presentationDisplayChanged = [intents](std::uint32_t display) { intents.presentationDisplayChanged(display); },
      .setScopeFeedShowingStill = [intents](bool still) { intents.setScopeFeedShowingStill(still); },
      .cancelRefreshSleep = [intents] { intents.cancelRefreshSleep(); },
      .openWindow = std::move(openWindow),
      .closeWindow = std::move(closeWindow),
      .setRoomKey = [intents](ui::EditedText text) { intents.setRoomKey(std::move(text)); },
      .setStreamCode = [intents](ui::EditedText text) { intents.setStreamCode(std::move(text)); },
      .setRoomPassword = [intents](ui::EditedText text) { intents.setRoomPassword(std::move(text)); },
      .toggleMicrophone = [intents] { intents.toggleMicrophone(); },
      .toggleCamera = [intents] { intents.toggleCamera(); },
      .toggleScreenShare = [intents] { intents.toggleScreenShare(); },
      .toggleAudioMeters = [intents] { intents.toggle(&PlayerPublishedState::showAudioMeters); },
      .toggleScopes = [intents] { intents.toggleScopes(); },
      .toggleFrameNotes = [intents] { intents.toggle(&PlayerPublishedState::showFrameNotes); },
      .setShowFrameNotes = [intents](bool shown) { intents.set(&PlayerPublishedState::showFrameNotes, shown); },
      .clearSelectedNote = [intents] { intents.clearSelectedNote(); },
      .setLayoutMode = [intents](PlayerLayoutMode mode) { intents.set(&PlayerPublishedState::layoutMode, mode); },
      .toggleDiagnostics = [intents] { intents.toggle(&PlayerPublishedState::showDiagnostics); },
      .setShowChat = [intents](bool shown) { intents.set(&PlayerPublishedState::showChat, shown); },
      .advanceLayoutMode = [intents] { intents.advanceLayoutMode(); },
      .togglePin = [intents](std::string id) { intents.togglePin(std::move(id)); },
      .markAllChatRead = [intents] { intents.chat().markAllRead(); },
      .sendChatMessage =
          [intents](const ChatSendRequest& request) {
            // The marker key's message is the only one the window sends itself.
            if (request.isMarker) intents.chat().sendMarker(request.timecode);
          },
      .requestMute = [intents](std::string identity) { intents.requestMute(std::move(identity)); },
      .toggleReviewDrawing = [intents] { intents.sessionReview().toggleDrawing(); },
      .clearDrawing = [intents] { intents.drawing().clear(); },
      // The service undoes the local participant's own last stroke.
      .undoDrawing = [intents](const std::string&) { intents.drawing().undo(); },
      .refreshDeckLinkDevices = [intents] { intents.refreshDeckLinkDevices(); },
      .refreshNDIRuntime = [intents] { intents.refreshNDIRuntime(); },
      .setShowAudioMeters = [intents](bool shown) { intents.set(&PlayerPublishedState::showAudioMeters, shown); },
      .setRequestedAudioDelay = [intents](double delay) { intents.setRequestedAudioDelay(delay); },
      .setSpeakerRoute = [intents](const audio::AudioChannelRoute& route) { intents.setSpeakerRoute(route); },
      .setProgrammeAudioMuted = [intents](bool muted) { intents.setProgrammeAudioMuted(muted); },
      .setColorSourceOverride =
          [intents](media::PlayerColorSourceOverride value) { intents.setColorSourceOverride(value); },
      .setInputDataLevels = [intents](color::InputDataLevels levels) { intents.setInputDataLevels(levels); },
      // Its observer persists the profile and hands it to the renderer.
      .setViewerColorProfile =
          [intents](media::ViewerColorProfile profile) {
            intents.set(&PlayerPublishedState::viewerColorProfile, profile);
          },
      .setOutputColorTarget = [intents](PlayerOutputColorTarget target) { intents.setOutputColorTarget(target); },
      .loadLUT = [intents](const std::filesystem::path& path) { intents.loadLUT(path); },
      .setLUTEnabled = [intents](bool enabled) { intents.setLUTEnabled(enabled); },
      .setLUTScope = [intents](PlayerLUTScope scope) { intents.setLUTScope(scope); },
      .clearLUT = [intents] { intents.clearLUT(); },
      .selectDeckLinkDevice = [intents](std::int64_t index) { intents.selectDeckLinkDevice(index); },
      .enableDeckLinkOutput = [intents] { intents.enableDeckLinkOutput(); },
      .stopDeckLinkOutput = [intents] { intents.stopDeckLinkOutput(); },
      .selectDisplayMode = [intents](std::int64_t index) { intents.selectDisplayMode(index); },
      .selectPixelFormat = [intents](std::int32_t format) { intents.selectPixelFormat(format); },
      .selectVideoConnection = [intents](std::int64_t connection) { intents.selectVideoConnection(connection); },
      .enableDeckLinkAutoConfig = [intents] { intents.enableDeckLinkAutoConfig(); },
      .setDeckLinkHDREnabled = [intents](bool enabled) { intents.setDeckLinkHDREnabled(enabled); },
      .setOutputTestPattern =
          [intents](capture::OutputTestPattern pattern) {
            // The three output-test intents share configureOutputTest(): each fills its own
            // argument and passes nullopt for the other two.
            intents.configureOutputTest(pattern, std::nullopt, std::nullopt);
          },
      .setOutputTestAudio =
          [intents](capture::OutputTestAudio audio) { intents.configureOutputTest(std::nullopt, audio, std::nullopt); },
      .setOutputTestHDR =
          [intents](capture::OutputTestHDR hdr) { intents.configureOutputTest(std::nullopt, std::nullopt, hdr); },
      .startOutputTest = [intents] { intents.startOutputTest(); },
      .stopOutputTest = [intents] { intents.stopOutputTest(); },
      .applyNDIOutputEnabled = [intents] { intents.applyNDIOutputEnabled(); },
      .stopNDIOutput = [intents] { intents.stopNDIOutput(); },
      .setNdiOutputName = [intents](ui::EditedText text) { intents.setNdiOutputName(std::move(text)); },
      // Its observer hands the levels to the NDI frame path and persists them.
      .setNdiOutputDataLevels =
          [intents](PlayerOutputDataLevels levels) { intents.set(&PlayerPublishedState::ndiOutputDataLevels, levels); },
      .scopes = scopeStoreIntents(intents),
      .chat = intents.chat(),
      .drawing = intents.drawing(),
      .review = intents.sessionReview(),
  };
}

// Builds the parts from the inside out: video slot, rail, tools and inspector, then the session
// layout around them, then the subscriptions, then a first apply(). The parameters are moved into
// members, so the body must use intents_ and environment_, not the emptied arguments. state_ is
// initialised from environment_ and therefore has to be declared after it.
PlayerContentView::PlayerContentView(UiStateBridge& bridge, PlayerContentIntents intents,
                                     PlayerContentEnvironment environment, ui::QELNativeWindowState& windowState,
                                     QWidget* parent)
    : QWidget(parent),
      bridge_(bridge),
      intents_(std::move(intents)),
      environment_(std::move(environment)),
      windowState_(windowState),
      state_(environment_.standardDefaults) {
  setObjectName("PlayerContentView");

  // The video slot: the stage, with the people column and the docked
  // scopes beside it and the people strip below.
  auto* video = new QWidget;
  auto* videoColumn = new QVBoxLayout(video);
  videoColumn->setContentsMargins(0, 0, 0, 0);
  videoColumn->setSpacing(0);
  auto* videoRow = new QHBoxLayout;
  videoRow->setContentsMargins(0, 0, 0, 0);
  videoRow->setSpacing(0);
  // Only this row stretches: the stage takes the spare height and the people strip below keeps its
  // own.
  videoColumn->addLayout(videoRow, 1);
  stage_ = new PlayerStage;
  if (environment_.now) stage_->setClock(environment_.now);
  if (intents_.setSpeakerRoute) stage_->setSpeakerRouteHandler(intents_.setSpeakerRoute);
  stage_->setScopeIntents(intents_.scopes, [this] { popOutScopes(); });
  videoRow->addWidget(stage_, 1);
  overlays_ = new PlayerStageOverlays(*stage_, intents_, state_, windowState_, environment_.now);
  // Parts that change the shared view state report it through viewStateChanged, here and below,
  // and the whole layout is applied again, since one flag can affect several parts.
  connect(overlays_, &PlayerStageOverlays::viewStateChanged, this, [this] { applyViewState(); });
  // Makes a hidden frame with an empty layout for the caller to fill. The palette's Window colour
  // is painted only because autoFillBackground is on.
  auto blackFrame = [](const char* name, double opacity) {
    auto* frame = new QWidget;
    frame->setObjectName(name);
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity)));
    frame->setPalette(palette);
    auto* fill = new QVBoxLayout(frame);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->setSpacing(0);
    frame->hide();
    return frame;
  };
  participantColumnFrame_ = blackFrame("player.participant-column", 1);
  participantColumn_ = new PlayerParticipantPanel(ParticipantPanelKind::vertical, intents_, state_);
  participantColumnFrame_->layout()->addWidget(participantColumn_);
  videoRow->addWidget(participantColumnFrame_);
  participantStripFrame_ = blackFrame("player.participant-strip", 1);
  participantStrip_ = new PlayerParticipantPanel(ParticipantPanelKind::strip, intents_, state_);
  participantStripFrame_->layout()->addWidget(participantStrip_);
  videoColumn->addWidget(participantStripFrame_);
  // The grid and the spotlight lie over the picture, on black that lets a
  // little of it through.
  auto overStage = [this](ParticipantPanelKind kind, float opacity) {
    // A child of the stage but in no layout, so that it can lie over the picture;
    // layoutParticipantOverlays() gives it its geometry.
    auto* panel = new PlayerParticipantPanel(kind, intents_, state_, stage_);
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, opacity));
    panel->setPalette(palette);
    panel->hide();
    return panel;
  };
  participantGrid_ = overStage(ParticipantPanelKind::grid, 0.92F);
  participantSpotlight_ = overStage(ParticipantPanelKind::spotlight, 0.85F);
  // The filter hears the stage's resizes, which have to move the overlay panels, and double-clicks
  // that nobody over the stage took.
  stage_->installEventFilter(this);
  for (auto* panel : {participantColumn_, participantStrip_, participantGrid_, participantSpotlight_}) {
    connect(panel, &PlayerParticipantPanel::viewStateChanged, this, [this] { applyViewState(); });
  }
  dockedScopes_ = new PlayerScopePanel(bridge_, intents_.scopes, PlayerScopeArrangement::stacked, false, false,
                                       std::nullopt, [this] { popOutScopes(); },
                                       [scopes = intents_.scopes](int slot, std::optional<QPointF>) {
                                         // Floats the one tile that was asked for, and does
                                         // nothing when there are no scope intents or no handler
                                         // for it.
                                         if (scopes && scopes->setFloating) scopes->setFloating(true, slot);
                                       });
  auto* dockedFrame = new QWidget;
  dockedFrame->setObjectName("player.docked-scopes");
  dockedFrame->setAutoFillBackground(true);
  QPalette black = dockedFrame->palette();
  black.setColor(QPalette::Window, Qt::black);
  dockedFrame->setPalette(black);
  dockedFrame->setFixedWidth(static_cast<int>(kDockedScopesWidth));
  auto* dockedPadding = new QVBoxLayout(dockedFrame);
  dockedPadding->setContentsMargins(kDockedScopesPaddingX, kDockedScopesPaddingY, kDockedScopesPaddingX,
                                    kDockedScopesPaddingY);
  // The panel has to stay a direct child of the frame: applyLayout() shows and hides the frame
  // through dockedScopes_->parentWidget().
  dockedPadding->addWidget(dockedScopes_);
  dockedFrame->hide();
  videoRow->addWidget(dockedFrame);

  // The rail: its toolbar group (filled with the toolbar), then the end
  // controls.
  auto* rail = new QWidget;
  auto* railRow = new QHBoxLayout(rail);
  railRow->setContentsMargins(0, 0, 0, 0);
  // The setter goes through setShowSettings() instead of writing the flag, so a click in the rail
  // has the same side effects as any other way of opening the inspector.
  railGroup_ = new PlayerRailGroup(intents_, state_,
                                   {[this] { return state_.showSettings; }, [this](bool shown) { setShowSettings(shown); }});
  connect(railGroup_, &PlayerRailGroup::viewStateChanged, this, [this] { applyViewState(); });
  railRow->addWidget(railGroup_);
  auto* endControls = new ui::QELNativeEndControls;
  fullScreenButton_ = new ui::QELNativeIconButton("Enter full screen", "arrow.up.left.and.arrow.down.right", false,
                                                  [this] { windowState_.toggleNativeFullScreen(); });
  endControls->add(fullScreenButton_);
  connectionButton_ = new ui::NativeControlButton("Connect", {.selected = false});
  connect(connectionButton_, &QAbstractButton::clicked, this, [this] { performConnectAction(); });
  endControls->add(connectionButton_);
  railRow->addWidget(endControls);

  // The tools: the session toolbar. The inspector's content: its sections,
  // or the frame-notes panel while frame notes hold the inspector.
  toolbar_ = new PlayerSessionToolbar(intents_, state_, guidesAnchors_, *this);
  auto* inspector = new QWidget;
  auto* inspectorColumn = new QVBoxLayout(inspector);
  inspectorColumn->setContentsMargins(0, 0, 0, 0);
  // The pane's setter writes state_ and nothing more; the layout follows when the sections emit
  // viewStateChanged.
  sections_ = new PlayerInspectorSections(
      intents_, state_, bridge_,
      {[this] { return state_.inspectorPane; }, [this](std::string pane) { state_.inspectorPane = std::move(pane); }},
      [this] { popOutScopes(); }, environment_.panes);
  // The square panel, embedded: the inspector column frames it.
  frameNotesPanel_ = new SessionReviewFrameNotesPanelView(
      intents_.review,
      {[this] { return current().showFrameNotes; },
       [this](bool shown) { PlayerContentIntents::call(intents_.setShowFrameNotes, shown); }},
      true);
  // Shares the inspector column with sections_; applyLayout() shows exactly one of the two.
  frameNotesPanel_->hide();
  inspectorColumn->addWidget(sections_);
  inspectorColumn->addWidget(frameNotesPanel_);

  ui::SessionLayoutValues values;
  values.app = "Player";
  values.windowState = &windowState_;
  layout_ = new ui::QELNativeSessionLayout(values, video, toolbar_, rail, inspector, this);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(layout_);
  // Over everything else, while open.
  guidesMenu_ = new PlayerGuidesMenu(state_, this);
  connect(toolbar_, &PlayerSessionToolbar::viewStateChanged, this, [this] { applyViewState(); });
  connect(sections_, &PlayerInspectorSections::viewStateChanged, this, [this] { applyViewState(); });
  connect(guidesMenu_, &PlayerGuidesMenu::viewStateChanged, this, [this] { applyViewState(); });
  connect(toolbar_, &PlayerSessionToolbar::guidesAnchorChanged, this, [this] { applyGuidesMenu(); });

  // "Session Controls…" opens the inspector of the window in front.
  ui::sessionControlsCommandTarget(*this, [this] { setShowSettings(true); });
  connect(stage_, &PlayerStage::statsPanelSizeChanged, this,
          [this](QSizeF size) { state_.statsOverlaySize = {size.width(), size.height()}; });
  // Full screen comes from the window state, not from a snapshot, so a change applies the layout
  // again with the snapshot already at hand.
  fullScreen_ = windowState_.isNativeFullScreenPublished().subscribe([this](const bool&) {
    if (layout_) applyLayout(current());
  });
  connect(&bridge_, &UiStateBridge::changed, this, [this] { apply(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState phase) {
    if (phase == Qt::ApplicationActive) intents_.cancelRefreshSleep();
  });
  willClose_ = windowState_.subscribeWillClose([this] { handleSessionWindowClose(); });
  // Fills the parts at once, from the latest snapshot if the bridge has one and from the defaults
  // otherwise.
  apply();
}

// The surface is released here, while the stage, the coordinator and the frame clock still exist;
// Qt deletes the child widgets only after this body and the members' destructors have run.
PlayerContentView::~PlayerContentView() {
  releaseVideo();
  removeKeyMonitor();
}

// Until the bridge has a snapshot, callers get one shared default state, so they needn't handle an
// absent one.
const PlayerUiState& PlayerContentView::current() const {
  static const PlayerUiState initial;
  return bridge_.latest() ? *bridge_.latest() : initial;
}

// previous_ is replaced last because the handlers compare against it. The surface comes before the
// layout, so the stage is laid out with the picture it will show.
void PlayerContentView::apply() {
  const PlayerUiState& state = current();
  applyHandlers(state);
  applyVideoSurface(state);
  applyLayout(state);
  previous_ = state;
}

// Reacts to changes, not to values: each step compares the snapshot with previous_, so a value
// that stays the same across snapshots has its effect once. showEvent() calls this too, with a
// snapshot that is normally the one already applied, and then only the pending restore has
// something to do.
void PlayerContentView::applyHandlers(const PlayerUiState& state) {
  if (state.connectionState != previous_.connectionState) handleConnectionStateChange(state);
  // Once the wait for the streamer begins, the connection form has done its work and is closed.
  // Another pane the user has open is left alone.
  if (state.waitingForStreamerRoom.has_value() && !previous_.waitingForStreamerRoom.has_value() &&
      state_.inspectorPane == kConnectionInspectorPane) {
    setShowSettings(false);
  }
  if (state.review.isPresentingStill != previous_.review.isPresentingStill) {
    intents_.setScopeFeedShowingStill(state.review.isPresentingStill);
  }
  // Switched off only as drawing stops being allowed; when it is allowed again, the mode stays off
  // until the user turns it on.
  if (!drawingAllowed(state) && drawingAllowed(previous_)) state_.showDrawing = false;
  if (state.showFrameNotes && !previous_.showFrameNotes) applyPresentationEffects(showFrameNotesChanged(true));
  // showEvent() asks for the restore, but the answer is in a snapshot, so the request waits for
  // the first one. Clearing the flag first means each showing restores the pop-out at most once,
  // whatever later snapshots say.
  if (restorePending_ && bridge_.latest()) {
    restorePending_ = false;
    if (state.scopes.shouldRestorePopOut) popOutScopes();
  }
}

// Pushes the snapshot and the view state into every part. It reads nothing from previous_ and can
// be called any number of times for the same snapshot. The session layout comes first with a full
// set of values, then the parts inside it.
void PlayerContentView::applyLayout(const PlayerUiState& state) {
  const StageStatus status = stageStatus(state);
  ui::SessionLayoutValues values;
  values.app = "Player";
  values.title = headerTitle(state);
  values.status = connectionStatusText(state);
  values.statusColor = status.color;
  values.timecode = headerTimecode(state);
  values.timecodeUnit = headerTimecodeUnit(state);
  values.isLive = status.text == "Live";
  values.windowState = &windowState_;
  values.aspectRatio = state.videoAspectRatio;
  values.videoAccessories = videoAccessorySize(state, state_.showParticipants);
  values.keepFooterVisible = keepFooterVisible(state, state_);
  values.inspectorTitle = inspectorTitle(state);
  // The getters ask current() and state_ when they are called; they don't capture `state`, which
  // is only sure to be valid during this call. Writes pass through the presentation rules, which
  // may also close the guides or the frame notes.
  values.presented = {[this] { return inspectorPresented(current(), state_); },
                      [this](bool shown) { applyPresentationEffects(writeInspectorPresented(shown)); }};
  values.selection = {[this] { return state_.inspectorPane; },
                      [this](std::string pane) { state_.inspectorPane = std::move(pane); }};
  layout_->apply(values);

  stage_->apply(state, state_);
  overlays_->apply(state);
  applyParticipants(state);
  railGroup_->apply(state);
  dockedScopes_->parentWidget()->setVisible(showsDockedScopes(state));
  toolbar_->apply(state);
  sections_->apply(state);
  sections_->setVisible(!state.showFrameNotes);
  frameNotesPanel_->setVisible(state.showFrameNotes);
  // Applied only while shown. Since opening the notes comes with a snapshot, the panel is filled
  // in the same pass that makes it visible.
  if (state.showFrameNotes) frameNotesPanel_->apply(state.review);
  applyGuidesMenu();

  // Button title and icon describe what a click will do, so both are the reverse of the present
  // state.
  const bool fullScreen = windowState_.isNativeFullScreen();
  fullScreenButton_->apply(fullScreen ? "Exit full screen" : "Enter full screen",
                           fullScreen ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right",
                           false);
  const ConnectionButton button = app::connectionButton(state);
  connectionButton_->apply(QString::fromStdString(button.title), {.selected = false});
  connectionButton_->setToolTip(QString::fromStdString(button.help));
}

// Keeps at most one surface, bound to one renderer. No renderer, or a different one, releases the
// old surface; the same renderer with the same HDR flag needs nothing; a changed HDR flag updates
// the surface in place; and with no surface left, a new one is made.
void PlayerContentView::applyVideoSurface(const PlayerUiState& state) {
  // videoSource_ serves only to compare identity. On the first renderer it is null, so the release
  // is asked for but returns at once.
  if (!state.renderer || state.renderer.get() != videoSource_) releaseVideo();
  if (!state.renderer) return;
  if (videoValue_ && videoValue_->hdrEnabled == state.isHDRActive) return;
  // An update keeps the renderer the coordinator already holds. After a release coordinator_ is
  // null, so a new renderer gets its own wrapper.
  auto renderer = coordinator_ ? coordinator_->renderer() : ui::videoViewRenderer(state.renderer);
  ui::VideoGpuView value(
      std::move(renderer), true, state.isHDRActive, ui::VideoPixelFormatHint::sdr8Bit, true, false, nullptr,
      std::nullopt, [this](platform::PresentationLayer& layer) { handleLayerReady(layer); }, nullptr,
      [this](std::uint32_t display) { intents_.presentationDisplayChanged(display); });
  if (videoSurface_) {
    value.updateView(*videoSurface_, *coordinator_);
  } else {
    coordinator_ = value.makeCoordinator();
    videoSurface_ = value.makeView(coordinator_, stage_);
    videoSurface_->setObjectName("player.video-surface");
    // The picture covers the stage, so it needs the filter too for double-clicks on it to be
    // heard.
    videoSurface_->installEventFilter(this);
    stage_->setVideoSurface(videoSurface_);
    if (environment_.frameClock) coordinator_->attachFrameClock(environment_.frameClock, *videoSurface_);
    videoSource_ = state.renderer.get();
  }
  // Remembered for the HDR comparison above. releaseVideo() clears it, so a new surface can't be
  // skipped because its predecessor had the same flag.
  videoValue_ = std::move(value);
}

// Takes the surface down from the outside in: the clock stops, the view is dismantled, the stage
// drops its pointer, and only then is the widget deleted. The coordinator is needed until the
// dismantling is done and goes afterwards. Repeated calls do nothing.
void PlayerContentView::releaseVideo() {
  if (!videoSurface_) return;
  if (environment_.frameClock) coordinator_->attachFrameClock(nullptr, *videoSurface_);
  ui::VideoGpuView::dismantleView(*videoSurface_, *coordinator_);
  stage_->setVideoSurface(nullptr);
  delete videoSurface_;
  videoSurface_ = nullptr;
  coordinator_.reset();
  videoValue_.reset();
  videoSource_ = nullptr;
  // Forgotten so that a later layer is attached even if it happens to get the same address.
  attachedLayer_ = nullptr;
}

void PlayerContentView::handleLayerReady(platform::PresentationLayer& layer) {
  // The callback may report a layer again, and each is attached once. It may also come while
  // makeView() is still running, before videoSurface_ is set, and then there is no port to hold
  // the layer by.
  if (&layer == attachedLayer_ || !videoSurface_ || !videoSurface_->port()) return;
  attachedLayer_ = &layer;
  // The layer lives inside the port: the view model holds it through the
  // port.
  const auto& port = videoSurface_->port();
  // The aliasing constructor points at the layer but shares the port's reference count, so the
  // port stays alive as long as anyone holds the layer.
  intents_.attachGpuLayer(std::shared_ptr<platform::PresentationLayer>(port, &port->layer()));
}

void PlayerContentView::handleConnectionStateChange(const PlayerUiState& state) {
  const ConnectionChangeEffects effects = connectionChangeEffects(state, state_.scopeWindowOwner);
  if (effects.openConnectionInspector) {
    // The pane is chosen before the inspector opens, so it opens on the form. If it is open
    // already, setShowSettings() returns early and the applyLayout() that follows in apply() shows
    // the new pane.
    state_.inspectorPane = kConnectionInspectorPane;
    setShowSettings(true);
  }
  if (effects.endPopOut) {
    // A lost connection ends the pop-out with `remember` false, whereas closing the window passes
    // true.
    intents_.endPopOut(false);
    intents_.closeWindow(kScopesWindowIdentifier);
  }
}

// Runs once: closed_ is set before anything else, so a repeated or nested close notice has no
// further effect. The pop-out is ended before the disconnect, while the state it was judged on
// still holds.
void PlayerContentView::handleSessionWindowClose() {
  if (closed_) return;
  closed_ = true;
  const WindowCloseEffects effects = windowCloseEffects(current(), state_.scopeWindowOwner);
  if (effects.endPopOut) {
    intents_.endPopOut(true);
    intents_.closeWindow(kScopesWindowIdentifier);
  }
  if (effects.disconnect) intents_.disconnect();
}

// One button serves three actions, and connectAction() chooses among them from the snapshot at the
// moment of the click.
void PlayerContentView::performConnectAction() {
  switch (connectAction(current())) {
    case ConnectAction::disconnect: intents_.disconnect(); break;
    case ConnectAction::connect: intents_.connect(); break;
    case ConnectAction::openConnectionForm:
      state_.inspectorPane = kConnectionInspectorPane;
      setShowSettings(true);
      break;
  }
}

// Names the owner before opening the window, so the pop-out is already registered when the window
// comes up. The same owner id is passed to connectionChangeEffects() and windowCloseEffects() when
// they decide whether this view has to end the pop-out.
void PlayerContentView::popOutScopes() {
  if (!canPopOutScopes(current())) return;
  intents_.beginPopOut(state_.scopeWindowOwner);
  intents_.openWindow(kScopesWindowIdentifier);
}

// Carries out what the inspector rules ask for; an effect that is not set leaves its part as it
// is. Frame notes are compared first so that no intent goes out for a value already held. The
// settings come last because setShowSettings() may call back into this method.
void PlayerContentView::applyPresentationEffects(const InspectorPresentationEffects& effects) {
  if (effects.showFrameNotes && *effects.showFrameNotes != current().showFrameNotes) {
    PlayerContentIntents::call(intents_.setShowFrameNotes, *effects.showFrameNotes);
  }
  if (effects.closeGuides && state_.showGuides) {
    state_.showGuides = false;
    applyGuidesMenu();
  }
  if (effects.showSettings) setShowSettings(*effects.showSettings);
}

// For changes of state_ alone. previous_ stays as it is, so no change between snapshots is missed
// or handled twice.
void PlayerContentView::applyViewState() {
  const PlayerUiState& state = current();
  applyLayout(state);
}

// The menu is placed by an anchor from the toolbar, so an open menu has the anchor published first
// and is applied second. The toolbar is applied last, after showGuides may have changed.
void PlayerContentView::applyGuidesMenu() {
  if (state_.showGuides) toolbar_->publishGuidesAnchor();
  guidesMenu_->apply(guidesAnchors_->value());
  toolbar_->apply(current());
}

void PlayerContentView::setShowSettings(bool shown) {
  // This return also ends the recursion: opening applies effects that may ask for the settings
  // again, and by then the flag is already set.
  if (state_.showSettings == shown) return;
  state_.showSettings = shown;
  if (shown) applyPresentationEffects(showSettingsChanged(true));
  // A text field of the closed inspector gives up the focus.
  if (!shown) {
    // Limited to this window, since the focused widget may belong to another one, such as the
    // scopes window.
    if (QWidget* focused = QApplication::focusWidget(); focused && focused->window() == window()) focused->clearFocus();
  }
  // The layout may be asking from inside its own update: it hears of the
  // change on the next turn.
  QMetaObject::invokeMethod(this, [this] { applyLayout(current()); }, Qt::QueuedConnection);
}

// The old monitor goes first, so a second show event without a hide between them can't leave two
// filters that both judge the same press.
void PlayerContentView::installKeyMonitor() {
  removeKeyMonitor();
  keyMonitor_ = std::make_unique<KeyMonitor>(*this);
  ++keyMonitorsInstalled_;
}

QObject* PlayerContentView::keyMonitor() const { return keyMonitor_.get(); }

void PlayerContentView::removeKeyMonitor() { keyMonitor_.reset(); }

void PlayerContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // applicationStateChanged reports only changes, so a view shown while the application is already
  // active has to cancel the sleep itself.
  if (qApp->applicationState() == Qt::ApplicationActive) intents_.cancelRefreshSleep();
  // applyHandlers() sends this flag only when it changes, so the first showing sends the starting
  // value outright.
  if (!appeared_) intents_.setScopeFeedShowingStill(current().review.isPresentingStill);
  appeared_ = true;
  installKeyMonitor();
  restorePending_ = true;
  // Run at once, because with a snapshot already there the pending restore needn't wait for the
  // next one.
  applyHandlers(current());
}

// The toolbar's anchor moves with the window's size, so an open menu is placed again. The check
// covers a resize that comes before the menu exists.
void PlayerContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (guidesMenu_) applyGuidesMenu();
}

// A hidden view must not take keys from the application's other windows.
void PlayerContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  removeKeyMonitor();
}

bool PlayerContentView::eventFilter(QObject* watched, QEvent* event) {
  // The overlay panels are in no layout, so the stage's resize places them. The stage already has
  // its new size when the event comes, and the event is passed on to it.
  if (watched == stage_ && event->type() == QEvent::Resize) layoutParticipantOverlays();
  // On the picture, or passed up by a layer over it that takes no clicks
  // (a notice, the statistics): the stage hears what nobody took.
  if ((watched == videoSurface_ || watched == stage_) && event->type() == QEvent::MouseButtonDblClick) {
    windowState_.toggleExpanded();
    // Consumed, so that a double-click on the picture isn't offered to the stage as well and
    // toggled back.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// The four panels stand for four layout modes, so at most one is visible, and none when the people
// are hidden or the mode is another one.
void PlayerContentView::applyParticipants(const PlayerUiState& state) {
  const bool shown = peopleShown(state, state_.showParticipants);
  const PlayerLayoutMode mode = state.layoutMode;
  const std::size_t n = state.participants.size();
  // A panel that goes out of view is cleared instead of being kept up to date. The grid and the
  // spotlight have no frame around them and are passed as their own frame.
  auto place = [&state](PlayerParticipantPanel& panel, QWidget& frame, bool visible) {
    frame.setVisible(visible);
    if (visible) {
      panel.apply(state);
    } else {
      panel.clear();
    }
  };
  place(*participantColumn_, *participantColumnFrame_, shown && mode == PlayerLayoutMode::verticalPanel);
  participantColumnFrame_->setFixedWidth(static_cast<int>(participantColumnShape(n).width));
  place(*participantStrip_, *participantStripFrame_, shown && mode == PlayerLayoutMode::horizontalStrip);
  participantStripFrame_->setFixedHeight(static_cast<int>(participantStripShape(n).height));
  place(*participantGrid_, *participantGrid_, shown && mode == PlayerLayoutMode::grid);
  place(*participantSpotlight_, *participantSpotlight_, shown && mode == PlayerLayoutMode::spotlight);
  // Comes after the panels were applied, since their geometry depends on visibility and on the
  // number of tiles.
  layoutParticipantOverlays();
}

void PlayerContentView::layoutParticipantOverlays() {
  if (participantSpotlight_ && participantSpotlight_->isVisible()) {
    const ui::PlaneRect frame = spotlightOverlayFrame(
        participantSpotlight_->tiles().size(), {static_cast<double>(stage_->width()), static_cast<double>(stage_->height())});
    // toAlignedRect() rounds outwards, so no part of the frame is cut off: x 10.4 with width 99.3
    // becomes 10 to 110.
    participantSpotlight_->setGeometry(QRectF(frame.x, frame.y, frame.width, frame.height).toAlignedRect());
    // A video surface made later is a newer child of the stage and can lie above the panels, so
    // they are raised each time.
    participantSpotlight_->raise();
  }
  if (!participantGrid_ || !participantGrid_->isVisible()) return;
  // At the stage's top trailing corner, inset by 16, as large as its
  // columns and rows ask, never beyond the stage.
  constexpr int kInset = 16;
  const GridShape shape = participantGridShape(participantGrid_->tiles().size());
  const QSize wanted = participantGrid_->sizeHint();
  // The tiles, the gaps between them and the padding on both sides: 3 columns have 2 gaps. The
  // stage sets the limit: at 640 wide, at most 608 is left between the insets.
  const int width = std::min(stage_->width() - 2 * kInset,
                             static_cast<int>(shape.columns * shape.tileWidth) + (shape.columns - 1) * kGridSpacing +
                                 2 * kGridPadding);
  const int height = std::min(stage_->height() - 2 * kInset, wanted.height());
  // With a stage 640 wide and a grid of 400, x is 224 and the right edge lies at 624. A stage
  // smaller than both insets would give a negative size, which becomes 0.
  participantGrid_->setGeometry(stage_->width() - kInset - width, kInset, std::max(width, 0), std::max(height, 0));
  participantGrid_->raise();
}

// True only if the window state has a window, that window is a Qt session window, and its widget
// is the very one asked about. A null at any step gives false, since the cast of a null pointer is
// null too.
bool PlayerContentView::isHostWindow(const QWidget* window) const {
  const auto port = windowState_.window();
  const auto* qtWindow = dynamic_cast<const ui::QtSessionWindow*>(port.get());
  return window != nullptr && qtWindow != nullptr && windowState_.isHostWindow(port.get()) &&
         qtWindow->widget() == window;
}

namespace {

// Text is being typed: a line or text edit, or any widget that takes input
// methods, has the window's focus.
bool takesText(const QWidget* focus) {
  if (focus == nullptr) return false;
  // The type alone decides, so a read-only field with the focus counts as text entry as well.
  if (qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
      qobject_cast<const QPlainTextEdit*>(focus)) {
    return true;
  }
  // The attribute says that the widget can take input methods, the query whether it wants them at
  // present; custom editors pass both tests.
  return focus->testAttribute(Qt::WA_InputMethodEnabled) && focus->inputMethodQuery(Qt::ImEnabled).toBool();
}

}  // namespace

// Gathers the facts about one press, lets judgeKeyPress() decide without touching any widget here,
// and then performs the outcome. The result tells the filter whether to swallow the press, which
// can be false even for a press that was judged in full.
bool PlayerContentView::handleKeyDown(QWidget& receiver, const QKeyEvent& event) {
  ++keyPressesJudged_;
  QWidget* window = receiver.window();
  const Qt::KeyboardModifiers modifiers = event.modifiers();
  const KeyPress press{
      .inHostWindow = isHostWindow(window),
      .textEntryFocused = takesText(window->focusWidget()),
      .isEscape = event.key() == Qt::Key_Escape,
      .control = modifiers.testFlag(Qt::ControlModifier),
      .alt = modifiers.testFlag(Qt::AltModifier),
      .meta = modifiers.testFlag(Qt::MetaModifier),
      .shift = modifiers.testFlag(Qt::ShiftModifier),
      .text = event.text().toStdString(),
  };
  // The injected clock, if there is one, replaces the real one, so rules that depend on time can
  // be driven from outside.
  const auto now = environment_.now ? environment_.now() : platform::ContinuousClock::now();
  const ShortcutOutcome outcome = judgeKeyPress(
      press, current(), {.showSettings = state_.showSettings, .fillsScreen = windowState_.fillsScreen(), .now = now});
  perform(outcome);
  return outcome.consumed;
}

void PlayerContentView::perform(const ShortcutOutcome& outcome) {
  // Started before the action, which may change the layout at once.
  if (outcome.animationSeconds) {
    ui::motionFor(*this).animate(
        {"shortcut", *outcome.animationSeconds, ui::MotionCurve::easeOut, 0, 1}, nullptr);
  }
  switch (outcome.action) {
    case ShortcutAction::none: return;
    case ShortcutAction::closeInspector: setShowSettings(false); return;
    case ShortcutAction::toggleInspector: setShowSettings(!state_.showSettings); return;
    // Both end in the same toggle, so leaving works only if the window fills the screen at that
    // moment; judgeKeyPress() was given fillsScreen to decide on.
    case ShortcutAction::leaveFilledScreen:
    case ShortcutAction::toggleExpanded: windowState_.toggleExpanded(); return;
    case ShortcutAction::toggleStatistics: PlayerContentIntents::call(intents_.toggleDiagnostics); return;
    case ShortcutAction::toggleScopes: PlayerContentIntents::call(intents_.toggleScopes); return;
    case ShortcutAction::toggleAudioMeters: PlayerContentIntents::call(intents_.toggleAudioMeters); return;
    case ShortcutAction::toggleReviewDrawing: PlayerContentIntents::call(intents_.toggleReviewDrawing); return;
    // Live drawing is part of the view state and is flipped here, followed by a layout pass,
    // whereas review drawing above belongs to the model and goes out as an intent.
    case ShortcutAction::toggleLiveDrawing:
      state_.showDrawing = !state_.showDrawing;
      applyViewState();
      return;
    case ShortcutAction::openChat:
      // The inspector is closed first, which also clears the focus in this window, so that the
      // chat's text field can take it afterwards.
      setShowSettings(false);
      PlayerContentIntents::call(intents_.setShowChat, true);
      PlayerContentIntents::call(intents_.markAllChatRead);
      // A counter rather than a flag: each press gives a new value, so the focus can be asked for
      // again while the chat is already open.
      ++state_.commentFocus;
      applyViewState();
      return;
    case ShortcutAction::toggleParticipants:
      state_.showParticipants = !state_.showParticipants;
      applyViewState();
      return;
    case ShortcutAction::nextLayout: PlayerContentIntents::call(intents_.advanceLayoutMode); return;
    case ShortcutAction::toggleCamera: PlayerContentIntents::call(intents_.toggleCamera); return;
    case ShortcutAction::toggleScreenShare: PlayerContentIntents::call(intents_.toggleScreenShare); return;
    case ShortcutAction::toggleMicrophone: PlayerContentIntents::call(intents_.toggleMicrophone); return;
    case ShortcutAction::sendMarker:
      // markerRequest() builds the message from the timecode judged with the press; the callback
      // made by PlayerContentIntents::of() sends a request only when it is marked as a marker.
      PlayerContentIntents::call(intents_.sendChatMessage, markerRequest(outcome.markerTimecode));
      return;
  }
}

}  // namespace qel::app
