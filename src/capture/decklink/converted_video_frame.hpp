// The destination frame the API's converter writes into: 'BGRA' rows of
// width × 4 bytes over a zero-filled buffer of the source frame's size, no
// flags, no timecode. Access to its bytes always succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/decklink/input_port.hpp"

namespace qel::capture {

class ConvertedVideoFrame final : public platform::decklink::VideoFrame,
                                  public std::enable_shared_from_this<ConvertedVideoFrame> {
 public:
  // None for a size outside 1 to the pixel layer's limits.
  static std::shared_ptr<ConvertedVideoFrame> create(std::int64_t width, std::int64_t height);

  std::int64_t GetWidth() override { return width_; }
  std::int64_t GetHeight() override { return height_; }
  std::int64_t GetRowBytes() override { return width_ * 4; }
  std::uint32_t GetPixelFormat() override { return platform::decklink::kPixelFormat8BitBGRA; }
  std::uint32_t GetFlags() override { return platform::decklink::kFrameFlagDefault; }
  platform::decklink::DeckLinkResult GetTimecode(std::uint32_t format,
                                                 std::shared_ptr<platform::decklink::Timecode>& timecode) override;
  std::shared_ptr<platform::decklink::VideoBuffer> QueryVideoBuffer() override;
  std::size_t GetBufferSize() override { return bytes_.size(); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  struct Token {};

 public:
  ConvertedVideoFrame(Token, std::int64_t width, std::int64_t height);

 private:
  std::int64_t width_;
  std::int64_t height_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::capture
