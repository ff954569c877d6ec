// The AVC configuration record of a video file, read to decide whether its
// pictures can go to the encoder as they are: any record, with any of the
// flags that come before it, gives an answer without reading past its end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/file/file_format_inspection.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/video_format_description.hpp"

using namespace qel;

QEL_FUZZ_TARGET(file_bt709_h264, bytes, size) {
  if (size < 1) return 0;
  // The first byte picks the tags the record comes with.
  const std::uint8_t flags = bytes[0];
  const std::span<const std::uint8_t> record(bytes + 1, size - 1);
  platform::FormatDescriptionExtensions extensions{
      {std::string(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms),
       platform::FormatDescriptionAtoms{{"avcC", platform::FormatDescriptionBytes(record.begin(), record.end())}}},
  };
  if ((flags & 1) == 0) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_ColorPrimaries,
                       std::string(platform::kCVImageBufferColorPrimaries_ITU_R_709_2));
    extensions.emplace(platform::kCMFormatDescriptionExtension_TransferFunction,
                       std::string(platform::kCVImageBufferTransferFunction_ITU_R_709_2));
    extensions.emplace(platform::kCMFormatDescriptionExtension_YCbCrMatrix,
                       std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2));
  }
  if ((flags & 2) != 0) extensions.emplace(platform::kCMFormatDescriptionExtension_FullRangeVideo, true);
  if ((flags & 4) != 0) extensions.emplace(platform::kCMFormatDescriptionExtension_FieldCount, std::int64_t{2});
  const auto description =
      platform::VideoFormatDescription::create(platform::kCMVideoCodecType_H264, 160, 90, std::move(extensions));
  fuzz::require(description.has_value());
  const bool plain = capture::isProgressiveBT709H264(*description);
  if (plain) fuzz::require((flags & 7) == 0);
  (void)capture::chooseDecodedPixelFormat(8, false, {*description});
  return 0;
}
