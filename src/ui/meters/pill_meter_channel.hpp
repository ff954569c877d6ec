// One audio channel as a column of pills: the lit range in the ramp colours
// with a halo, the held peak's mark, the level number above and the label
// below, drawn exactly as its model says. Repaints on the shared meter clock.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "ui/core/meters/pill_meter_channel_model.hpp"
#include "ui/kit/kit_accessibility.hpp"

class QPainter;

namespace qel::ui {

class MeterRepaintClock;

class PillMeterChannel : public QWidget, public KitAccessible {
 public:
  explicit PillMeterChannel(PillMeterChannelModel model, QWidget* parent = nullptr);
  ~PillMeterChannel() override;

  void setModel(const PillMeterChannelModel& model);
  const PillMeterChannelModel& model() const { return model_; }
  // One element for assistive technologies, its parts hidden.
  void setAccessibility(const QString& label, const QString& value);

  QSize sizeHint() const override;
  KitAccessibility accessibility() const override;

  // The column drawn into `frame`, its content at the bottom, centred across.
  static void paint(QPainter& painter, const PillMeterChannelModel& model, const QRectF& frame);
  // Where pill `index` (0 at the bottom) lies when drawn into `frame`.
  static QRectF pillRect(const PillMeterChannelModel& model, const QRectF& frame, int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MeterRepaintClock& clock_;
  PillMeterChannelModel model_;
  QString accessibleLabel_;
  QString accessibleValue_;
};

}  // namespace qel::ui
