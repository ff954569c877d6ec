// Decoded pictures of the publisher's test pattern, as the decode path hands
// them to the player: the frame number burnt in as a block code, the
// programme's colour patches below it, colour tags for BT.709 SDR, PQ or
// HLG, and optionally the review reference of the frame.
//
// Shared by the end-to-end picture tests and the presentation benchmark.
// Header only: it draws through the pattern library (qel_frame_pattern) and
// tags through the media module, which both users link anyway.
//
// Thread note: plain functions; each call makes a new buffer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/review_frame_reference.hpp"
#include "media/review_reference_attachment.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "publish/frame_pattern.hpp"

namespace qel::test_support {

enum class PatternColour : std::uint8_t { bt709, pq, hlg };

inline const char* patternColourName(PatternColour colour) {
  switch (colour) {
    case PatternColour::bt709: return "BT.709 SDR";
    case PatternColour::pq: return "PQ";
    case PatternColour::hlg: return "HLG";
  }
  return "?";
}

// Tags a picture as the decoder does for a stream signalling `colour`.
inline void attachPatternColour(platform::PixelBuffer& picture, PatternColour colour) {
  namespace p = platform;
  auto& a = picture.attachments();
  if (colour == PatternColour::bt709) {
    a.set(p::kCVImageBufferColorPrimariesKey, std::string{p::kCVImageBufferColorPrimaries_ITU_R_709_2});
    a.set(p::kCVImageBufferTransferFunctionKey, std::string{p::kCVImageBufferTransferFunction_ITU_R_709_2});
    a.set(p::kCVImageBufferYCbCrMatrixKey, std::string{p::kCVImageBufferYCbCrMatrix_ITU_R_709_2});
    return;
  }
  a.set(p::kCVImageBufferColorPrimariesKey, std::string{p::kCVImageBufferColorPrimaries_ITU_R_2020});
  a.set(p::kCVImageBufferTransferFunctionKey,
        std::string{colour == PatternColour::pq ? p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ
                                                : p::kCVImageBufferTransferFunction_ITU_R_2100_HLG});
  a.set(p::kCVImageBufferYCbCrMatrixKey, std::string{p::kCVImageBufferYCbCrMatrix_ITU_R_2020});
}

// The review reference of frame `frame` of a stream at `rate` frames per
// second: the frame's media time in microseconds names it.
inline core::ReviewFrameReference patternReviewReference(std::uint32_t frame, int rate, int width, int height) {
  core::ReviewFrameReference reference{.streamId = "first-picture",
                                       .streamStartTime = "2026-01-01T00:00:00Z",
                                       .sourceName = "pattern",
                                       .rateNumerator = rate,
                                       .rateDenominator = 1};
  const std::int64_t us = static_cast<std::int64_t>(frame) * 1'000'000 / rate;
  return reference.withFrame(us, width, height);
}

struct PatternFrameSpec {
  int width = 128;  // 128 samples hold the 16 blocks of the frame code
  int height = 72;
  bool tenBit = false;  // 'x420' instead of '420v'
  PatternColour colour = PatternColour::bt709;
  int rate = 30;                // frames per second, for the review reference
  bool reviewReference = true;  // attach the frame's review reference
};

// Draws the pattern of `frame` into 4:2:0 planes laid out as the encoder's
// and the pixel buffer's (8-bit samples, or 10-bit values in 16 bits).
inline void drawPatternPlanes(const std::array<publish::PlaneView, 3>& planes, int width, int bitDepth,
                              std::uint32_t frame) {
  publish::drawPattern(planes, width, bitDepth, frame, /*withPatches=*/true, /*flash=*/false);
}

// One bi-planar video-range picture of the pattern with its patches.
inline std::shared_ptr<platform::PixelBuffer> makePatternFrame(const PatternFrameSpec& spec, std::uint32_t frame) {
  namespace p = platform;
  const int depth = spec.tenBit ? 10 : 8;
  const auto format = spec.tenBit ? p::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange
                                  : p::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  auto made = p::PixelBuffer::create(format, spec.width, spec.height);
  if (!made) return nullptr;
  std::shared_ptr<p::PixelBuffer> picture = std::move(*made);

  // The pattern library writes planar pictures: draw, then interleave the
  // chroma and move 10-bit values to the top of their 16 bits.
  const int unit = spec.tenBit ? 2 : 1;
  const int cw = (spec.width + 1) / 2;
  const int ch = (spec.height + 1) / 2;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(spec.width) * spec.height * unit);
  std::vector<std::uint8_t> cb(static_cast<std::size_t>(cw) * ch * unit);
  std::vector<std::uint8_t> cr(cb.size());
  drawPatternPlanes(
      {publish::PlaneView{y.data(), spec.width * unit, spec.width, spec.height},
       publish::PlaneView{cb.data(), cw * unit, cw, ch}, publish::PlaneView{cr.data(), cw * unit, cw, ch}},
      spec.width, depth, frame);
  const auto sample = [&](const std::vector<std::uint8_t>& plane, int stride, int x, int row) -> std::uint16_t {
    const std::size_t at = (static_cast<std::size_t>(row) * stride + x) * unit;
    return spec.tenBit ? static_cast<std::uint16_t>(plane[at] | (plane[at + 1] << 8)) : plane[at];
  };
  const auto store = [&](std::uint8_t* at, std::uint16_t value) {
    if (spec.tenBit)
      p::storeHigh10(at, value);
    else
      *at = static_cast<std::uint8_t>(value);
  };
  for (int row = 0; row < spec.height; ++row) {
    std::uint8_t* out = picture->baseAddress(0) + static_cast<std::size_t>(row) * picture->bytesPerRow(0);
    for (int x = 0; x < spec.width; ++x) store(out + x * unit, sample(y, spec.width, x, row));
  }
  for (int row = 0; row < ch; ++row) {
    std::uint8_t* out = picture->baseAddress(1) + static_cast<std::size_t>(row) * picture->bytesPerRow(1);
    for (int x = 0; x < cw; ++x) {
      store(out + 2 * x * unit, sample(cb, cw, x, row));
      store(out + (2 * x + 1) * unit, sample(cr, cw, x, row));
    }
  }
  attachPatternColour(*picture, spec.colour);
  if (spec.reviewReference) {
    media::attachReviewReference(patternReviewReference(frame, spec.rate, spec.width, spec.height), *picture);
  }
  return picture;
}

}  // namespace qel::test_support
