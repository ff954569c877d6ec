#include "frame_pattern.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::publish {
namespace {

// The luma ramp repeats every 47 samples along a row (4 × 47 = 188).
constexpr int kLumaPeriod = 47;

int codeBlockValue(bool set) { return set ? 235 : 16; }
// The check byte's blocks are dark and light grey: read the same way, but
// cheaper for a low-rate encoder than black and white.
int checkBlockValue(bool set) { return set ? 208 : 48; }

void storeSample(std::uint8_t* row, int x, int value, int bitDepth) {
  if (bitDepth == 8) {
    row[x] = static_cast<std::uint8_t>(value);
    return;
  }
  const int scaled = value << (bitDepth - 8);
  row[2 * x] = static_cast<std::uint8_t>(scaled & 0xFF);
  row[2 * x + 1] = static_cast<std::uint8_t>(scaled >> 8);
}

std::size_t bytesPerSample(int bitDepth) { return bitDepth == 8 ? 1 : 2; }

// Fills samples [from, to) of a row with `value`.
void fillRun(std::uint8_t* row, int from, int to, int value, int bitDepth) {
  if (from >= to) return;
  if (bitDepth == 8) {
    std::memset(row + from, value, static_cast<std::size_t>(to - from));
    return;
  }
  for (int x = from; x < to; ++x) storeSample(row, x, value, bitDepth);
}

// Repeats the first `period` samples of a row up to `width` by doubling copies.
void repeatPeriod(std::uint8_t* row, int period, int width, int bitDepth) {
  const std::size_t unit = bytesPerSample(bitDepth);
  int filled = std::min(period, width);
  while (filled < width) {
    const int count = std::min(filled, width - filled);
    std::memcpy(row + static_cast<std::size_t>(filled) * unit, row, static_cast<std::size_t>(count) * unit);
    filled += count;
  }
}

std::uint8_t* rowOf(const PlaneView& plane, int y) { return plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride; }

void drawLuma(const PlaneView& plane, int width, int bitDepth, std::uint32_t frame, bool flash) {
  const int block = frameCodeBlockSize(width);
  const int codeWidth = std::min(plane.width, block * kFrameCodeBits);
  const int checkWidth = std::min(plane.width, block * kFrameCheckBits);
  const std::uint8_t check = frameCheckByte(frame);
  for (int y = 0; y < plane.height; ++y) {
    std::uint8_t* row = rowOf(plane, y);
    if (flash) {
      fillRun(row, 0, plane.width, 235, bitDepth);
    } else {
      const int period = std::min(kLumaPeriod, plane.width);
      for (int x = 0; x < period; ++x) storeSample(row, x, patternSample(0, x, y, static_cast<int>(frame), width), bitDepth);
      repeatPeriod(row, period, plane.width, bitDepth);
    }
    if (y < block) {
      for (int bit = 0; bit * block < codeWidth; ++bit) {
        const int value = codeBlockValue((frame >> bit) & 1);
        fillRun(row, bit * block, std::min(codeWidth, (bit + 1) * block), value, bitDepth);
      }
    } else if (y >= plane.height - block && plane.height >= 2 * block) {
      for (int bit = 0; bit * block < checkWidth; ++bit) {
        const int value = checkBlockValue((check >> bit) & 1);
        fillRun(row, bit * block, std::min(checkWidth, (bit + 1) * block), value, bitDepth);
      }
    }
  }
}

void drawChroma(const PlaneView& plane, int planeIndex, int width, int bitDepth, std::uint32_t frame, bool flash) {
  if (flash) {
    for (int y = 0; y < plane.height; ++y) fillRun(rowOf(plane, y), 0, plane.width, 128, bitDepth);
    return;
  }
  if (planeIndex == 1) {
    // Cb depends on x only: one row, copied down.
    std::uint8_t* first = rowOf(plane, 0);
    for (int x = 0; x < plane.width; ++x)
      storeSample(first, x, patternSample(1, x, 0, static_cast<int>(frame), width), bitDepth);
    const std::size_t bytes = static_cast<std::size_t>(plane.width) * bytesPerSample(bitDepth);
    for (int y = 1; y < plane.height; ++y) std::memcpy(rowOf(plane, y), first, bytes);
    return;
  }
  // Cr depends on y only.
  for (int y = 0; y < plane.height; ++y)
    fillRun(rowOf(plane, y), 0, plane.width, patternSample(2, 0, y, static_cast<int>(frame), width), bitDepth);
}

void drawPatches(const std::array<PlaneView, 3>& planes, int width, int height, int bitDepth) {
  const auto layout = patchLayout(width, height);
  if (!layout) return;
  const auto& patches = programmePatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const int left = static_cast<int>(i) * layout->width;
    const int right = left + layout->width;
    for (int y = layout->top; y < layout->top + layout->height; ++y)
      fillRun(rowOf(planes[0], y), left, right, patches[i].y, bitDepth);
    for (int y = layout->top / 2; y < (layout->top + layout->height) / 2; ++y) {
      fillRun(rowOf(planes[1], y), left / 2, right / 2, patches[i].cb, bitDepth);
      fillRun(rowOf(planes[2], y), left / 2, right / 2, patches[i].cr, bitDepth);
    }
  }
}

}  // namespace

int frameCodeBlockSize(int width) { return width >= 512 ? 16 : 8; }

std::uint8_t frameCheckByte(std::uint32_t frame) {
  std::uint8_t crc = 0;
  for (const std::uint8_t byte : {static_cast<std::uint8_t>(frame), static_cast<std::uint8_t>(frame >> 8)}) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

int patternSample(int plane, int x, int y, int frame, int width, int height) {
  if (plane == 0) {
    const int block = frameCodeBlockSize(width);
    if (y < block && x < block * kFrameCodeBits) return codeBlockValue((frame >> (x / block)) & 1);
    if (height >= 2 * block && y >= height - block && x < block * kFrameCheckBits)
      return checkBlockValue((frameCheckByte(static_cast<std::uint32_t>(frame)) >> (x / block)) & 1);
    return 32 + (x * 4 + y * 2 + frame * 6) % 188;
  }
  if (plane == 1) return 96 + ((x * 3 + frame * 4) % 64);
  return 96 + ((y * 5 + frame * 2) % 64);
}

const std::array<PatternPatch, 8>& programmePatches() {
  static const std::array<PatternPatch, 8> patches{{
      {180, 128, 128},  // white
      {168, 44, 136},   // yellow
      {145, 147, 44},   // cyan
      {133, 63, 52},    // green
      {63, 193, 204},   // magenta
      {51, 109, 212},   // red
      {28, 212, 120},   // blue
      {16, 128, 128},   // black
  }};
  return patches;
}

std::optional<PatchLayout> patchLayout(int width, int height) {
  const int block = frameCodeBlockSize(width);
  PatchLayout layout;
  layout.top = 2 * block;
  layout.height = std::max(block, (height / 6) & ~1);
  layout.width = (width / static_cast<int>(programmePatches().size())) & ~1;
  if (layout.width < 2 || layout.top + layout.height > height) return std::nullopt;
  return layout;
}

void drawPattern(const std::array<PlaneView, 3>& planes, int width, int bitDepth, std::uint32_t frame,
                 bool withPatches, bool flash) {
  drawLuma(planes[0], width, bitDepth, frame, flash);
  drawChroma(planes[1], 1, width, bitDepth, frame, flash);
  drawChroma(planes[2], 2, width, bitDepth, frame, flash);
  if (withPatches && !flash) drawPatches(planes, width, planes[0].height, bitDepth);
}

}  // namespace qel::publish
