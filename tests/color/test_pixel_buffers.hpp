// Pixel buffers for colour tests: small, zeroed, of a given format.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::color::testing {

inline std::shared_ptr<platform::PixelBuffer> makeBuffer(
    platform::FourCharCode format = platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, int width = 16,
    int height = 16) {
  auto buffer = platform::PixelBuffer::create(format, width, height);
  EXPECT_TRUE(buffer.has_value());
  return buffer ? *buffer : nullptr;
}

}  // namespace qel::color::testing
