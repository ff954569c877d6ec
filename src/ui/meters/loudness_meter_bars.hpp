// The momentary and short-term loudness as two bars on a -70...0 LUFS track,
// each with its letter and value. Repaints on the shared meter clock.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>

#include "ui/core/meters/loudness_meter_bars_model.hpp"

class QPainter;

namespace qel::ui {

class MeterAccessibleElement;
class MeterRepaintClock;

class LoudnessMeterBars : public QWidget {
 public:
  LoudnessMeterBars(float momentary, float shortTerm, QWidget* parent = nullptr);
  ~LoudnessMeterBars() override;

  void setValues(float momentary, float shortTerm);
  const LoudnessMeterBarsModel& model() const { return model_; }

  QSize sizeHint() const override;

  // Row 0 (momentary) or 1 (short-term) within a widget of `width`.
  static QRectF rowRect(int row, double width);
  // The track of a row, and the part of it the fill covers.
  QRectF trackRect(int row) const;
  QRectF fillRect(int row) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateAccessibility();

  MeterRepaintClock& clock_;
  LoudnessMeterBarsModel model_;
  std::array<MeterAccessibleElement*, 2> rows_{};
};

}  // namespace qel::ui
