/*
 * Lays pill columns side by side on one content widget inside a scroll area. Each setColumns call
 * first matches the number of child widgets to the input, then measures the content, and last
 * gives each child its model, texts and place. Widgets are reused by position: input i goes to
 * widget i, whatever that widget showed before.
 */
#include "ui/meters/meter_channel_row.hpp"

#include <QtWidgets/QScrollBar>
#include <algorithm>
#include <cmath>

#include "ui/meters/pill_meter_channel.hpp"

namespace qel::ui {

MeterChannelRow::MeterChannelRow(QWidget* parent) : QScrollArea(parent), content_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  // The picture shows through between the columns.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setWidget(content_);
  // After setWidget, which turns the content's fill on.
  content_->setAutoFillBackground(false);
  // A thin bar that fits into the 8 points the row has beyond its columns.
  horizontalScrollBar()->setStyleSheet(
      "QScrollBar:horizontal { height: 6px; background: rgba(255, 255, 255, 20); border: none; margin: 0; }"
      "QScrollBar::handle:horizontal { background: rgba(255, 255, 255, 150); border-radius: 3px; min-width: 16px; }"
      "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; border: none; }"
      "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }");
}

void MeterChannelRow::setColumns(const std::vector<MeterChannelColumn>& columns, double spacing, double minWidth,
                                 bool scrolls) {
  while (columns_.size() > columns.size()) {
    // Deleting the widget also takes it out of its parent content_; the pointer left behind is
    // popped straight after.
    delete columns_.back();
    columns_.pop_back();
  }
  while (columns_.size() < columns.size()) {
    auto* column = new PillMeterChannel(columns[columns_.size()].channel, content_);
    // A child added to a parent that is already visible stays hidden until it is shown.
    column->show();
    columns_.push_back(column);
  }
  contentWidth_ = 0;
  contentHeight_ = 0;
  for (const MeterChannelColumn& column : columns) {
    contentWidth_ += column.width;
    contentHeight_ = std::max(contentHeight_, column.channel.columnHeight());
  }
  // The check for empty matters: size() is unsigned, so 0 - 1 would wrap to a huge count of gaps.
  if (!columns.empty()) contentWidth_ += spacing * static_cast<double>(columns.size() - 1);
  const double rowWidth = std::max(contentWidth_, minWidth);
  // Capped before the cast, since a double too large for int has no defined conversion.
  const int height = static_cast<int>(std::ceil(std::min(contentHeight_, 1e6)));
  content_->resize(static_cast<int>(std::ceil(rowWidth)), height);
  // Spare width is split evenly: content 100 wide in a minimum of 140 starts at x = 20.
  double x = (rowWidth - contentWidth_) / 2;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    PillMeterChannel* widget = columns_[i];
    const MeterChannelColumn& column = columns[i];
    widget->setModel(column.channel);
    widget->setAccessibility(QString::fromStdString(column.accessibilityLabel),
                             QString::fromStdString(column.accessibilityValue));
    // Bottom-aligned: a column taller than the others rises above them.
    const double columnHeight = column.channel.columnHeight();
    const int top = height - static_cast<int>(std::ceil(std::min(columnHeight, 1e6)));
    // x stays unrounded and is rounded afresh for each column, so rounding errors do not add up
    // along the row.
    widget->setGeometry(static_cast<int>(std::lround(x)), top, static_cast<int>(std::lround(column.width)),
                        height - top);
    x += column.width + spacing;
  }
  scrolls_ = scrolls;
  setHorizontalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

}  // namespace qel::ui
