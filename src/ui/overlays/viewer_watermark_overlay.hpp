// The viewer's watermark over the picture. This form is its place only and
// draws nothing; the watermark's text and motion, by the room's policy, come
// with its full form, which keeps this constructor.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>

namespace qel::ui {

class ViewerWatermarkOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit ViewerWatermarkOverlay(QWidget* parent = nullptr);
};

}  // namespace qel::ui
