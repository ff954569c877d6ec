/*
 * Turns a captured frame into a pixel buffer over the frame's own memory. wrapFrameBytes() opens
 * read access, has rows() check the reported sizes, then gives the pixel layer a callback that
 * owns both the access and the frame. When a later step fails, the access already begun ends
 * through the FrameReadAccess destructor.
 */
#include "capture/decklink/decklink_frame_bytes.hpp"

#include <array>
#include <utility>

namespace qel::capture {

namespace dl = platform::decklink;

std::expected<std::unique_ptr<FrameReadAccess>, FrameBytesError> FrameReadAccess::open(dl::VideoFrame& frame) {
  auto buffer = frame.QueryVideoBuffer();
  if (!buffer) return std::unexpected(FrameBytesError::noBufferInterface);
  if (buffer->StartAccess(dl::kBufferAccessRead) != dl::kResultOk) return std::unexpected(FrameBytesError::noBytes);
  void* bytes = nullptr;
  const std::size_t size = frame.GetBufferSize();
  if (buffer->GetBytes(bytes) != dl::kResultOk || bytes == nullptr) {
    // No FrameReadAccess exists yet whose destructor would end the access, so this path must end
    // it by hand.
    buffer->EndAccess(dl::kBufferAccessRead);
    return std::unexpected(FrameBytesError::noBytes);
  }
  return std::unique_ptr<FrameReadAccess>(
      new FrameReadAccess(std::move(buffer), std::span(static_cast<std::uint8_t*>(bytes), size)));
}

FrameReadAccess::~FrameReadAccess() { buffer_->EndAccess(dl::kBufferAccessRead); }

std::expected<std::span<std::uint8_t>, FrameBytesError> FrameReadAccess::rows(std::int64_t rowBytes,
                                                                              std::int64_t height) const {
  // Tested before the casts and the division: a negative size would turn into a huge unsigned one,
  // and a height of 0 would divide by zero.
  if (rowBytes < 1 || height < 1) return std::unexpected(FrameBytesError::rowsExceedBuffer);
  const auto row = static_cast<std::uint64_t>(rowBytes), lines = static_cast<std::uint64_t>(height);
  // Dividing the buffer size keeps the test free of overflow. With 1000 bytes and 3 lines a row
  // may take up to 333 bytes, so the product below is at most 999.
  if (row > bytes_.size() / lines) return std::unexpected(FrameBytesError::rowsExceedBuffer);
  return bytes_.first(static_cast<std::size_t>(row * lines));
}

std::expected<std::shared_ptr<platform::PixelBuffer>, FrameBytesError> wrapFrameBytes(
    const std::shared_ptr<dl::VideoFrame>& frame) {
  if (!frame) return std::unexpected(FrameBytesError::noBufferInterface);
  auto access = FrameReadAccess::open(*frame);
  if (!access) return std::unexpected(access.error());
  const std::int64_t rowBytes = frame->GetRowBytes(), height = frame->GetHeight();
  auto rows = (*access)->rows(rowBytes, height);
  if (!rows) return std::unexpected(rows.error());
  // rows() has refused a row size below 1, so the cast keeps its value.
  const std::array planes{platform::ForeignPlane{rows->data(), static_cast<std::size_t>(rowBytes)}};
  // The buffer keeps the frame and its access: the card reuses a frame's
  // memory only once the frame is released.
  std::shared_ptr<FrameReadAccess> held(std::move(*access));
  auto wrapped = platform::PixelBuffer::wrap(frame->GetPixelFormat(), frame->GetWidth(), height, planes,
                                             [frame = frame, held]() mutable {
                                               // The access is dropped before the frame, so that
                                               // EndAccess does not come after this callback has
                                               // let go of the frame.
                                               held.reset();
                                               frame.reset();
                                             });
  if (!wrapped) return std::unexpected(FrameBytesError::notWrappable);
  return std::move(*wrapped);
}

}  // namespace qel::capture
