/*
 * Turns a player snapshot into the look of the rail's buttons, and their clicks into intents or
 * view-state changes. apply() keeps a copy of the snapshot, derives one model from it and from the
 * shared content state, and passes each part to a button. The comments handler reads that copy, so
 * a click is judged by the last snapshot applied. The settings button works through its binding
 * instead.
 */
#include "app/widgets/player_rail_group.hpp"

#include "app/widgets/player_session_toolbar.hpp"
#include "app/window/participant_panels.hpp"
#include "ui/session/native_control_button.hpp"

namespace qel::app {

namespace {

void presentRailButton(ToolbarControlButton& button, const std::optional<ToolbarTextButton>& model) {
  button.setVisible(model.has_value());
  // Without a model the button is hidden and keeps its former title, so nothing may read the empty
  // optional past this point.
  if (!model) return;
  button.apply(QString::fromStdString(model->title), {.selected = model->selected});
  button.setToolTip(QString::fromStdString(model->help));
  button.setAccessibilityValue(model->accessibilityValue);
}

}  // namespace

PlayerRailGroup::PlayerRailGroup(const PlayerContentIntents& intents, PlayerContentState& content,
                                 ui::Binding<bool> settings, QWidget* parent)
    : QELNativeToolbarGroup(parent), intents_(intents), content_(content) {
  setObjectName("player.rail-group");
  comments_ = new ToolbarControlButton("Comments");
  people_ = new ToolbarControlButton(QString::fromStdString(peopleButtonTitle(0)));
  signal_ = new ToolbarControlButton("Signal");
  settings_ = new ui::QELNativeSettingsButton(std::move(settings));
  for (QWidget* item : {static_cast<QWidget*>(comments_), static_cast<QWidget*>(people_),
                        static_cast<QWidget*>(signal_), static_cast<QWidget*>(settings_)}) {
    add(item);
  }
  connect(comments_, &QAbstractButton::clicked, this, [this] {
    const CommentsPress press = commentsPress(state_);
    PlayerContentIntents::call(intents_.setShowChat, press.showChat);
    if (press.markAllRead) PlayerContentIntents::call(intents_.markAllChatRead);
  });
  // The press flips the shared flag and signals it, but restyles nothing here: the selected look
  // follows at the next apply(), which reads content_ again.
  connect(people_, &QAbstractButton::clicked, this, [this] {
    content_.showParticipants = !content_.showParticipants;
    Q_EMIT viewStateChanged();
  });
  connect(signal_, &QAbstractButton::clicked, this, [this] { PlayerContentIntents::call(intents_.toggleDiagnostics); });
  // Applying the default snapshot settles titles and visibility before a real one arrives.
  apply(state_);
}

void PlayerRailGroup::apply(const PlayerUiState& state) {
  state_ = state;
  const RailGroupModel model = railGroup(state, content_);
  presentRailButton(*comments_, model.comments);
  presentRailButton(*people_, model.people);
  presentRailButton(*signal_, model.signal);
  settings_->refresh();
}

}  // namespace qel::app
