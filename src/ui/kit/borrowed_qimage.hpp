// A QImage over an Rgba8Image's bytes, in the format its alpha mode says:
// premultiplied pixels drawn as straight ones would have their colour
// multiplied by alpha a second time (a faint trace fades out).
//
// The view borrows the bytes: it is valid while the image lives and must
// not be kept past it.
#pragma once

#include <QtGui/QImage>

#include "platform/media/rgba8_image.hpp"

namespace qel::ui {

QImage borrowedQImage(const platform::Rgba8Image& image);

}  // namespace qel::ui
