// The stage: the picture area's layers, bottom to top: black, the video
// surface, the still placeholder ("Loading frame", never taking clicks),
// the waiting message or the picture notice (the waiting badge, or the
// undecodable stream's message in the error colour, at most 420 wide), the
// statistics overlay (let through clicks while transparent) and the meters
// overlay. Every layer covers the stage; the notices centre themselves.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <optional>
#include <string>

#include "app/window/player_ui_state.hpp"

class QLabel;

namespace qel::ui {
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

  void apply(const PlayerUiState& state, bool showSettings);

  QWidget& stillPlaceholder() const { return *stillPlaceholder_; }
  QLabel& waitingMessage() const { return *waitingMessage_; }
  QWidget& waitingBadge() const { return *waitingBadge_; }
  QLabel& undecodableNotice() const { return *undecodableNotice_; }
  QWidget& statsOverlay() const { return *statsOverlay_; }
  QWidget& metersOverlay() const { return *metersOverlay_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutLayers();

  QWidget* videoSurface_ = nullptr;
  QWidget* stillPlaceholder_;
  QLabel* loadingText_;
  ui::StatusDot* loadingDot_;
  QLabel* waitingMessage_;
  QWidget* waitingBadge_;
  QLabel* undecodableNotice_;
  QWidget* statsOverlay_;
  QWidget* metersOverlay_;
};

}  // namespace qel::app
