// The participant tiles in the panel body of one layout mode: the vertical
// panel (header, divider, one column of full tiles, or two columns of
// compact tiles beyond six people), the horizontal strip ("Participants n",
// a row of compact tiles at the stage's tile width) or the grid (a 26-high
// header, divider, fixed columns of the stage's tile width). The panel
// fills the frame the stage gives it; the tiles are reused from one
// snapshot to the next by participant. The spotlight has no header: at
// most nine compact tiles 120 wide in one to three columns, in a box
// outlined like the grid's.
//
// Each tile's mute and pin buttons go out as intents: the mute request for
// the identity the tile reports, the pin toggled on the view model's loop.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <map>
#include <string>
#include <vector>

#include "app/widgets/player_content_view.hpp"

class QAbstractButton;
class QGridLayout;
class QLabel;
class QScrollArea;

namespace qel::ui {
class ParticipantVideoTile;
}

namespace qel::app {

enum class ParticipantPanelKind { vertical, strip, grid, spotlight };

class PlayerParticipantPanel final : public QWidget {
  Q_OBJECT

 public:
  // `intents` and `content` must outlive the panel.
  PlayerParticipantPanel(ParticipantPanelKind kind, const PlayerContentIntents& intents, PlayerContentState& content,
                         QWidget* parent = nullptr);

  void apply(const PlayerUiState& state);
  // Lets every tile go (and with it its picture) while the panel is not
  // shown.
  void clear();

  ParticipantPanelKind kind() const { return kind_; }
  // The tiles in the order shown.
  const std::vector<ui::ParticipantVideoTile*>& tiles() const { return shown_; }
  int columns() const { return columns_; }
  // Not the spotlight's: it has no header.
  QLabel& title() const { return *title_; }
  QLabel* count() const { return count_; }
  QAbstractButton& closeButton() const { return *close_; }

 Q_SIGNALS:
  // The window's own state changed (the panel was closed).
  void viewStateChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* makeHeader();
  void arrange(const std::vector<ui::ParticipantVideoTile*>& tiles, int columns, int tileWidth);

  ParticipantPanelKind kind_;
  const PlayerContentIntents& intents_;
  PlayerContentState& content_;
  QLabel* title_ = nullptr;
  QLabel* count_ = nullptr;
  QAbstractButton* close_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* body_ = nullptr;
  QGridLayout* grid_ = nullptr;
  std::map<std::string, ui::ParticipantVideoTile*> tilesById_;
  std::vector<ui::ParticipantVideoTile*> shown_;
  int columns_ = 1;
};

}  // namespace qel::app
