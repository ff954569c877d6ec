// A bottom-aligned row of pill columns that scrolls sideways when asked: the
// channel row of both meter panels. The scroll bar is a thin one that is
// always shown, inside the height its owner gives.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QScrollArea>
#include <string>
#include <vector>

#include "ui/core/meters/pill_meter_channel_model.hpp"

namespace qel::ui {

class PillMeterChannel;

struct MeterChannelColumn {
  PillMeterChannelModel channel;
  double width = 0;
  std::string accessibilityLabel;
  std::string accessibilityValue;
};

class MeterChannelRow : public QScrollArea {
 public:
  explicit MeterChannelRow(QWidget* parent = nullptr);

  // Lays the columns out `spacing` apart, centred in at least `minWidth`;
  // `scrolls` shows the scroll bar (the owner sizes the row to fit it).
  void setColumns(const std::vector<MeterChannelColumn>& columns, double spacing, double minWidth, bool scrolls);

  const std::vector<PillMeterChannel*>& columns() const { return columns_; }
  bool scrolls() const { return scrolls_; }
  // The columns' natural extent.
  double contentWidth() const { return contentWidth_; }
  double contentHeight() const { return contentHeight_; }

  static constexpr int kScrollBarHeight = 6;

 private:
  QWidget* content_;
  std::vector<PillMeterChannel*> columns_;
  bool scrolls_ = false;
  double contentWidth_ = 0;
  double contentHeight_ = 0;
};

}  // namespace qel::ui
