#include "ui/overlays/viewer_watermark_overlay.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <algorithm>
#include <cmath>

#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/overlays/overlay_glyphs.hpp"
#include "ui/ui.hpp"

namespace qel::ui {

namespace {

// Room for the shadows and the glyphs' soft edges around the text.
constexpr int kWatermarkImageMargin = 2;

// The text font at a size in points (pixels) that need not be whole: Qt sets
// fractional sizes only in typographic points, which text layout converts
// at the screen's logical resolution.
QFont watermarkQFont(double pixelSize) {
  QFont font = toQFont(monospacedFont(10, kWatermarkFontWeight), kWatermarkTracking);
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  font.setPointSizeF(pixelSize * 72.0 / dpi);
  return font;
}

}  // namespace

ViewerWatermarkOverlay::ViewerWatermarkOverlay(core::ViewerWatermarkPolicy policy, QWidget* parent)
    : ViewerWatermarkOverlay(std::move(policy), platform::SystemClocks::instance(), parent) {}

ViewerWatermarkOverlay::ViewerWatermarkOverlay(core::ViewerWatermarkPolicy policy, const platform::Clocks& clocks,
                                               QWidget* parent)
    : QWidget(parent), timeline_(std::move(policy), uiTimers(), clocks, [this] {
        prepareLabelImage();
        update();
      }) {
  ensureKitInstalled();
  setAttribute(Qt::WA_TransparentForMouseEvents);
  prepareLabelImage();
}

QPointF ViewerWatermarkOverlay::labelCentre(std::size_t label) const {
  if (!frame() || label >= kWatermarkLabelCount) return {};
  const WatermarkPlacement& p = frame()->placements[label];
  return {width() * p.x / 100, height() * p.y / 100};
}

KitAccessibility ViewerWatermarkOverlay::accessibility() const {
  KitAccessibility a;
  a.role = QAccessible::Graphic;
  a.hidden = true;
  return a;
}

void ViewerWatermarkOverlay::resizeEvent(QResizeEvent*) { prepareLabelImage(); }

void ViewerWatermarkOverlay::prepareLabelImage() {
  labelImage_ = QImage();
  if (!frame() || width() <= 0 || height() <= 0) return;
  const QString text = QString::fromStdString(frame()->label);
  const auto layout = layoutOverlayText(text, watermarkQFont(watermarkFontSize(width())), 1e7, true);
  if (layout->lineCount() == 0) return;
  const QSizeF textSize(layout->lineAt(0).naturalTextWidth(), layoutHeight(*layout));
  // The policy's texts have no length limit, but a copy centred inside the
  // overlay shows nothing further than its diagonal from the centre: the
  // image keeps the text's middle up to that reach, so its size stays bounded
  // and what is seen is the same.
  const double reach = std::hypot(static_cast<double>(width()), static_cast<double>(height()));
  const double keptWidth = std::min(textSize.width(), 2 * reach);
  const double ratio = devicePixelRatioF();
  const QSize logical(static_cast<int>(std::ceil(keptWidth)) + 2 * kWatermarkImageMargin,
                      static_cast<int>(std::ceil(textSize.height())) + 2 * kWatermarkImageMargin);
  const QPointF origin(kWatermarkImageMargin + (keptWidth - textSize.width()) / 2, kWatermarkImageMargin);
  QImage image(logical * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const double shadow = kWatermarkShadowOffset;
    paintGlyphRuns(painter, *layout, origin, toQColor(kWatermarkTextColor),
                   {QPointF(shadow, shadow), QPointF(-shadow, -shadow)}, toQColor(kWatermarkShadowColor));
  }
  labelImage_ = std::move(image);
}

void ViewerWatermarkOverlay::paintEvent(QPaintEvent*) {
  if (!frame() || labelImage_.isNull()) return;
  QPainter painter(this);
  painter.setClipRect(rect());
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // Each copy, text and shadows together, at the policy's opacity.
  painter.setOpacity(frame()->opacity);
  const QSizeF size = labelImage_.deviceIndependentSize();
  for (std::size_t label = 0; label < kWatermarkLabelCount; ++label) {
    painter.save();
    painter.translate(labelCentre(label));
    painter.rotate(frame()->placements[label].rotation);
    painter.drawImage(QPointF(-size.width() / 2, -size.height() / 2), labelImage_);
    painter.restore();
  }
}

}  // namespace qel::ui
