#include "app/widgets/player_content_view.hpp"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/player_connection_status_text.hpp"
#include "app/widgets/player_guides_menu.hpp"
#include "app/widgets/player_inspector_sections.hpp"
#include "app/widgets/player_session_toolbar.hpp"
#include "app/widgets/player_stage.hpp"
#include "app/widgets/scopes/player_scope_panel.hpp"
#include "app/widgets/scopes/player_scope_tile.hpp"
#include "app/widgets/scopes/player_scopes_window.hpp"
#include "app/window/inspector_sections.hpp"
#include "app/window/player_content_rules.hpp"
#include "app/window/player_intents.hpp"
#include "media/gpu_video_renderer.hpp"
#include "ui/core/session/qel_native_window_state.hpp"
#include "ui/core/session/session_layout_values.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/qel_native_groups.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/session/qel_native_session_commands.hpp"
#include "ui/session/qel_native_session_layout.hpp"
#include "ui/overlays/stats_overlay_view.hpp"
#include "ui/video/on_screen_video_view_port.hpp"

namespace qel::app {

namespace {

constexpr int kDockedScopesPaddingX = 20;
constexpr int kDockedScopesPaddingY = 24;

}  // namespace

// The window's key-down monitor: an application event filter that offers
// each key press to the key handler. The handler here hands every event on
// (its letters arrive with the toolbar).
class PlayerContentView::KeyMonitor final : public QObject {
 public:
  explicit KeyMonitor(PlayerContentView& view) : view_(view) { qApp->installEventFilter(this); }
  ~KeyMonitor() override { qApp->removeEventFilter(this); }

  int keyDowns() const { return keyDowns_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    if (static_cast<QWidget*>(watched)->window() != view_.window()) return false;
    ++keyDowns_;
    return false;
  }

 private:
  PlayerContentView& view_;
  int keyDowns_ = 0;
};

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
      // The view model offers no card list refresh yet: the DeckLink output
      // pane brings it.
      .refreshDeckLinkDevices = nullptr,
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
      .scopes = scopeStoreIntents(intents),
  };
}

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

  // The video slot: the stage, with the docked scopes beside it.
  auto* video = new QWidget;
  auto* videoRow = new QHBoxLayout(video);
  videoRow->setContentsMargins(0, 0, 0, 0);
  videoRow->setSpacing(0);
  stage_ = new PlayerStage;
  if (intents_.setSpeakerRoute) stage_->setSpeakerRouteHandler(intents_.setSpeakerRoute);
  stage_->setScopeIntents(intents_.scopes, [this] { popOutScopes(); });
  videoRow->addWidget(stage_, 1);
  dockedScopes_ = new PlayerScopePanel(bridge_, intents_.scopes, PlayerScopeArrangement::stacked, false, false,
                                       std::nullopt, [this] { popOutScopes(); },
                                       [scopes = intents_.scopes](int slot, std::optional<QPointF>) {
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
  dockedPadding->addWidget(dockedScopes_);
  dockedFrame->hide();
  videoRow->addWidget(dockedFrame);

  // The rail: its toolbar group (filled with the toolbar), then the end
  // controls.
  auto* rail = new QWidget;
  auto* railRow = new QHBoxLayout(rail);
  railRow->setContentsMargins(0, 0, 0, 0);
  railRow->addWidget(new ui::QELNativeToolbarGroup);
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
  sections_ = new PlayerInspectorSections(
      intents_, state_, bridge_,
      {[this] { return state_.inspectorPane; }, [this](std::string pane) { state_.inspectorPane = std::move(pane); }},
      [this] { popOutScopes(); }, environment_.panes);
  frameNotesPanel_ = new QWidget;
  frameNotesPanel_->setObjectName("player.frame-notes-panel");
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
  fullScreen_ = windowState_.isNativeFullScreenPublished().subscribe([this](const bool&) {
    if (layout_) applyLayout(current());
  });
  connect(&bridge_, &UiStateBridge::changed, this, [this] { apply(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState phase) {
    if (phase == Qt::ApplicationActive) intents_.cancelRefreshSleep();
  });
  willClose_ = windowState_.subscribeWillClose([this] { handleSessionWindowClose(); });
  apply();
}

PlayerContentView::~PlayerContentView() {
  releaseVideo();
  removeKeyMonitor();
}

const PlayerUiState& PlayerContentView::current() const {
  static const PlayerUiState initial;
  return bridge_.latest() ? *bridge_.latest() : initial;
}

void PlayerContentView::apply() {
  const PlayerUiState& state = current();
  applyHandlers(state);
  applyVideoSurface(state);
  applyLayout(state);
  previous_ = state;
}

void PlayerContentView::applyHandlers(const PlayerUiState& state) {
  if (state.connectionState != previous_.connectionState) handleConnectionStateChange(state);
  if (state.waitingForStreamerRoom.has_value() && !previous_.waitingForStreamerRoom.has_value() &&
      state_.inspectorPane == kConnectionInspectorPane) {
    setShowSettings(false);
  }
  if (state.isPresentingReviewStill != previous_.isPresentingReviewStill) {
    intents_.setScopeFeedShowingStill(state.isPresentingReviewStill);
  }
  if (!drawingAllowed(state) && drawingAllowed(previous_)) state_.showDrawing = false;
  if (state.showFrameNotes && !previous_.showFrameNotes) applyPresentationEffects(showFrameNotesChanged(true));
  if (restorePending_ && bridge_.latest()) {
    restorePending_ = false;
    if (state.scopes.shouldRestorePopOut) popOutScopes();
  }
}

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
  values.presented = {[this] { return inspectorPresented(current(), state_); },
                      [this](bool shown) { applyPresentationEffects(writeInspectorPresented(shown)); }};
  values.selection = {[this] { return state_.inspectorPane; },
                      [this](std::string pane) { state_.inspectorPane = std::move(pane); }};
  layout_->apply(values);

  stage_->apply(state, state_);
  dockedScopes_->parentWidget()->setVisible(showsDockedScopes(state));
  toolbar_->apply(state);
  sections_->apply(state);
  sections_->setVisible(!state.showFrameNotes);
  frameNotesPanel_->setVisible(state.showFrameNotes);
  applyGuidesMenu();

  const bool fullScreen = windowState_.isNativeFullScreen();
  fullScreenButton_->apply(fullScreen ? "Exit full screen" : "Enter full screen",
                           fullScreen ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right",
                           false);
  const ConnectionButton button = app::connectionButton(state);
  connectionButton_->apply(QString::fromStdString(button.title), {.selected = false});
  connectionButton_->setToolTip(QString::fromStdString(button.help));
}

void PlayerContentView::applyVideoSurface(const PlayerUiState& state) {
  if (!state.renderer || state.renderer.get() != videoSource_) releaseVideo();
  if (!state.renderer) return;
  if (videoValue_ && videoValue_->hdrEnabled == state.isHDRActive) return;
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
    videoSurface_->installEventFilter(this);
    stage_->setVideoSurface(videoSurface_);
    if (environment_.frameClock) coordinator_->attachFrameClock(environment_.frameClock, *videoSurface_);
    videoSource_ = state.renderer.get();
  }
  videoValue_ = std::move(value);
}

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
  attachedLayer_ = nullptr;
}

void PlayerContentView::handleLayerReady(platform::PresentationLayer& layer) {
  if (&layer == attachedLayer_ || !videoSurface_ || !videoSurface_->port()) return;
  attachedLayer_ = &layer;
  // The layer lives inside the port: the view model holds it through the
  // port.
  const auto& port = videoSurface_->port();
  intents_.attachGpuLayer(std::shared_ptr<platform::PresentationLayer>(port, &port->layer()));
}

void PlayerContentView::handleConnectionStateChange(const PlayerUiState& state) {
  const ConnectionChangeEffects effects = connectionChangeEffects(state, state_.scopeWindowOwner);
  if (effects.openConnectionInspector) {
    state_.inspectorPane = kConnectionInspectorPane;
    setShowSettings(true);
  }
  if (effects.endPopOut) {
    intents_.endPopOut(false);
    intents_.closeWindow(kScopesWindowIdentifier);
  }
}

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

void PlayerContentView::popOutScopes() {
  if (!canPopOutScopes(current())) return;
  intents_.beginPopOut(state_.scopeWindowOwner);
  intents_.openWindow(kScopesWindowIdentifier);
}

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

void PlayerContentView::applyViewState() {
  const PlayerUiState& state = current();
  applyLayout(state);
}

void PlayerContentView::applyGuidesMenu() {
  if (state_.showGuides) toolbar_->publishGuidesAnchor();
  guidesMenu_->apply(guidesAnchors_->value());
  toolbar_->apply(current());
}

void PlayerContentView::setShowSettings(bool shown) {
  if (state_.showSettings == shown) return;
  state_.showSettings = shown;
  if (shown) applyPresentationEffects(showSettingsChanged(true));
  // A text field of the closed inspector gives up the focus.
  if (!shown) {
    if (QWidget* focused = QApplication::focusWidget(); focused && focused->window() == window()) focused->clearFocus();
  }
  // The layout may be asking from inside its own update: it hears of the
  // change on the next turn.
  QMetaObject::invokeMethod(this, [this] { applyLayout(current()); }, Qt::QueuedConnection);
}

void PlayerContentView::installKeyMonitor() {
  removeKeyMonitor();
  keyMonitor_ = std::make_unique<KeyMonitor>(*this);
  ++keyMonitorsInstalled_;
}

QObject* PlayerContentView::keyMonitor() const { return keyMonitor_.get(); }

void PlayerContentView::removeKeyMonitor() { keyMonitor_.reset(); }

void PlayerContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (qApp->applicationState() == Qt::ApplicationActive) intents_.cancelRefreshSleep();
  if (!appeared_) intents_.setScopeFeedShowingStill(current().isPresentingReviewStill);
  appeared_ = true;
  installKeyMonitor();
  restorePending_ = true;
  applyHandlers(current());
}

void PlayerContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (guidesMenu_) applyGuidesMenu();
}

void PlayerContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  removeKeyMonitor();
}

bool PlayerContentView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == videoSurface_ && event->type() == QEvent::MouseButtonDblClick) {
    windowState_.toggleExpanded();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qel::app
