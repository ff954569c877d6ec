// A centred row of compact readouts ("M -23.0", "S -24.1", "PH +0.98", the
// scroll hint), each one element for assistive technologies. Repaints on the
// shared meter clock.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <vector>

#include "ui/core/meters/meter_readout.hpp"

namespace qel::ui {

class MeterAccessibleElement;
class MeterRepaintClock;

class MeterReadoutRow : public QWidget {
 public:
  MeterReadoutRow(double spacing, QWidget* parent = nullptr);
  ~MeterReadoutRow() override;

  void setReadouts(const std::vector<MeterReadout>& readouts);
  const std::vector<MeterReadout>& readouts() const { return readouts_; }

  QSize sizeHint() const override;
  // Where readout `index` is drawn.
  QRectF readoutRect(std::size_t index) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Extent {
    double label = 0;
    double value = 0;
    double total() const { return label + (value > 0 ? kMeterReadoutInnerSpacing + value : 0); }
  };
  std::vector<Extent> measure() const;
  void placeElements();

  MeterRepaintClock& clock_;
  double spacing_;
  std::vector<MeterReadout> readouts_;
  std::vector<Extent> extents_;  // of readouts_, measured once
  std::vector<MeterAccessibleElement*> elements_;
};

}  // namespace qel::ui
