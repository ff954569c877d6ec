/*
 * Paints a dot followed by a few short texts on one line in the bottom right corner of the widget.
 * The texts and dot colour come from readout_, which is derived from the report and the transport
 * tier and must be recomputed when the tier changes. Measuring, painting and the accessible name
 * all walk the same list from readoutTexts(), and the rectangles are worked out afresh at each
 * call, so nothing is cached that could fall behind a resize.
 */
#include "ui/overlays/diagnostics_overlay_view.hpp"

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/overlays/overlay_glyphs.hpp"

namespace qel::ui {

namespace {

struct ReadoutText {
  QString text;
  QFont font;
};

// The tier label comes first and is present even when both values are missing. A missing value is
// skipped whole, so it leaves no gap in the line.
std::vector<ReadoutText> readoutTexts(const DiagnosticsReadout& readout) {
  std::vector<ReadoutText> texts{{QString::fromStdString(readout.tierLabel), toQFont(kDiagnosticsLabelFont)}};
  for (const auto& value : {readout.bitRate, readout.roundTrip})
    if (value) texts.push_back({QString::fromStdString(*value), toQFont(kDiagnosticsValueFont)});
  return texts;
}

}  // namespace

// readout_ is computed from report_ and transportTier_, so the class must keep declaring it after
// them: members are initialised in declaration order, and the parameters have been moved from by
// then.
DiagnosticsOverlayView::DiagnosticsOverlayView(std::shared_ptr<const core::DiagnosticReport> report,
                                               std::optional<std::string> transportTier, QWidget* parent)
    : QWidget(parent),
      report_(std::move(report)),
      transportTier_(std::move(transportTier)),
      readout_(diagnosticsReadout(report_.get(), transportTier_)) {
  ensureKitInstalled();
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DiagnosticsOverlayView::setTransportTier(std::optional<std::string> transportTier) {
  if (transportTier == transportTier_) return;
  transportTier_ = std::move(transportTier);
  readout_ = diagnosticsReadout(report_.get(), transportTier_);
  // A different label changes the line's width, so the layout has to ask for the size again.
  updateGeometry();
  update();
}

QSizeF DiagnosticsOverlayView::lineSize() const {
  double width = kDiagnosticsDotSize;
  double height = kDiagnosticsDotSize;
  for (const ReadoutText& item : readoutTexts(readout_)) {
    const QFontMetricsF metrics(item.font);
    // Spacing goes before each text, which leaves none after the last. A dot of 6, spacing 5 and
    // texts of 40 and 30 give 6 + 45 + 35 = 86 before the padding.
    width += kDiagnosticsItemSpacing + metrics.horizontalAdvance(item.text);
    height = std::max(height, metrics.height());
  }
  return {width + 2 * kDiagnosticsLineHorizontalPadding, height + 2 * kDiagnosticsLineVerticalPadding};
}

// Measured back from the far corner. In a 400 by 300 widget with outer padding 10, a line of 100
// by 20 starts at (290, 270); in a widget too narrow for it, the left end runs out of view.
QRectF DiagnosticsOverlayView::lineRect() const {
  const QSizeF size = lineSize();
  return {width() - kDiagnosticsOuterPadding - size.width(), height() - kDiagnosticsOuterPadding - size.height(),
          size.width(), size.height()};
}

QRectF DiagnosticsOverlayView::dotRect() const {
  const QRectF line = lineRect();
  return {line.left() + kDiagnosticsLineHorizontalPadding, line.center().y() - kDiagnosticsDotSize / 2,
          kDiagnosticsDotSize, kDiagnosticsDotSize};
}

KitAccessibility DiagnosticsOverlayView::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::StaticText;
  QStringList parts;
  for (const ReadoutText& item : readoutTexts(readout_)) parts << item.text;
  a.name = parts.join(QStringLiteral(", "));
  return a;
}

QSize DiagnosticsOverlayView::sizeHint() const {
  const QSizeF size = lineSize();
  // Rounded up, so the fractional text widths still fit in whole pixels.
  return {static_cast<int>(std::ceil(size.width() + 2 * kDiagnosticsOuterPadding)),
          static_cast<int>(std::ceil(size.height() + 2 * kDiagnosticsOuterPadding))};
}

void DiagnosticsOverlayView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF line = lineRect();
  const QPointF shadow(0, kDiagnosticsShadowOffset);
  const QColor dot = toQColor(readout_.dotColor);
  const QColor text = toQColor(kDiagnosticsTextColor);
  // The shadow takes the text's alpha, so both are equally see-through.
  const QColor textShadow(0, 0, 0, text.alpha());

  // A short shadow straight down keeps the line readable over a bright picture.
  painter.setPen(Qt::NoPen);
  // The shadow must come first, as the dot is painted over it and leaves just the offset edge
  // showing.
  for (const auto& [offset, colour] : {std::pair{shadow, QColor(Qt::black)}, std::pair{QPointF(), dot}}) {
    painter.setBrush(colour);
    painter.drawEllipse(dotRect().translated(offset));
  }
  double x = dotRect().right() + kDiagnosticsItemSpacing;
  for (const ReadoutText& item : readoutTexts(readout_)) {
    // The huge width keeps the text from being cut; its real extent was already counted in
    // lineSize().
    const auto layout = layoutOverlayText(item.text, item.font, 1e6, true);
    const double y = line.center().y() - layoutHeight(*layout) / 2;
    paintGlyphRuns(painter, *layout, QPointF(x, y), text, {shadow}, textShadow);
    // Advances by the same measure as lineSize(), so the last text ends at the line's inner
    // padding.
    x += QFontMetricsF(item.font).horizontalAdvance(item.text) + kDiagnosticsItemSpacing;
  }
}

}  // namespace qel::ui
