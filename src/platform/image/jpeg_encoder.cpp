#include "platform/image/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <limits>
#include <memory>

namespace qel::platform::image {
namespace {

struct JpegHandleClose {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using JpegHandle = std::unique_ptr<void, JpegHandleClose>;

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJpeg(const Rgba8Image& picture, int quality) {
  if (picture.isEmpty() || quality < 1 || quality > 100) return std::nullopt;
  if (picture.bytesPerRow() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
  JpegHandle handle(tjInitCompress());
  if (!handle) return std::nullopt;
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int status = tjCompress2(handle.get(), picture.bytes().data(), picture.width(), int(picture.bytesPerRow()),
                                 picture.height(), TJPF_RGBA, &output, &size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::optional<std::vector<std::uint8_t>> jpeg;
  if (status == 0 && output != nullptr) jpeg.emplace(output, output + size);
  tjFree(output);
  return jpeg;
}

std::optional<JpegSize> jpegSize(const std::vector<std::uint8_t>& jpeg) {
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  JpegHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  return JpegSize{width, height};
}

std::optional<Rgba8Image> decodeJpeg(const std::vector<std::uint8_t>& jpeg, std::int64_t maximumPixels) {
  const auto size = jpegSize(jpeg);
  if (!size || size->width < 1 || size->height < 1) return std::nullopt;
  if (std::int64_t(size->width) * std::int64_t(size->height) > maximumPixels) return std::nullopt;
  // The header's size is checked before anything is allocated for it.
  auto picture = Rgba8Image::create(size->width, size->height);
  if (!picture) return std::nullopt;
  JpegHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), picture->bytes().data(),
                    picture->width(), int(picture->bytesPerRow()), picture->height(), TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0) {
    return std::nullopt;
  }
  return std::move(*picture);
}

}  // namespace qel::platform::image
