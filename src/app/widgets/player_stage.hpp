// The stage: the picture area's layers, bottom to top: black, the video
// surface, the still placeholder ("Loading frame", never taking clicks),
// the waiting message or the picture notice (the waiting badge, or the
// undecodable stream's message in the error colour, at most 420 wide), the
// the frame guides, statistics overlay (let through clicks while
// transparent), the meters overlay and the viewer watermark; over them the
// floating scopes, within the picture's rectangle inset by 8 (none when the
// picture is 16 or less either way). Every layer covers the stage; the
// notices centre themselves.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>
#include <string>

#include <map>
#include <vector>

#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"

class QLabel;

namespace qel::ui {
class ReviewGuidesOverlay;
class StatusDot;
}

namespace qel::app {

class PlayerStage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kNoticeInset = 24;
  static constexpr int kNoticeMaxWidth = 420;

  explicit PlayerStage(QWidget* parent = nullptr);

  // The video surface goes in as the second layer; none removes it (the
  // caller deletes it).
  void setVideoSurface(QWidget* surface);
  QWidget* videoSurface() const { return videoSurface_; }

  void apply(const PlayerUiState& state, const PlayerContentState& content);

  QWidget& stillPlaceholder() const { return *stillPlaceholder_; }
  QLabel& waitingMessage() const { return *waitingMessage_; }
  QWidget& waitingBadge() const { return *waitingBadge_; }
  QLabel& undecodableNotice() const { return *undecodableNotice_; }
  QWidget& statsOverlay() const { return *statsOverlay_; }
  QWidget& metersOverlay() const { return *metersOverlay_; }
  ui::ReviewGuidesOverlay& guidesOverlay() const { return *guidesOverlay_; }
  // The floating scopes shown, by slot.
  const std::map<int, QWidget*>& floatingScopes() const { return floatingScopes_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutLayers();
  void applyFloatingScopes();

  QWidget* videoSurface_ = nullptr;
  QWidget* stillPlaceholder_;
  QLabel* loadingText_;
  ui::StatusDot* loadingDot_;
  QLabel* waitingMessage_;
  QWidget* waitingBadge_;
  QLabel* undecodableNotice_;
  QWidget* statsOverlay_;
  QWidget* metersOverlay_;
  ui::ReviewGuidesOverlay* guidesOverlay_;
  QWidget* watermark_;
  std::map<int, QWidget*> floatingScopes_;
  std::vector<int> floatingSlots_;
  double aspectRatio_ = 16.0 / 9.0;
};

}  // namespace qel::app
