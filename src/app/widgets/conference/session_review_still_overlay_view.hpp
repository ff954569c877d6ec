// The presented frame's verified still over the stage: black over the whole
// view, the still fitted and centred with smooth scaling, so that no live
// picture shows around a still of another shape. It takes no clicks (they
// reach the views beneath or the editor above) and is one accessible
// element, "Review frame in SDR".
//
// The still is drawn straight from the review's decoded pixels, which the
// handle keeps alive; nothing is copied.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

#include "app/conference/session_review_view_state.hpp"

class QPainter;

namespace qel::app {

class SessionReviewStillOverlayView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kAccessibleName = "Review frame in SDR";

  explicit SessionReviewStillOverlayView(SessionReviewStillHandle verifiedImage, QWidget* parent = nullptr);

  void setVerifiedImage(SessionReviewStillHandle verifiedImage);
  const SessionReviewStillHandle& verifiedImage() const { return verifiedImage_; }

  // The overlay as it paints into `painter` over a view of `size`.
  static void paint(QPainter& painter, QSizeF size, const SessionReviewStillHandle& verifiedImage);
  // Width over height of the still's verified pixel size, a side below 1
  // counting as 1.
  static double aspectRatio(const SessionReviewStillHandle& verifiedImage);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SessionReviewStillHandle verifiedImage_;
};

}  // namespace qel::app
