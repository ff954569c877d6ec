#include "capture/output_test_motion_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "capture/decklink/decklink_timecode_math.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {

namespace {

namespace p = platform;

struct Levels {
  std::uint16_t black;
  std::uint16_t white;
  std::uint16_t neutral;
};

bool isWideFormat(p::FourCharCode format) {
  return format == p::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
         format == p::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange ||
         format == p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange ||
         format == p::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange ||
         format == p::kCVPixelFormatType_422YpCbCr10BiPlanarFullRange ||
         format == p::kCVPixelFormatType_444YpCbCr10BiPlanarFullRange;
}

// Writes samples of one plane, clipped to it, in the plane's sample size.
class PlaneWriter {
 public:
  PlaneWriter(p::PixelBuffer& buffer, std::size_t plane, bool wide, int samplesPerPixel)
      : buffer_(buffer),
        plane_(plane),
        wide_(wide),
        samplesPerPixel_(samplesPerPixel),
        width_(buffer.planeWidth(plane)),
        height_(buffer.planeHeight(plane)) {}

  int width() const { return width_; }
  int height() const { return height_; }

  // Sample `component` of pixel (x, y) of the plane.
  void put(int x, int y, int component, std::uint16_t code) { fillRect(x, y, x + 1, y + 1, component, code); }

  void fillRect(int left, int top, int right, int bottom, int component, std::uint16_t code) {
    left = std::max(0, left);
    right = std::min(right, width_);
    for (int y = std::max(0, top); y < std::min(bottom, height_); ++y) {
      // One row look-up per row: the band is redrawn on every frame.
      const auto row = buffer_.row(plane_, y);
      for (int x = left; x < right; ++x) store(row, x, component, code);
    }
  }

  // `codes[x - left]` into columns [left, left + codes.size()) of rows
  // [top, bottom).
  void copyRow(int left, int top, int bottom, const std::vector<std::uint16_t>& codes) {
    for (int y = std::max(0, top); y < std::min(bottom, height_); ++y) {
      const auto row = buffer_.row(plane_, y);
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const int x = left + static_cast<int>(i);
        if (x >= 0 && x < width_) store(row, x, 0, codes[i]);
      }
    }
  }

 private:
  void store(std::span<std::uint8_t> row, int x, int component, std::uint16_t code) const {
    const std::size_t index = static_cast<std::size_t>(x) * static_cast<std::size_t>(samplesPerPixel_) +
                              static_cast<std::size_t>(component);
    if (wide_) {
      if (2 * index + 1 < row.size()) p::storeHigh10(row.data() + 2 * index, code);
    } else if (index < row.size()) {
      row[index] = static_cast<std::uint8_t>(std::min<std::uint16_t>(code, 255));
    }
  }

  p::PixelBuffer& buffer_;
  std::size_t plane_;
  bool wide_;
  int samplesPerPixel_;
  int width_;
  int height_;
};

constexpr std::array<std::uint8_t, 5> kBlank{0, 0, 0, 0, 0};

void drawText(PlaneWriter& luma, const std::string& text, int left, int top, int cell, std::uint16_t white) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto glyph = motionOverlayGlyph(text[i]);
    const int glyphLeft = left + static_cast<int>(i) * 4 * cell;
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        if ((glyph[static_cast<std::size_t>(row)] & (4 >> column)) == 0) continue;
        const int x = glyphLeft + column * cell;
        const int y = top + row * cell;
        luma.fillRect(x, y, x + cell, y + cell, 0, white);
      }
    }
  }
}

int textWidth(const std::string& text, int cell) {
  return text.empty() ? 0 : 4 * cell * static_cast<int>(text.size()) - cell;
}

}  // namespace

MotionOverlayGeometry motionOverlayGeometry(int width, int height) {
  MotionOverlayGeometry g;
  g.bandHeight = height > 647 ? height / 9 : std::min(height, 72);
  g.bandTop = height - g.bandHeight;
  g.margin = width >= 480 ? width / 40 : 12;
  g.rampHeight = std::max(16, g.bandHeight / 3);
  g.rampSpan = std::max(1, width - 2 * g.margin - 1);
  g.cellSize = height >= 1620 ? 6 : (height >= 270 ? height / 270 : 1);
  g.textTop = std::min(g.bandTop + g.rampHeight + std::max(5, 2 * g.cellSize), height - 5 * g.cellSize);
  return g;
}

std::array<std::uint8_t, 5> motionOverlayGlyph(char character) {
  static constexpr std::array<std::array<std::uint8_t, 5>, 10> kDigits{{
      {7, 5, 5, 5, 7},
      {2, 6, 2, 2, 7},
      {7, 1, 7, 4, 7},
      {7, 1, 7, 1, 7},
      {5, 5, 7, 1, 1},
      {7, 4, 7, 1, 7},
      {7, 4, 7, 5, 7},
      {7, 1, 2, 2, 2},
      {7, 5, 7, 5, 7},
      {7, 5, 7, 1, 7},
  }};
  if (character >= '0' && character <= '9') return kDigits[static_cast<std::size_t>(character - '0')];
  if (character == ':') return {0, 2, 0, 2, 0};
  return kBlank;
}

bool outputTestUsesDropFrame(std::int32_t frameRateNumerator, std::int32_t frameRateDenominator) {
  if (frameRateDenominator != 1001) return false;
  const std::int64_t nominal =
      (static_cast<std::int64_t>(frameRateNumerator) + frameRateDenominator / 2) / frameRateDenominator;
  return nominal == 30 || nominal == 60;
}

int motionOverlayMarkerColumn(const MotionOverlayGeometry& geometry, std::int64_t frameNumber,
                              std::int32_t frameRateNumerator, std::int32_t frameRateDenominator) {
  const std::int64_t nominal =
      frameRateDenominator > 0
          ? (static_cast<std::int64_t>(frameRateNumerator) + frameRateDenominator / 2) / frameRateDenominator
          : 0;
  const std::int64_t period = std::max<std::int64_t>(1, nominal) * 4;
  const std::int64_t phase = ((frameNumber % period) + period) % period;
  return geometry.margin + static_cast<int>(static_cast<std::int64_t>(geometry.rampSpan) * phase / period);
}

std::string motionOverlayTimecodeText(std::int64_t frameNumber, std::int32_t frameRateNumerator,
                                      std::int32_t frameRateDenominator) {
  return DeckLinkTimecodeMath::components(frameNumber, frameRateNumerator, frameRateDenominator,
                                          outputTestUsesDropFrame(frameRateNumerator, frameRateDenominator))
      .text();
}

std::string motionOverlayCounterText(std::int64_t frameNumber) {
  char text[32];
  std::snprintf(text, sizeof text, "%010lld", static_cast<long long>(frameNumber));
  return text;
}

void drawMotionOverlay(platform::PixelBuffer& buffer, std::int64_t frameNumber, std::int32_t frameRateNumerator,
                       std::int32_t frameRateDenominator) {
  if (buffer.planeCount() < 2 || buffer.width() < 1 || buffer.height() < 1) return;
  const bool wide = isWideFormat(buffer.pixelFormat());
  const Levels levels = wide ? Levels{64, 940, 512} : Levels{16, 235, 128};
  const int width = buffer.width();
  const int height = buffer.height();
  const auto g = motionOverlayGeometry(width, height);

  PlaneWriter luma(buffer, 0, wide, 1);
  PlaneWriter chroma(buffer, 1, wide, 2);

  // Neutral chroma under the band, so the ramp and texts read as grey and
  // white on any pattern.
  const int chromaTop = static_cast<int>(static_cast<std::int64_t>(g.bandTop) * chroma.height() / height);
  const int chromaLeft = static_cast<int>(static_cast<std::int64_t>(g.margin) * chroma.width() / width);
  const int chromaRight = static_cast<int>(static_cast<std::int64_t>(width - g.margin) * chroma.width() / width);
  for (int component = 0; component < 2; ++component) {
    chroma.fillRect(chromaLeft, chromaTop, chromaRight, chroma.height(), component, levels.neutral);
  }

  const int rampBottom = std::min(height, g.bandTop + g.rampHeight);
  const double span = static_cast<double>(levels.white - levels.black);
  std::vector<std::uint16_t> ramp;
  for (int x = g.margin; x < width - g.margin; ++x) {
    ramp.push_back(static_cast<std::uint16_t>(levels.black +
                                              std::lround(static_cast<double>(x - g.margin) / g.rampSpan * span)));
  }
  luma.copyRow(g.margin, g.bandTop, rampBottom, ramp);

  const int marker = motionOverlayMarkerColumn(g, frameNumber, frameRateNumerator, frameRateDenominator);
  luma.fillRect(marker - 2, g.bandTop, marker + 3, rampBottom, 0, levels.white);

  const int s = g.cellSize;
  const std::string left = motionOverlayTimecodeText(frameNumber, frameRateNumerator, frameRateDenominator);
  const std::string right = motionOverlayCounterText(frameNumber);
  const int leftStart = g.margin;
  const int rightStart = width - g.margin - textWidth(right, s);
  for (const auto& [text, start] : {std::pair{&left, leftStart}, std::pair{&right, rightStart}}) {
    luma.fillRect(start - s, g.textTop - s, start + textWidth(*text, s) + s, g.textTop + 6 * s, 0, levels.black);
    drawText(luma, *text, start, g.textTop, s, levels.white);
  }
}

}  // namespace qel::capture
