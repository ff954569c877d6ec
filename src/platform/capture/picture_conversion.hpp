// Device pictures to the '420v' pictures the call codes: packed 4:2:2
// (a camera's YUYV) and 32-bit BGRA (the X screen), scaled to the size
// asked for by nearest sample (a call's pictures are small).
//
// Thread note: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform::capture {

// Null when the sizes are not positive or the bytes are too few.
std::shared_ptr<PixelBuffer> pictureFromYuyv(std::span<const std::uint8_t> bytes, int width, int height,
                                             std::size_t bytesPerRow, int outWidth, int outHeight);
std::shared_ptr<PixelBuffer> pictureFromBgra(std::span<const std::uint8_t> bytes, int width, int height,
                                             std::size_t bytesPerRow, int outWidth, int outHeight);

}  // namespace qel::platform::capture
