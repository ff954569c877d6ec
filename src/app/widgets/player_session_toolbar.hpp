// The session toolbar in the shell's tools slot: the call's microphone and
// camera, "Meters", "Scopes", Share, Draw, "Guides" and the frame-notes
// group, each shown, titled and selected as SessionToolbarModel says.
// Help texts are tooltips; an "On"/"Off" value reaches assistive tools.
//
// The Guides button publishes its bounds, in the coordinates of the
// window's content, under the window's GuidesAnchorKey whenever it moves,
// shows or hides, so the guides menu can open beside it.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/player_content_view.hpp"
#include "app/window/guides_anchor_key.hpp"
#include "ui/session/native_control_button.hpp"

class QHBoxLayout;

namespace qel::ui {
class QELNativeIconButton;
}

namespace qel::app {

// A toolbar text button with its accessible value.
class ToolbarControlButton : public ui::NativeControlButton {
  Q_OBJECT

 public:
  using NativeControlButton::NativeControlButton;
  void setAccessibilityValue(std::optional<std::string> value) { value_ = std::move(value); }
  ui::KitAccessibility accessibility() const override;

 private:
  std::optional<std::string> value_;
};

class PlayerSessionToolbar : public QWidget {
  Q_OBJECT

 public:
  // `intents`, `content` and `anchorSpace` must outlive the toolbar; the
  // anchors are shared, as the toolbar may go after their window.
  PlayerSessionToolbar(const PlayerContentIntents& intents, PlayerContentState& content,
                       std::shared_ptr<GuidesAnchorKey> anchors, QWidget& anchorSpace, QWidget* parent = nullptr);
  ~PlayerSessionToolbar() override;

  void apply(const PlayerUiState& state);
  // Publishes the Guides button's bounds as they are now.
  void publishGuidesAnchor();

  QWidget& callControls() const { return *callControls_; }
  ui::QELNativeIconButton& microphoneButton() const { return *microphone_; }
  ui::QELNativeIconButton& cameraButton() const { return *camera_; }
  ToolbarControlButton& metersButton() const { return *meters_; }
  ToolbarControlButton& scopesButton() const { return *scopes_; }
  ToolbarControlButton& shareButton() const { return *share_; }
  ToolbarControlButton& drawButton() const { return *draw_; }
  ToolbarControlButton& guidesButton() const { return *guides_; }
  ToolbarControlButton& returnButton() const { return *return_; }
  ToolbarControlButton& frameNotesButton() const { return *frameNotes_; }

 Q_SIGNALS:
  // The window's own state changed here (drawing, the guides menu).
  void viewStateChanged();
  void guidesAnchorChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ToolbarControlButton* addButton(QHBoxLayout& row, const char* name, std::function<void()> action);

  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  std::shared_ptr<GuidesAnchorKey> anchors_;
  QWidget& anchorSpace_;
  GuidesAnchorKey::Publisher publisher_;
  GuidesAnchorKey::Value anchorsBoundsCache_;
  PlayerUiState state_;
  QWidget* callControls_;
  ui::QELNativeIconButton* microphone_;
  ui::QELNativeIconButton* camera_;
  ToolbarControlButton* meters_;
  ToolbarControlButton* scopes_;
  ToolbarControlButton* share_;
  ToolbarControlButton* draw_;
  ToolbarControlButton* guides_;
  QWidget* frameNotesGroup_;
  ToolbarControlButton* return_;
  ToolbarControlButton* frameNotes_;
};

}  // namespace qel::app
