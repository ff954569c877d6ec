/*
 * Provides a zero-filled picture of four bytes per pixel in ordinary memory and presents it
 * through the DeckLink frame interfaces. create() checks the size before anything is allocated,
 * and QueryVideoBuffer() hands out views that share ownership of the frame.
 */
#include "capture/decklink/converted_video_frame.hpp"

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

class ConvertedFrameBuffer final : public dl::VideoBuffer {
 public:
  explicit ConvertedFrameBuffer(std::shared_ptr<ConvertedVideoFrame> frame, std::uint8_t* bytes)
      : frame_(std::move(frame)), bytes_(bytes) {}
  // The bytes are plain memory, so access needs no mapping or locking and both calls just succeed.
  dl::DeckLinkResult StartAccess(std::uint32_t) override { return dl::kResultOk; }
  dl::DeckLinkResult EndAccess(std::uint32_t) override { return dl::kResultOk; }
  dl::DeckLinkResult GetBytes(void*& bytes) override {
    bytes = bytes_;
    return dl::kResultOk;
  }

 private:
  std::shared_ptr<ConvertedVideoFrame> frame_;  // keeps the bytes alive
  std::uint8_t* bytes_;
};

}  // namespace

std::shared_ptr<ConvertedVideoFrame> ConvertedVideoFrame::create(std::int64_t width, std::int64_t height) {
  // The ranges are tested first, so a negative size never reaches the unsigned product. 1920 by
  // 1080 needs 1920 * 4 * 1080 = 8294400 bytes.
  if (width < 1 || height < 1 || width > platform::kMaximumPixelDimension ||
      height > platform::kMaximumPixelDimension ||
      static_cast<std::uint64_t>(width) * 4 * static_cast<std::uint64_t>(height) > platform::kMaximumPixelBufferBytes) {
    return nullptr;
  }
  return std::make_shared<ConvertedVideoFrame>(Token{}, width, height);
}

ConvertedVideoFrame::ConvertedVideoFrame(Token, std::int64_t width, std::int64_t height)
    : width_(width), height_(height), bytes_(static_cast<std::size_t>(width * 4 * height), 0) {}

dl::DeckLinkResult ConvertedVideoFrame::GetTimecode(std::uint32_t, std::shared_ptr<dl::Timecode>& timecode) {
  // Clears whatever the caller passed in, so no stale timecode survives the false result.
  timecode.reset();
  return dl::kResultFalse;
}

std::shared_ptr<dl::VideoBuffer> ConvertedVideoFrame::QueryVideoBuffer() {
  // shared_from_this() needs a frame already owned by a shared_ptr, as create() returns it.
  return std::make_shared<ConvertedFrameBuffer>(shared_from_this(), bytes_.data());
}

}  // namespace qel::capture
