/*
 * Wraps an image's pixels in a QImage without copying them.
 */
#include "ui/kit/borrowed_qimage.hpp"

namespace qel::ui {

QImage borrowedQImage(const platform::Rgba8Image& image) {
  if (image.isEmpty()) return {};
  const auto format = image.alphaMode() == platform::AlphaMode::premultiplied ? QImage::Format_RGBA8888_Premultiplied
                                                                              : QImage::Format_RGBA8888;
  // The row stride is passed explicitly, so rows with padding at their end still line up.
  return QImage(image.bytes().data(), image.width(), image.height(), static_cast<qsizetype>(image.bytesPerRow()),
                format);
}

}  // namespace qel::ui
