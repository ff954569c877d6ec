// The review's small mark: a square or a circle in one colour, beside a
// status line, an error or a note.
#pragma once

#include <QtGui/QColor>
#include <QtGui/QPaintEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QWidget>

#include <utility>

namespace qel::app {

class ReviewMark final : public QWidget {
 public:
  ReviewMark(int side, bool round, QColor colour) : round_(round), colour_(std::move(colour)) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setColour(const QColor& colour) {
    colour_ = colour;
    update();
  }
  const QColor& colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (!round_) {
      painter.fillRect(rect(), colour_);
      return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  bool round_;
  QColor colour_;
};

}  // namespace qel::app
