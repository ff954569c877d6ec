// The HEVC configuration record of a video file, read to choose the pixel
// format the file is decoded in: any bytes give a supported chroma format
// and depth or nothing, and the direct format built from them is one of the
// bi-planar formats.
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/file/file_format_inspection.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/media/video_format_description.hpp"

using namespace qel;

QEL_FUZZ_TARGET(file_hevc_configuration, bytes, size) {
  const std::span<const std::uint8_t> record(bytes, size);
  if (const auto configuration = capture::parseHEVCConfiguration(record)) {
    fuzz::require(size >= 23);
    fuzz::require(configuration->chromaFormat >= 0 && configuration->chromaFormat <= 3);
    fuzz::require(configuration->bitDepth >= 8 && configuration->bitDepth <= 15);
  }
  platform::FormatDescriptionExtensions extensions{
      {std::string(platform::kCMFormatDescriptionExtension_ColorPrimaries),
       std::string(platform::kCVImageBufferColorPrimaries_ITU_R_709_2)},
      {std::string(platform::kCMFormatDescriptionExtension_TransferFunction),
       std::string(platform::kCVImageBufferTransferFunction_ITU_R_709_2)},
      {std::string(platform::kCMFormatDescriptionExtension_YCbCrMatrix),
       std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2)},
      {std::string(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms),
       platform::FormatDescriptionAtoms{{"hvcC", platform::FormatDescriptionBytes(record.begin(), record.end())}}},
  };
  const auto description =
      platform::VideoFormatDescription::create(platform::kCMVideoCodecType_HEVC, 160, 90, std::move(extensions));
  fuzz::require(description.has_value());
  if (const auto direct = capture::directYCbCrFormat(*description)) {
    fuzz::require(capture::storageBitDepth(*direct) == 8 || capture::storageBitDepth(*direct) == 10);
  }
  const auto format = capture::chooseDecodedPixelFormat(8, false, {*description});
  fuzz::require(format != 0);
  return 0;
}
