/*
 * Shows two loudness readings as rows of a letter, a track with its fill, and a value text.
 * setValues stores a new model, refreshes the accessible texts at once and marks the widget dirty,
 * so the painting itself waits for the shared clock. The row, track and fill rectangles are worked
 * out from the current width on demand, and painting and the accessible children take their places
 * from the same rowRect.
 */
#include "ui/meters/loudness_meter_bars.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <algorithm>
#include <cstring>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/meters/meter_accessible_element.hpp"
#include "ui/meters/meter_fonts.hpp"
#include "ui/meters/meter_repaint_clock.hpp"

namespace qel::ui {

namespace {

namespace LB = LoudnessBarsMetrics;

constexpr KitFont kBarsFont = monospacedFont(10, FontWeight::semibold);

// Room for the widest letter: both are one character of the fixed family.
double letterWidth() { return meterFontMetrics(kBarsFont).horizontalAdvance(QStringLiteral("M")); }

// The stack's shadow (black at 80 %, radius 1, no offset), drawn as copies of
// the text a hairline off each way.
void drawShadowedText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
  // Inside a glyph the copies pile up: two at 40 % cover 1 - 0.6 * 0.6 = 64 %, all four about 87
  // %. The white text must come last to lie on top of them.
  painter.setPen(toQColor(srgbBlack(0.4)));
  for (QPointF offset : {QPointF(0.5, 0), QPointF(-0.5, 0), QPointF(0, 0.5), QPointF(0, -0.5)})
    painter.drawText(rect.translated(offset), flags, text);
  painter.setPen(Qt::white);
  painter.drawText(rect, flags, text);
}

}  // namespace

LoudnessMeterBars::LoudnessMeterBars(float momentary, float shortTerm, QWidget* parent)
    : QWidget(parent), clock_(MeterRepaintClock::shared()), model_{momentary, shortTerm} {
  ensureKitInstalled();
  // Qt's parent ownership deletes these children with the widget. They must exist before
  // updateAccessibility, which writes through both pointers.
  for (auto*& row : rows_) row = new MeterAccessibleElement(this);
  updateAccessibility();
  clock_.add(*this);
}

// The clock keeps a plain pointer to the widget, so it has to be dropped before the widget goes.
LoudnessMeterBars::~LoudnessMeterBars() { clock_.remove(*this); }

void LoudnessMeterBars::setValues(float momentary, float shortTerm) {
  const LoudnessMeterBarsModel next{momentary, shortTerm};
  // Compared bit for bit: a NaN reading stays a NaN reading, not a change.
  if (std::memcmp(&next, &model_, sizeof next) == 0) return;
  model_ = next;
  updateAccessibility();
  clock_.markDirty(*this);
}

QSize LoudnessMeterBars::sizeHint() const { return QSize(148, static_cast<int>(LB::height)); }

QRectF LoudnessMeterBars::rowRect(int row, double width) {
  return QRectF(0, row * (LB::rowHeight + LB::rowSpacing), width, LB::rowHeight);
}

QRectF LoudnessMeterBars::trackRect(int row) const {
  const QRectF line = rowRect(row, width());
  const double left = letterWidth() + LB::itemSpacing;
  // The value column is reserved at the right edge first and the track gets what remains; in a
  // widget too narrow for both, the width stops at 0 rather than turning negative.
  const double right = line.right() - LB::valueWidth - LB::itemSpacing;
  return QRectF(left, line.center().y() - LB::barHeight / 2, std::max(right - left, 0.0), LB::barHeight);
}

QRectF LoudnessMeterBars::fillRect(int row) const {
  const QRectF track = trackRect(row);
  const double fill = model_.rows()[static_cast<std::size_t>(row)].fill;
  return QRectF(track.left(), track.top(), track.width() * std::clamp(fill, 0.0, 1.0), track.height());
}

void LoudnessMeterBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setFont(meterFont(kBarsFont));
  const auto rows = model_.rows();
  for (int i = 0; i < 2; ++i) {
    const LoudnessBarRow& row = rows[static_cast<std::size_t>(i)];
    const QRectF line = rowRect(i, width());
    drawShadowedText(painter, QRectF(line.left(), line.top(), letterWidth(), line.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(row.letter));
    const QRectF track = trackRect(i);
    const double radius = LB::barHeight / 2;
    paintBox(painter, track, radius, srgbBlack(0.6), srgbWhite(0.25), 0.5, BorderPlacement::inside);
    const QRectF fill = fillRect(i);
    // Half the fill's width caps the corner radius, so a fill 2 wide is rounded by 1 at most. An
    // empty fill is skipped.
    if (fill.width() > 0) paintBox(painter, fill, std::min(radius, fill.width() / 2), srgbWhite(0.85), srgbClear(), 0,
                                   BorderPlacement::inside);
    drawShadowedText(painter, QRectF(line.right() - LB::valueWidth, line.top(), LB::valueWidth, line.height()),
                     Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, QString::fromStdString(row.text));
  }
}

void LoudnessMeterBars::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the width moves the rows, so placing the elements here is enough; toAlignedRect rounds
  // outwards to whole pixels.
  for (int i = 0; i < 2; ++i) rows_[static_cast<std::size_t>(i)]->setGeometry(rowRect(i, width()).toAlignedRect());
}

void LoudnessMeterBars::updateAccessibility() {
  const auto rows = model_.rows();
  for (std::size_t i = 0; i < 2; ++i)
    rows_[i]->setTexts(QString::fromStdString(rows[i].accessibilityLabel),
                       QString::fromStdString(rows[i].accessibilityValue));
}

}  // namespace qel::ui
