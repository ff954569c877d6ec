// The picture half of the NDI receiver: takes one video frame as the
// runtime returns it, decides whether it can be taken and which signal
// range it carries, copies its pixels once into a pooled pixel buffer,
// attaches the colour its metadata declares (or the defaults for its
// picture size), flags declarations it cannot honour under
// "QELSourceColorIssue", and stamps it with its time and SMPTE timecode.
//
//   NDI FourCC            picture (video / full range)   ndiPixelFormat  bits (significant / stored)
//   UYVY, UYVA            '2vuy' / 'yuvf'                 1               8 / 8
//   NV12, I420, YV12      '420v' / '420f'                 4, 5, 6         8 / 8
//   P216, PA16            'x422' / 'xf22'                 2               10 / 16
//   BGRA, BGRX, RGBA, RGBX 'BGRA'                         0               8 / 8
// Alpha is never kept: formats that carry it report alphaDiscarded.
//
// Frames come from the network: the size, stride, alignment and FourCC are
// checked before a byte is read, and no row beyond the checked ones is
// touched. Colour metadata never rejects a frame.
//
// Threads: the receiver's capture thread converts, one frame at a time;
// releasePools() runs once that thread has ended. Nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/ndi/qel_ndi_video_frame.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/ndi/ndi_records.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::capture {

// The key of the text that names colour declarations a source made but that
// cannot be honoured.
inline constexpr std::string_view kQELSourceColorIssueKey = "QELSourceColorIssue";

// The attributes of the last `ndi_color_info` element in the metadata, as
// written (names exact, values unchanged); empty for no metadata, no
// element, or text that is not well-formed. Several top-level elements are
// accepted. External entities are never loaded.
using NDIColorInfoAttributes = std::map<std::string, std::string, std::less<>>;
NDIColorInfoAttributes parseNDIColorInfoXML(std::optional<std::string_view> metadata);

// "HH:MM:SS:FF" of an NDI timecode (100 ns units) at the frame rate
// `frameRateN` / `frameRateD`, frames counted plainly (30000/1001 counts
// 30); none for 0 and for the runtime's "no timecode" value.
std::optional<std::string> smpteTimecodeFromNDI(std::int64_t timecode, std::int32_t frameRateN,
                                                std::int32_t frameRateD);

class QELNDIVideoFrameConverter {
 public:
  // Buffers each pool keeps ready; steady reception then allocates none.
  static constexpr std::size_t kPoolMinimumBufferCount = 4;
  // The bound of each pool: pictures held downstream beyond it drop frames
  // instead of growing memory without end.
  static constexpr std::size_t kPoolMaximumBufferCount = 16;
  static constexpr std::int32_t kMaximumDimension = 16384;
  // NDI times are in 100 ns units.
  static constexpr std::int32_t kNDITimeScale = 10'000'000;

  // `clocks` stamps frames that carry no time of their own.
  explicit QELNDIVideoFrameConverter(const platform::Clocks& clocks = platform::SystemClocks::instance());

  QELNDIVideoFrameConverter(const QELNDIVideoFrameConverter&) = delete;
  QELNDIVideoFrameConverter& operator=(const QELNDIVideoFrameConverter&) = delete;

  // The converted picture, or none when the frame is rejected or no buffer
  // could be had.
  std::optional<QELNDIVideoFrame> convertVideoFrame(const platform::NDIVideoFrameV2& frame);

  // Whether a frame of this FourCC with this metadata carries full-range
  // samples: a `range` of "full" says so, "limited" or "video" says not;
  // otherwise the RGB formats are full range and the rest video range.
  static bool detectFullRangeFromMetadata(const char* metadata, std::uint32_t fourCC);

  // Replaces every attachment of `buffer` with the colour the metadata
  // declares (defaults by the buffer's size where it declares nothing), and
  // the issue text when it declares something unsupported.
  static void attachColorMetadataToPixelBuffer(platform::PixelBuffer& buffer, std::optional<std::string_view> metadata);

  // Drops the four pools; the next frame makes its pool again. Buffers
  // still held downstream stay valid.
  void releasePools();

 private:
  std::shared_ptr<platform::PixelBuffer> pooledBuffer(std::shared_ptr<platform::PixelBufferPool>& pool,
                                                      std::int32_t width, std::int32_t height,
                                                      platform::FourCharCode pixelFormat);
  std::optional<QELNDIVideoFrame> convert420Frame(const platform::NDIVideoFrameV2& frame, bool fullRange);
  std::optional<QELNDIVideoFrame> convertP216Frame(const platform::NDIVideoFrameV2& frame, bool fullRange);
  std::optional<QELNDIVideoFrame> convertUYVYFrame(const platform::NDIVideoFrameV2& frame, bool fullRange);
  std::optional<QELNDIVideoFrame> convertBGRAFrame(const platform::NDIVideoFrameV2& frame);
  QELNDIVideoFrame buildFrame(std::shared_ptr<platform::PixelBuffer> buffer, const platform::NDIVideoFrameV2& frame,
                              std::int32_t ndiPixelFormat, std::int32_t bitDepth) const;

  const platform::Clocks& clocks_;
  std::optional<std::uint32_t> lastRejectedFourCC_;  // the code last logged as unsupported
  std::shared_ptr<platform::PixelBufferPool> p216Pool_;
  std::shared_ptr<platform::PixelBufferPool> uyvyPool_;
  std::shared_ptr<platform::PixelBufferPool> nv12Pool_;
  std::shared_ptr<platform::PixelBufferPool> bgraPool_;
};

}  // namespace qel::capture
