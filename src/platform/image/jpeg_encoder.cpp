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
  const auto header = readJpegHeader(jpeg);
  if (!header) return std::nullopt;
  return JpegSize{header->width, header->height};
}

std::optional<JpegHeader> readJpegHeader(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty() || jpeg.size() > std::numeric_limits<unsigned long>::max()) return std::nullopt;
  JpegHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  // A warning (stray bytes between markers, say) leaves the header read in
  // full; whether such a picture counts is for the decode to say.
  if (tjDecompressHeader3(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colorspace) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  JpegHeader header{width, height};
  switch (colorspace) {
    case TJCS_RGB: header.colorSpace = JpegColorSpace::rgb; break;
    case TJCS_YCbCr: header.colorSpace = JpegColorSpace::yCbCr; break;
    case TJCS_GRAY: header.colorSpace = JpegColorSpace::gray; break;
    case TJCS_CMYK: header.colorSpace = JpegColorSpace::cmyk; break;
    case TJCS_YCCK: header.colorSpace = JpegColorSpace::ycck; break;
    default: return std::nullopt;
  }
  return header;
}

std::optional<Rgba8Image> decodeJpeg(const std::vector<std::uint8_t>& jpeg, std::int64_t maximumPixels) {
  return decodeJpeg(std::span<const std::uint8_t>(jpeg), JpegDecodeLimits{.maximumPixels = maximumPixels});
}

std::optional<Rgba8Image> decodeJpeg(std::span<const std::uint8_t> jpeg, JpegDecodeLimits limits) {
  const auto header = readJpegHeader(jpeg);
  if (!header || header->width < 1 || header->height < 1 || !header->decodesToRgb()) return std::nullopt;
  if (std::int64_t(header->width) * std::int64_t(header->height) > limits.maximumPixels) return std::nullopt;
  // The header's size is checked before anything is allocated for it.
  auto picture = Rgba8Image::create(header->width, header->height);
  if (!picture) return std::nullopt;
  JpegHandle handle(tjInitDecompress());
  if (!handle) return std::nullopt;
  int flags = TJFLAG_ACCURATEDCT;
  if (limits.limitProgressiveScans) flags |= TJFLAG_LIMITSCANS;
  if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), picture->bytes().data(),
                    picture->width(), int(picture->bytesPerRow()), picture->height(), TJPF_RGBA, flags) != 0) {
    // Without TJFLAG_STOPONWARNING a warning does not stop decoding: the
    // picture is complete and the call reports the warning afterwards.
    if (!limits.acceptWarnings || tjGetErrorCode(handle.get()) != TJERR_WARNING) return std::nullopt;
  }
  return std::move(*picture);
}

}  // namespace qel::platform::image
