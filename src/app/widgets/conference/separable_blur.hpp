// A Gaussian-like blur of a premultiplied ARGB image: three passes of a box
// blur in each direction, each pass a running sum (cost independent of the
// radius). Outside the image counts as transparent. Used for the glow of
// the pointer and the laser.
#pragma once

#include <QtGui/QImage>

namespace qel::app {

// Blurs `image` (Format_ARGB32_Premultiplied) in place with a standard
// deviation of about `sigma` pixels; nothing happens below half a pixel.
void blurPremultiplied(QImage& image, double sigma);

}  // namespace qel::app
