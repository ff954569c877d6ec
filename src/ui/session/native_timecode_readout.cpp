/*
 * Lays out and draws a dot, a timecode and a unit on one shared baseline. apply turns the inputs
 * into display text and fixes the widget's size from it; the rectangles are then computed from
 * that text on demand, each starting where the one before it ends. Measuring and painting use the
 * same rectangles, so they cannot drift apart.
 */
#include "ui/session/native_timecode_readout.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <algorithm>
#include <cmath>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {
namespace {

std::optional<std::string> readoutUtf8(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return text->toStdString();
}

}  // namespace

NativeTimecodeReadout::NativeTimecodeReadout(std::optional<QString> timecode, std::optional<QString> unit,
                                             bool showsLiveDot, QWidget* parent)
    : QWidget(parent) {
  ensureKitInstalled();
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  apply(std::move(timecode), std::move(unit), showsLiveDot);
}

void NativeTimecodeReadout::apply(std::optional<QString> timecode, std::optional<QString> unit, bool showsLiveDot) {
  // Comes before the size is set, because sizeHint measures text_.
  text_ = nativeTimecodeReadoutText(readoutUtf8(timecode), readoutUtf8(unit), showsLiveDot);
  showsLiveDot_ = showsLiveDot;
  setToolTip(QString::fromStdString(text_.help));
  setFixedSize(sizeHint());
  update();
}

QFont NativeTimecodeReadout::timecodeFont() const {
  return toQFont(monospacedFont(kTimecodeFontSize), kTimecodeTracking);
}

QFont NativeTimecodeReadout::unitFont() const {
  return toQFont(monospacedFont(kTimecodeUnitFontSize), kTimecodeUnitTracking);
}

int NativeTimecodeReadout::baseline() const {
  // The larger ascent of the two fonts, so neither text rises above the widget's top; rounded up
  // to a whole pixel so both are drawn on the same row.
  return static_cast<int>(
      std::ceil(std::max(QFontMetricsF(timecodeFont()).ascent(), QFontMetricsF(unitFont()).ascent())));
}

QRectF NativeTimecodeReadout::liveDotRect() const {
  // Its bottom sits 1 above the baseline.
  const double bottom = baseline() - 1;
  return {0, bottom - kTimecodeLiveDotSize, kTimecodeLiveDotSize, kTimecodeLiveDotSize};
}

QRectF NativeTimecodeReadout::timecodeRect() const {
  const QFontMetricsF metrics(timecodeFont());
  // Counts the dot's width and gap whether or not the dot is shown.
  const double x = kTimecodeLiveDotSize + kTimecodeReadoutSpacing;
  // The top is the baseline less this font's own ascent: with a baseline of 17 and an ascent of
  // 16.4 it lies at 0.6.
  return {x, baseline() - metrics.ascent(), metrics.horizontalAdvance(QString::fromStdString(text_.timecode)),
          metrics.height()};
}

// Used for both measuring and drawing, since upper case can be wider than the text as given.
QString NativeTimecodeReadout::unitShown() const { return QString::fromStdString(text_.unit).toUpper(); }

QRectF NativeTimecodeReadout::unitRect() const {
  const QFontMetricsF metrics(unitFont());
  const double x = timecodeRect().right() + kTimecodeReadoutSpacing;
  // A short unit still takes the minimum: 20 wide is widened to 45, while 60 stays 60. An empty
  // unit also reserves 45.
  const double width = std::max(kTimecodeUnitMinimumWidth, metrics.horizontalAdvance(unitShown()));
  return {x, baseline() - metrics.ascent(), width, metrics.height()};
}

QSize NativeTimecodeReadout::sizeHint() const {
  // The parts have different heights below the baseline, so the lowest edge decides. The right
  // edge is the unit's, as it comes last in the row.
  const double bottom = std::max({timecodeRect().bottom(), unitRect().bottom(), liveDotRect().bottom()});
  return {static_cast<int>(std::ceil(unitRect().right())), static_cast<int>(std::ceil(bottom))};
}

KitAccessibility NativeTimecodeReadout::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::StaticText;
  a.name = QString::fromStdString(text_.accessibilityLabel);
  return a;
}

void NativeTimecodeReadout::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (showsLiveDot_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(toQColor(QELColors::statusError()));
    painter.drawEllipse(liveDotRect());
  }
  const int base = baseline();
  painter.setFont(timecodeFont());
  painter.setPen(toQColor(text_.timecodeColor));
  // With a point, drawText takes the baseline and not the top edge, so only the rectangle's left
  // side is used.
  painter.drawText(QPointF(timecodeRect().left(), base), QString::fromStdString(text_.timecode));
  // Only the drawing is skipped for an empty unit; its space stays in the size.
  if (!text_.unit.empty()) {
    painter.setFont(unitFont());
    painter.setPen(toQColor(timecodeUnitColor()));
    painter.drawText(QPointF(unitRect().left(), base), unitShown());
  }
}

}  // namespace qel::ui
