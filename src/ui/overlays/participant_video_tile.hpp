// One participant of the call as a 16:9 tile: the camera picture (or a
// placeholder while there is none), the name bar along the bottom, status
// badges top trailing and, on demand, the pin and mute buttons top leading.
// What it shows is ui/core/overlays/participant_tile_model.hpp's; the tile
// keeps only whether the pointer is over it, and reports actions only
// through its two callbacks, each called with the participant's id.
//
// Every text on it is drawn as plain text on one line, cut at the end: the
// names come from other participants.
//
// Threads: the GUI thread only; the callbacks run there.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conference/call/tracked_participant.hpp"
#include "ui/core/overlays/participant_tile_model.hpp"
#include "ui/kit/look.hpp"

class QAbstractButton;

namespace qel::platform {
class RunLoop;
}
namespace qel::platform::room {
class TrackPublication;
}

namespace qel::ui {

class RoomVideoView;

class ParticipantVideoTile : public QWidget, public LookAware {
  Q_OBJECT

 public:
  using Action = std::function<void(const std::string& participantId)>;

  // `onMute` and `onTogglePin` may be empty (absent). `converter`: the loop
  // the picture is converted on (RoomVideoView's shared one when null).
  ParticipantVideoTile(conference::TrackedParticipant participant,
                       std::shared_ptr<platform::room::TrackPublication> track, bool compact, bool isPinned,
                       bool isAdmin, Action onMute, Action onTogglePin, QWidget* parent = nullptr,
                       platform::RunLoop* converter = nullptr);
  ~ParticipantVideoTile() override;

  // The owner's rebuild with new values; the hover state stays.
  void apply(conference::TrackedParticipant participant, std::shared_ptr<platform::room::TrackPublication> track,
             bool compact, bool isPinned, bool isAdmin, Action onMute, Action onTogglePin);

  const ParticipantTileModel& model() const { return model_; }
  bool isHovering() const { return isHovering_; }
  // The 16:9 rectangle the tile draws in, centred in the widget.
  QRect tileRect() const;

  RoomVideoView& videoView() const { return *video_; }
  QWidget& buttonRow() const { return *buttonRow_; }
  double buttonRowOpacity() const { return rowOpacity_; }
  // Null while absent.
  QAbstractButton* pinButton() const;
  QAbstractButton* muteButton() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  void lookChanged() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  class NameBar;
  class Badge;
  class Border;
  class Button;

  void evaluate();
  void setHovering(bool hovering);
  void setRowOpacity(double opacity);
  void layoutChildren();
  void paintPlaceholder(QPainter& painter, const QRectF& area) const;

  conference::TrackedParticipant participant_;
  std::shared_ptr<platform::room::TrackPublication> track_;
  bool compact_ = false;
  bool isPinned_ = false;
  bool isAdmin_ = false;
  Action onMute_;
  Action onTogglePin_;
  bool isHovering_ = false;
  ParticipantTileModel model_;

  RoomVideoView* video_ = nullptr;
  NameBar* nameBar_ = nullptr;
  QWidget* badgeColumn_ = nullptr;
  Border* border_ = nullptr;
  QWidget* buttonRow_ = nullptr;
  std::vector<ParticipantTileBadge> shownBadges_;
  ParticipantTileMetrics shownBadgeMetrics_;
  Button* pin_ = nullptr;
  Button* mute_ = nullptr;
  double rowOpacity_ = 0;
  int rowAnimation_ = 0;  // the hover animation whose steps still count
};

}  // namespace qel::ui
