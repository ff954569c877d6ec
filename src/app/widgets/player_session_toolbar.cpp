/*
 * Builds the session's row of tool buttons and keeps it in step with player snapshots. Most clicks
 * call an intent and change nothing here, so their effect shows when a later snapshot reaches
 * apply(). Draw and guides instead flip a flag in the shared content state, reapply the stored
 * snapshot at once and signal the change. Separately, an event filter on the guides button turns
 * its geometry and visibility changes into bounds published under this toolbar's own publisher,
 * which the destructor removes.
 */
#include "app/widgets/player_session_toolbar.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QHBoxLayout>

#include "app/window/session_toolbar_rules.hpp"
#include "ui/session/qel_native_groups.hpp"
#include "ui/session/qel_native_icon_button.hpp"
#include "ui/kit/qt_text.hpp"

namespace qel::app {

namespace {

// No model means a hidden button that keeps its former title, help and value; the optional is read
// only when it is filled.
void present(ToolbarControlButton& button, const std::optional<ToolbarTextButton>& model) {
  button.setVisible(model.has_value());
  if (!model) return;
  button.apply(ui::qtText(model->title), {.selected = model->selected});
  button.setToolTip(ui::qtText(model->help));
  button.setAccessibilityValue(model->accessibilityValue);
}

// Unlike the text buttons, an icon button is never hidden here: without a model it keeps its last
// look. Visibility belongs to callControls_, which apply() shows or hides for microphone and
// camera together, by the microphone's model alone.
void present(ui::QELNativeIconButton& button, const std::optional<ToolbarIconButton>& model) {
  if (model) button.apply(ui::qtText(model->title), ui::qtText(model->symbol), model->off);
}

}  // namespace

ui::KitAccessibility ToolbarControlButton::accessibility() const {
  ui::KitAccessibility a = NativeControlButton::accessibility();
  // The base class's value stands unless one was set, so a button without an on or off state
  // reports nothing extra.
  if (value_) a.value = QString::fromStdString(*value_);
  return a;
}

// The publisher is taken from the member anchors_, not from the parameter, which has been moved
// from by then. This relies on anchors_ being declared before publisher_, as members are
// initialised in declaration order.
PlayerSessionToolbar::PlayerSessionToolbar(const PlayerContentIntents& intents, PlayerContentState& content,
                                           std::shared_ptr<GuidesAnchorKey> anchors, QWidget& anchorSpace,
                                           QWidget* parent)
    : QWidget(parent),
      intents_(intents),
      content_(content),
      anchors_(std::move(anchors)),
      anchorSpace_(anchorSpace),
      publisher_(anchors_->add()) {
  setObjectName("player.session-toolbar");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(ui::kNativeToolbarGroupSpacing);

  callControls_ = new QWidget;
  auto* calls = new QHBoxLayout(callControls_);
  // The negative trailing margin pulls the next button closer.
  calls->setContentsMargins(0, 0, -kCallControlsTrailingPull, 0);
  calls->setSpacing(kCallControlsSpacing);
  microphone_ = new ui::QELNativeIconButton("Unmute microphone (M)", "mic.slash", true,
                                            [this] { PlayerContentIntents::call(intents_.toggleMicrophone); });
  camera_ = new ui::QELNativeIconButton("Turn camera on", "video.slash", true,
                                        [this] { PlayerContentIntents::call(intents_.toggleCamera); });
  calls->addWidget(microphone_, 0, Qt::AlignVCenter);
  calls->addWidget(camera_, 0, Qt::AlignVCenter);
  row->addWidget(callControls_, 0, Qt::AlignVCenter);

  meters_ = addButton(*row, "meters", [this] { PlayerContentIntents::call(intents_.toggleAudioMeters); });
  scopes_ = addButton(*row, "scopes", [this] { PlayerContentIntents::call(intents_.toggleScopes); });
  share_ = addButton(*row, "share", [this] { PlayerContentIntents::call(intents_.toggleScreenShare); });
  draw_ = addButton(*row, "draw", [this] {
    // The flag must flip before apply(), which derives the button's selected look from content_;
    // listeners are told last, when this toolbar already agrees with the new value.
    content_.showDrawing = !content_.showDrawing;
    apply(state_);
    Q_EMIT viewStateChanged();
  });
  guides_ = addButton(*row, "guides", [this] {
    content_.showGuides = !content_.showGuides;
    apply(state_);
    Q_EMIT viewStateChanged();
  });
  guides_->installEventFilter(this);

  frameNotesGroup_ = new QWidget;
  auto* notes = new QHBoxLayout(frameNotesGroup_);
  notes->setContentsMargins(0, 0, 0, 0);
  notes->setSpacing(ui::kNativeToolbarGroupSpacing);
  return_ = addButton(*notes, "return-to-session", [this] { PlayerContentIntents::call(intents_.clearSelectedNote); });
  frameNotes_ = addButton(*notes, "frame-notes", [this] { PlayerContentIntents::call(intents_.toggleFrameNotes); });
  row->addWidget(frameNotesGroup_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // Runs after every button exists, since apply() dereferences them all without a check.
  apply(state_);
}

// Takes this toolbar's entry out of the shared key, which would otherwise keep the bounds of a
// button that is gone. The shared pointer keeps the key alive for this call.
PlayerSessionToolbar::~PlayerSessionToolbar() { anchors_->remove(publisher_); }

ToolbarControlButton* PlayerSessionToolbar::addButton(QHBoxLayout& row, const char* name,
                                                      std::function<void()> action) {
  auto* button = new ToolbarControlButton(QString());
  button->setObjectName(QString("player.toolbar.") + name);
  connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
  row.addWidget(button, 0, Qt::AlignVCenter);
  return button;
}

void PlayerSessionToolbar::apply(const PlayerUiState& state) {
  state_ = state;
  const SessionToolbarModel model = sessionToolbar(state, content_);
  // The group is hidden as a whole, so its spacing and negative margin leave the row too. The
  // frame-notes group below is handled likewise, by the frame-notes model, and takes the return
  // button with it.
  callControls_->setVisible(model.microphone.has_value());
  present(*microphone_, model.microphone);
  present(*camera_, model.camera);
  present(*meters_, model.meters);
  present(*scopes_, model.scopes);
  present(*share_, model.share);
  present(*draw_, model.draw);
  present(*guides_, model.guides);
  frameNotesGroup_->setVisible(model.frameNotes.has_value());
  present(*return_, model.returnToSession);
  present(*frameNotes_, model.frameNotes);
}

void PlayerSessionToolbar::publishGuidesAnchor() {
  GuidesAnchorKey::Value bounds;
  // mapTo() needs anchorSpace_ to be an ancestor of the button. A hidden button leaves the bounds
  // at their default value, which replaces the last rectangle published.
  if (guides_->isVisibleTo(&anchorSpace_) && guides_->isVisible()) {
    const QPoint origin = guides_->mapTo(&anchorSpace_, QPoint(0, 0));
    bounds = ui::PlaneRect{static_cast<double>(origin.x()), static_cast<double>(origin.y()),
                           static_cast<double>(guides_->width()), static_cast<double>(guides_->height())};
  }
  // Several events can arrive for one change, such as a move and a resize; only a differing result
  // is published and signalled. While the button has not yet been shown, the default equals the
  // cache and nothing goes out.
  if (bounds == anchorsBoundsCache_) return;
  anchorsBoundsCache_ = bounds;
  anchors_->publish(publisher_, bounds);
  Q_EMIT guidesAnchorChanged();
}

bool PlayerSessionToolbar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == guides_) {
    // Qt sends Move for a change of position within the parent. When the whole toolbar shifts
    // inside the window, the button gets no such event, and publishGuidesAnchor() has to be called
    // directly.
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide: publishGuidesAnchor(); break;
      default: break;
    }
  }
  // The event is observed, not consumed, so the button still handles it.
  return QWidget::eventFilter(watched, event);
}

}  // namespace qel::app
