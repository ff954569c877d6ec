// A captured frame's bytes: read access through the frame's buffer
// interface, its rows checked against what the buffer holds, and the rows
// wrapped as a pixel buffer without a copy.
//
// The card reports width, row bytes and height apart from the buffer
// behind them; nothing here reads past the buffer whatever they claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/decklink/input_port.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

enum class FrameBytesError : std::uint8_t {
  noBufferInterface,  // the frame answered no buffer interface
  noBytes,            // access or the address was refused
  rowsExceedBuffer,   // row bytes × height is more than the buffer holds
  notWrappable,       // the pixel layer refused the format or the rows
};

// Read access to a frame's bytes, ended when the object goes.
class FrameReadAccess {
 public:
  static std::expected<std::unique_ptr<FrameReadAccess>, FrameBytesError> open(platform::decklink::VideoFrame& frame);
  ~FrameReadAccess();
  FrameReadAccess(const FrameReadAccess&) = delete;
  FrameReadAccess& operator=(const FrameReadAccess&) = delete;

  // Every byte the buffer holds.
  std::span<std::uint8_t> bytes() const { return bytes_; }
  // The frame's rows (row bytes × height), or an error when the buffer
  // holds fewer bytes or the sizes are not positive.
  std::expected<std::span<std::uint8_t>, FrameBytesError> rows(std::int64_t rowBytes, std::int64_t height) const;

 private:
  FrameReadAccess(std::shared_ptr<platform::decklink::VideoBuffer> buffer, std::span<std::uint8_t> bytes)
      : buffer_(std::move(buffer)), bytes_(bytes) {}
  std::shared_ptr<platform::decklink::VideoBuffer> buffer_;
  std::span<std::uint8_t> bytes_;
};

// The frame's rows as a pixel buffer in the frame's own format, holding the
// frame (and its read access) until the buffer goes.
std::expected<std::shared_ptr<platform::PixelBuffer>, FrameBytesError> wrapFrameBytes(
    const std::shared_ptr<platform::decklink::VideoFrame>& frame);

}  // namespace qel::capture
