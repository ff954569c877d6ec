// The stage: the picture area's layers, bottom to top: black, the video
// surface, the review's overlays (in editorial rooms while the review
// presents a verified still: the still over black, its drawings above
// it), the still placeholder ("Loading frame", never taking clicks),
// the waiting message or the picture notice (the waiting badge, or the
// undecodable stream's message in the error colour, at most 420 wide), the
// frame guides, the statistics overlay (it only reads: clicks go through
// it), the meters overlay and the viewer watermark; over them the floating
// scopes, within the picture's rectangle inset by 8 (none when the picture
// is 16 or less either way). Every layer covers the stage; the notices
// centre themselves.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QSizeF>
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <map>
#include <vector>

#include "app/scopes/scope_store_intents.hpp"
#include "app/window/player_content_state.hpp"
#include "app/window/player_ui_state.hpp"

class QLabel;

namespace qel::ui {
class ReviewGuidesOverlay;
class StatsOverlayView;
class StatusDot;
class ViewerWatermarkOverlay;
}  // namespace qel::ui

namespace qel::app {

class SessionReviewDrawingOverlayView;
class SessionReviewStillOverlayView;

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
  // The floating scopes' edits and their pop-out action; without them the
  // scopes show but edit nothing.
  void setScopeIntents(std::shared_ptr<const ScopeStoreIntents> intents, std::function<void()> popOut) {
    scopeIntents_ = std::move(intents);
    scopePopOut_ = std::move(popOut);
  }

  void apply(const PlayerUiState& state, const PlayerContentState& content);
  // The clock the live timecode is read against; the system's without one.
  void setClock(std::function<platform::ContinuousClock::time_point()> now) { now_ = std::move(now); }
  // Where the meters' speaker controls send a chosen route; without one
  // they show no speaker controls.
  void setSpeakerRouteHandler(std::function<void(const audio::AudioChannelRoute&)> handler) {
    speakerRouteHandler_ = std::move(handler);
  }

  QWidget& stillPlaceholder() const { return *stillPlaceholder_; }
  // None while the review presents no verified still.
  SessionReviewStillOverlayView* reviewStill() const { return reviewStill_; }
  SessionReviewDrawingOverlayView* reviewDrawing() const { return reviewDrawing_; }
  QLabel& waitingMessage() const { return *waitingMessage_; }
  QWidget& waitingBadge() const { return *waitingBadge_; }
  QLabel& undecodableNotice() const { return *undecodableNotice_; }
  ui::StatsOverlayView& statsOverlay() const { return *statsOverlay_; }
  QWidget& metersOverlay() const { return *metersOverlay_; }
  ui::ReviewGuidesOverlay& guidesOverlay() const { return *guidesOverlay_; }
  ui::ViewerWatermarkOverlay& watermark() const { return *watermark_; }
  // The floating scopes shown, by slot.
  const std::map<int, QWidget*>& floatingScopes() const { return floatingScopes_; }

 Q_SIGNALS:
  // The statistics column's extent, whenever it changes (the meters keep
  // clear of it).
  void statsPanelSizeChanged(QSizeF size);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The overlay takes its report when made: a new report makes a new one.
  void makeStatsOverlay(std::shared_ptr<const core::DiagnosticReport> report);
  void makeWatermark(const core::ViewerWatermarkPolicy& policy);
  void layoutLayers();
  void applyFloatingScopes();
  void applyReviewOverlays(const PlayerUiState& state);

  QWidget* videoSurface_ = nullptr;
  SessionReviewStillOverlayView* reviewStill_ = nullptr;
  SessionReviewDrawingOverlayView* reviewDrawing_ = nullptr;
  QWidget* stillPlaceholder_;
  QLabel* loadingText_;
  ui::StatusDot* loadingDot_;
  QLabel* waitingMessage_;
  QWidget* waitingBadge_;
  QLabel* undecodableNotice_;
  ui::StatsOverlayView* statsOverlay_ = nullptr;
  QSizeF statsPanelSize_;
  QWidget* metersOverlay_;
  ui::ReviewGuidesOverlay* guidesOverlay_;
  ui::ViewerWatermarkOverlay* watermark_ = nullptr;
  core::ViewerWatermarkPolicy watermarkPolicy_ = core::ViewerWatermarkPolicy::disabled();
  std::map<int, QWidget*> floatingScopes_;
  std::vector<int> floatingSlots_;
  std::shared_ptr<const ScopeStoreIntents> scopeIntents_;
  std::function<void()> scopePopOut_;
  PlayerScopeStore::Snapshot scopeStore_;
  PlayerScopeFeed::Snapshot scopeFeed_;
  double aspectRatio_ = 16.0 / 9.0;
  std::function<void(const audio::AudioChannelRoute&)> speakerRouteHandler_;
  std::function<platform::ContinuousClock::time_point()> now_;
};

}  // namespace qel::app
