// Still pictures from the review service and from files: decoding arbitrary
// bytes never reads out of bounds, never allocates for a size beyond the
// limit, and a picture that decodes has the size its header declares.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_target.hpp"
#include "platform/image/jpeg_encoder.hpp"

QEL_FUZZ_TARGET(jpeg_decode, data, size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  // A small limit keeps each run fast; the size check is what is under test.
  constexpr std::int64_t kFuzzMaximumPixels = 1024 * 1024;
  const auto picture = qel::platform::image::decodeJpeg(bytes, kFuzzMaximumPixels);
  if (!picture) return 0;
  const auto declared = qel::platform::image::jpegSize(bytes);
  if (!declared || declared->width != picture->width() || declared->height != picture->height()) __builtin_trap();
  if (std::int64_t(picture->width()) * picture->height() > kFuzzMaximumPixels) __builtin_trap();
  return 0;
}
