// One video frame captured by a DeckLink input, in the form the capture
// side needs: a pixel buffer (the card's own bytes wrapped without a copy,
// or a converted buffer), its capture time, its timecode, its colour space
// and transfer function as the input's metadata reports them, the HDR
// mastering and light-level values, and that same colour description
// attached to the pixel buffer, so later stages read colour from the buffer
// alone.
//
// Whatever the card leaves out degrades, never fails: no buffer gives a copy
// of the bytes (or neither), no time the invalid time, no metadata
// "Unknown" texts, invalid HDR values no blob, no timecode none.
//
// Threads: made on the card's capture thread; after that every read may
// come from any thread. The two blob setters are for the maker, before the
// frame is handed on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/decklink/input_port.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

class QELVideoFrame {
 public:
  using Blob = std::vector<std::uint8_t>;

  // Timescale of `timestamp`.
  static constexpr std::int32_t kTimeScale = 1'000'000'000;

  // Wraps a captured frame, holding it until this object goes.
  explicit QELVideoFrame(std::shared_ptr<platform::decklink::VideoInputFrame> frame);
  // A converted picture of `inputFrame`, which supplies flags, time, metadata
  // and timecode and is not held; `originalFormat` is its pixel format.
  QELVideoFrame(std::shared_ptr<platform::PixelBuffer> convertedBuffer, platform::decklink::VideoInputFrame& inputFrame,
                std::uint32_t originalFormat);

  QELVideoFrame(const QELVideoFrame&) = delete;
  QELVideoFrame& operator=(const QELVideoFrame&) = delete;

  // The held card frame; none for converted frames.
  const std::shared_ptr<platform::decklink::VideoInputFrame>& getInternalFramePointer() const { return frame_; }

  bool hasValidSource() const { return hasValidSource_; }
  bool hasHDRMetadata() const { return hasHDRMetadata_; }
  std::uint32_t rawPixelFormat() const { return rawPixelFormat_; }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::int32_t rowBytes() const { return rowBytes_; }
  const std::shared_ptr<platform::PixelBuffer>& pixelBuffer() const { return pixelBuffer_; }
  // Only when no pixel buffer could be had.
  const std::vector<std::uint8_t>& rawBytes() const { return rawBytes_; }
  const std::string& colorspace() const { return colorspace_; }
  const std::string& eotf() const { return eotf_; }
  double maxDisplayMasteringLuminance() const { return maxDisplayMasteringLuminance_; }
  double minDisplayMasteringLuminance() const { return minDisplayMasteringLuminance_; }
  double maxContentLightLevel() const { return maxContentLightLevel_; }
  double maxFrameAverageLightLevel() const { return maxFrameAverageLightLevel_; }
  const std::optional<std::string>& timecode() const { return timecode_; }
  // MaxCLL and MaxFALL, big-endian 16-bit cd/m².
  const std::optional<Blob>& sourceCLL() const { return sourceCLL_; }
  // SMPTE ST 2086: green, blue, red, white x/y in 0.00002, then peak and
  // black in 0.0001 cd/m², big-endian.
  const std::optional<Blob>& sourceMDCV() const { return sourceMDCV_; }
  void setSourceCLL(std::optional<Blob> blob) { sourceCLL_ = std::move(blob); }
  void setSourceMDCV(std::optional<Blob> blob) { sourceMDCV_ = std::move(blob); }
  const platform::MediaTime& timestamp() const { return timestamp_; }

  // The steps the constructors run, in this order after the buffer.
  void extractMetadata(platform::decklink::VideoInputFrame& frame);
  void applyColorAttachmentsToPixelBuffer();
  void extractTimecodeFromFrame(platform::decklink::VideoFrame& frame);

 private:
  void takeBytes(const std::shared_ptr<platform::decklink::VideoInputFrame>& frame);
  void readTime(platform::decklink::VideoInputFrame& frame);

  std::shared_ptr<platform::decklink::VideoInputFrame> frame_;
  bool hasValidSource_ = false;
  bool hasHDRMetadata_ = false;
  std::uint32_t rawPixelFormat_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t rowBytes_ = 0;
  std::shared_ptr<platform::PixelBuffer> pixelBuffer_;
  std::vector<std::uint8_t> rawBytes_;
  std::string colorspace_ = "Unknown";
  std::string eotf_ = "Unknown";
  double maxDisplayMasteringLuminance_ = 0;
  double minDisplayMasteringLuminance_ = 0;
  double maxContentLightLevel_ = 0;
  double maxFrameAverageLightLevel_ = 0;
  std::optional<std::string> timecode_;
  std::optional<Blob> sourceCLL_;
  std::optional<Blob> sourceMDCV_;
  platform::MediaTime timestamp_;
};

}  // namespace qel::capture
