#include "ui/meters/hairline_outline_effect.hpp"

#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qel::ui {

namespace {

// The source's coverage with a transparent margin round it, so that the
// copies drawn off to each side read no pixel outside the buffer.
class PaddedAlpha {
 public:
  PaddedAlpha(const QImage& image, int margin)
      : margin_(margin), stride_(image.width() + 2 * margin),
        alpha_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(image.height() + 2 * margin), 0) {
    const int width = image.width();
    const int height = image.height();
    for (int y = 0; y < height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      std::uint8_t* out = row(y);
      for (int x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(qAlpha(line[x]));
    }
  }
  // Row y of the image, at its pixel 0; reads reach `margin` beyond it.
  const std::uint8_t* row(int y) const { return alpha_.data() + offset(y); }

 private:
  std::uint8_t* row(int y) { return alpha_.data() + offset(y); }
  std::size_t offset(int y) const {
    return static_cast<std::size_t>(y + margin_) * static_cast<std::size_t>(stride_) + static_cast<std::size_t>(margin_);
  }

  int margin_;
  int stride_;
  std::vector<std::uint8_t> alpha_;
};

}  // namespace

HairlineOutlineEffect::HairlineOutlineEffect(double offset, double opacity, QObject* parent)
    : QGraphicsEffect(parent), offset_(offset), opacity_(opacity) {}

QRectF HairlineOutlineEffect::boundingRectFor(const QRectF& rect) const {
  const double grow = std::ceil(offset_);
  return rect.adjusted(-grow, -grow, grow, grow);
}

void HairlineOutlineEffect::draw(QPainter* painter) {
  QPoint origin;
  const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &origin, QGraphicsEffect::PadToEffectiveBoundingRect);
  if (source.isNull()) return;
  QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int width = image.width();
  const int height = image.height();

  // Each copy lies `whole` + `fraction` device pixels off and covers a pixel
  // with the two source pixels it straddles there, weighted.
  const double shift = std::clamp(offset_ * source.devicePixelRatio(), 0.0, 16.0);
  const int whole = static_cast<int>(std::floor(shift));
  const auto fraction = static_cast<float>(shift - whole);
  const PaddedAlpha alpha(image, whole + 2);
  // Coverage in 0...255 times opacity, as a share of one.
  const float nearScale = (1 - fraction) * static_cast<float>(std::clamp(opacity_, 0.0, 1.0)) / 255.0f;
  const float farScale = fraction * static_cast<float>(std::clamp(opacity_, 0.0, 1.0)) / 255.0f;

  // The four black copies lie under the source, each over the ones before:
  // together they cover 1 - the product of what each leaves. Being black,
  // they add only coverage; the source's (premultiplied) colours stay. No
  // branch in the row, so that the compiler can take several pixels at once.
  std::vector<std::uint8_t> covered(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* here = alpha.row(y);
    const std::uint8_t* above = alpha.row(y - whole);
    const std::uint8_t* aboveFar = alpha.row(y - whole - 1);
    const std::uint8_t* below = alpha.row(y + whole);
    const std::uint8_t* belowFar = alpha.row(y + whole + 1);
    for (int x = 0; x < width; ++x) {
      const float right = nearScale * static_cast<float>(here[x - whole]) + farScale * static_cast<float>(here[x - whole - 1]);
      const float left = nearScale * static_cast<float>(here[x + whole]) + farScale * static_cast<float>(here[x + whole + 1]);
      const float down = nearScale * static_cast<float>(above[x]) + farScale * static_cast<float>(aboveFar[x]);
      const float up = nearScale * static_cast<float>(below[x]) + farScale * static_cast<float>(belowFar[x]);
      const float uncovered = (1 - right) * (1 - left) * (1 - down) * (1 - up);
      const float own = static_cast<float>(here[x]);
      covered[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(own + (255 - own) * (1 - uncovered) + 0.5f);
    }
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x)
      line[x] = (line[x] & 0x00ffffffu) | (static_cast<QRgb>(covered[static_cast<std::size_t>(x)]) << 24);
  }

  const QTransform restore = painter->worldTransform();
  painter->setWorldTransform(QTransform());
  painter->drawImage(origin, image);
  painter->setWorldTransform(restore);
}

}  // namespace qel::ui
