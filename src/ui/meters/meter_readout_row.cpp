/*
 * Draws label and value pairs as one centred line, with an accessible child over each pair.
 * setReadouts is the way in: it stores the readouts, matches the number of children, measures the
 * texts, places the children and marks the widget dirty for the shared clock. The measured
 * extents_ are what sizeHint, readoutRect and paintEvent share, so they must be renewed whenever
 * readouts_ changes.
 */
#include "ui/meters/meter_readout_row.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/meters/meter_accessible_element.hpp"
#include "ui/meters/meter_fonts.hpp"
#include "ui/meters/meter_repaint_clock.hpp"

namespace qel::ui {

namespace {

double textWidth(const KitFont& font, const std::string& text) {
  if (text.empty()) return 0;
  return meterFontMetrics(font).horizontalAdvance(QString::fromStdString(text));
}

double lineHeight(const MeterReadout& readout) {
  return std::max(meterFontMetrics(readout.labelFont).height(), meterFontMetrics(readout.valueFont).height());
}

}  // namespace

MeterReadoutRow::MeterReadoutRow(double spacing, QWidget* parent)
    : QWidget(parent), clock_(MeterRepaintClock::shared()), spacing_(spacing) {
  ensureKitInstalled();
  // Clicks on the row go to whatever lies beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  clock_.add(*this);
}

// The clock holds a plain pointer to this widget and must let go of it first.
MeterReadoutRow::~MeterReadoutRow() { clock_.remove(*this); }

void MeterReadoutRow::setReadouts(const std::vector<MeterReadout>& readouts) {
  // Equal readouts end here, without measuring text or asking for a repaint.
  if (readouts == readouts_) return;
  const bool reshaped = readouts.size() != readouts_.size();
  readouts_ = readouts;
  while (elements_.size() < readouts_.size()) {
    auto* element = new MeterAccessibleElement(this);
    element->show();
    elements_.push_back(element);
  }
  while (elements_.size() > readouts_.size()) {
    delete elements_.back();
    elements_.pop_back();
  }
  // This has to come before placeElements, which reads the new extents through readoutRect.
  extents_ = measure();
  for (std::size_t i = 0; i < readouts_.size(); ++i)
    elements_[i]->setTexts(QString::fromStdString(readouts_[i].accessibilityLabel),
                           QString::fromStdString(readouts_[i].accessibilityValue));
  placeElements();
  // Only a changed number of readouts has the layout ask for sizeHint again; a new text alone just
  // shifts the centred line within the width there is.
  if (reshaped) updateGeometry();
  clock_.markDirty(*this);
}

std::vector<MeterReadoutRow::Extent> MeterReadoutRow::measure() const {
  std::vector<Extent> result;
  result.reserve(readouts_.size());
  for (const MeterReadout& readout : readouts_)
    result.push_back({textWidth(readout.labelFont, readout.label), textWidth(readout.valueFont, readout.value)});
  return result;
}

QSize MeterReadoutRow::sizeHint() const {
  double width = 0;
  double height = 0;
  for (std::size_t i = 0; i < readouts_.size(); ++i) height = std::max(height, lineHeight(readouts_[i]));
  const auto& widths = extents_;
  for (const Extent& extent : widths) width += extent.total();
  if (!widths.empty()) width += spacing_ * static_cast<double>(widths.size() - 1);
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)));
}

QRectF MeterReadoutRow::readoutRect(std::size_t index) const {
  const auto& widths = extents_;
  double total = 0;
  for (const Extent& extent : widths) total += extent.total();
  if (!widths.empty()) total += spacing_ * static_cast<double>(widths.size() - 1);
  // With extents 40 and 30, spacing 10 and a width of 100, the total is 80: the first readout
  // starts at 10, the second at 10 + 40 + 10 = 60. A total wider than the widget makes x negative,
  // and the line runs over equally on both sides.
  double x = (width() - total) / 2;
  for (std::size_t i = 0; i < index && i < widths.size(); ++i) x += widths[i].total() + spacing_;
  // An index past the end gives a rectangle of no width instead of reading outside the vector.
  const double w = index < widths.size() ? widths[index].total() : 0;
  return QRectF(x, 0, w, height());
}

void MeterReadoutRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing, true);
  const auto& widths = extents_;
  for (std::size_t i = 0; i < readouts_.size(); ++i) {
    const MeterReadout& readout = readouts_[i];
    const QRectF area = readoutRect(i);
    painter.setFont(meterFont(readout.labelFont));
    painter.setPen(toQColor(readout.labelColor));
    painter.drawText(QRectF(area.left(), 0, widths[i].label, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     QString::fromStdString(readout.label));
    if (readout.value.empty()) continue;
    painter.setFont(meterFont(readout.valueFont));
    painter.setPen(toQColor(readout.valueColor));
    // Measured back from the right edge, which leaves the inner spacing counted in Extent::total()
    // between label and value.
    painter.drawText(QRectF(area.right() - widths[i].value, 0, widths[i].value, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(readout.value));
  }
}

void MeterReadoutRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The line is centred, so a new width moves every readout and its element with it.
  placeElements();
}

void MeterReadoutRow::placeElements() {
  for (std::size_t i = 0; i < elements_.size(); ++i) elements_[i]->setGeometry(readoutRect(i).toAlignedRect());
}

}  // namespace qel::ui
