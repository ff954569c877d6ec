// The audio meters over the picture. This form is its place only: it
// stands on the leading or trailing side and keeps clear of the statistics
// overlay's size; the channel columns and loudness bars come with its full
// form, which keeps these inputs.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::ui {

class QELNativeAudioMetersOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit QELNativeAudioMetersOverlay(QWidget* parent = nullptr);

  void apply(bool leading, QSize statsSize);
  bool leading() const { return leading_; }
  QSize statsSize() const { return statsSize_; }

 private:
  bool leading_ = false;
  QSize statsSize_;
};

}  // namespace qel::ui
