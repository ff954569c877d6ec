// The statistics overlay over the picture. This form is its frame only: it
// lets the stage know the size it takes (the meters keep clear of it); the
// report's rows come with its full form, which keeps this constructor.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::ui {

class StatsOverlayView : public QWidget {
  Q_OBJECT

 public:
  explicit StatsOverlayView(QWidget* parent = nullptr);

 Q_SIGNALS:
  // Every new size, as the stage's layers are laid out.
  void sizeReported(QSize size);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace qel::ui
