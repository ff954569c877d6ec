/*
 * Paints one meter column from the bottom up: the label, a stack of pills, and the level text
 * above them if asked. setModel keeps a changed model and marks the widget dirty; the shared clock
 * later triggers paintEvent, which passes model and frame to paint. pillRect is the single source
 * of pill positions, used for the pills, their glow and the level text alike.
 */
#include "ui/meters/pill_meter_channel.hpp"

#include <QtGui/QPainter>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/meters/meter_fonts.hpp"
#include "ui/meters/meter_repaint_clock.hpp"

namespace qel::ui {

namespace {

// The glow: a halo of this width round a lit pill.
constexpr double kGlowWidth = 2;
// Used twice: between the label and pill 0, and between the top pill and the level text.
constexpr double kColumnSpacing = 2;

// NaN, infinite and negative lengths become 0, so they reach neither a rectangle nor a cast to
// int.
double safeLength(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

// Sets the brush only; the caller must have turned the pen off, or each pill would get an outline.
void fillPill(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  painter.setBrush(color);
  if (radius <= 0)
    painter.drawRect(rect);
  else
    painter.drawRoundedRect(rect, radius, radius);
}

}  // namespace

PillMeterChannel::PillMeterChannel(PillMeterChannelModel model, QWidget* parent)
    : QWidget(parent), clock_(MeterRepaintClock::shared()), model_(std::move(model)) {
  ensureKitInstalled();
  setAttribute(Qt::WA_TransparentForMouseEvents);
  clock_.add(*this);
}

// The clock keeps a plain pointer, so the widget has to leave it before it is gone.
PillMeterChannel::~PillMeterChannel() { clock_.remove(*this); }

void PillMeterChannel::setModel(const PillMeterChannelModel& model) {
  if (model == model_) return;
  // These are the two model values sizeHint reads; a change of level alone does not disturb the
  // layout.
  const bool resized = model.columnHeight() != model_.columnHeight() || model.pillWidth != model_.pillWidth;
  model_ = model;
  if (resized) updateGeometry();
  clock_.markDirty(*this);
}

void PillMeterChannel::setAccessibility(const QString& label, const QString& value) {
  accessibleLabel_ = label;
  accessibleValue_ = value;
}

QSize PillMeterChannel::sizeHint() const {
  return QSize(static_cast<int>(std::ceil(safeLength(model_.pillWidth))),
               static_cast<int>(std::ceil(std::min(safeLength(model_.columnHeight()), 1e6))));
}

KitAccessibility PillMeterChannel::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Indicator;
  a.name = accessibleLabel_;
  a.value = accessibleValue_;
  return a;
}

QRectF PillMeterChannel::pillRect(const PillMeterChannelModel& model, const QRectF& frame, int index) {
  const double h = model.pillHeight();
  const double gap = std::max(model.pillGap, 0.0);
  const double width = safeLength(model.pillWidth);
  // Pill 0 sits just above the label, the label at the frame's bottom.
  const double labelTop = frame.bottom() - model.textLineHeight();
  // y grows downwards, so higher pills subtract more: with a pill height of 4 and a gap of 1, pill
  // 2 ends 10 above the end of pill 0.
  const double bottom = labelTop - kColumnSpacing - index * (h + gap);
  return QRectF(frame.center().x() - width / 2, bottom - h, width, h);
}

void PillMeterChannel::paint(QPainter& painter, const PillMeterChannelModel& model, const QRectF& frame) {
  const int count = model.pillCount;
  const double lineHeight = model.textLineHeight();
  const QRectF labelRect(frame.left(), frame.bottom() - lineHeight, frame.width(), lineHeight);

  painter.save();
  painter.setPen(Qt::NoPen);
  if (count > 0) {
    const int lit = model.litCount();
    const double radius = model.pillCornerRadius();
    // The glow of the lit range, under the pills: one halo round all of
    // it, each pill's ramp colour at its height (the halos of neighbouring
    // pills meet in the gaps anyway), drawn as one shape rather than one a pill.
    const int glowing = std::min(lit, count);
    if (!model.angular && glowing > 0) {
      const QRectF bottom = pillRect(model, frame, 0);
      const QRectF top = pillRect(model, frame, glowing - 1);
      const QRectF halo = QRectF(top.topLeft(), bottom.bottomRight())
                              .adjusted(-kGlowWidth, -kGlowWidth, kGlowWidth, kGlowWidth);
      // The gradient runs upwards, with one stop at each lit pill's centre. Two pills of height 4
      // and gap 1 span 9, the halo 13: their centres lie 4 and 9 above its bottom, giving stops at
      // about 0.31 and 0.69.
      QLinearGradient gradient(0, halo.bottom(), 0, halo.top());
      for (int i = 0; i < glowing; ++i) {
        const double at = (halo.bottom() - pillRect(model, frame, i).center().y()) / halo.height();
        // Relies on pillGlow(i) holding a value for each lit pill of a model that is not angular.
        gradient.setColorAt(std::clamp(at, 0.0, 1.0), toQColor(*model.pillGlow(i)));
      }
      painter.setBrush(gradient);
      painter.drawRoundedRect(halo, radius + kGlowWidth, radius + kGlowWidth);
    }
    // The same as pillFill(i), with the lit count and the peak worked out once.
    const auto peak = model.peakIndex();
    const QColor unlit = toQColor(srgbWhite(0.06));
    // Without a peak the 0 is a mere placeholder: an empty optional equals no index, so this
    // colour goes unused.
    const QColor mark = toQColor(model.pillFill(peak.value_or(0)));
    for (int i = 0; i < count; ++i) {
      // The peak wins over lit and unlit, so it shows even above the lit range.
      const QColor fill = peak == i ? mark : i < lit ? toQColor(model.pillColor(i)) : unlit;
      fillPill(painter, pillRect(model, frame, i), radius, fill);
    }
  }

  if (model.showDb) {
    // With no pills the text still goes above the place pill 0 would take.
    const double top = pillRect(model, frame, std::max(count - 1, 0)).top() - kColumnSpacing - lineHeight;
    painter.setFont(meterFont(model.levelFont()));
    painter.setPen(toQColor(model.levelColor()));
    // The box reaches 8 past the frame on each side: a frame 20 wide gives the text 36 to be
    // centred in.
    painter.drawText(QRectF(frame.left() - 8, top, frame.width() + 16, lineHeight), Qt::AlignCenter,
                     QString::fromStdString(model.levelText()));
  }
  painter.setFont(meterFont(model.labelFont()));
  painter.setPen(toQColor(model.labelColor()));
  painter.drawText(labelRect, Qt::AlignCenter, QString::fromStdString(model.label));
  painter.restore();
}

void PillMeterChannel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  paint(painter, model_, QRectF(rect()));
}

}  // namespace qel::ui
