// The moving test pattern with its frame number burnt in as a block code,
// shared by the development publisher and the coded test material so that
// a picture from either is read the same way.
//
// The pattern is defined per sample in 8-bit code values (scaled to the
// picture's depth on write): a diagonal luma ramp and two chroma ramps that
// move with the frame number, and in the top-left corner 16 square blocks,
// one per bit of the frame number (least significant first), black (16)
// for 0 and white (235) for 1. In the bottom-left corner a row of 8 more
// blocks, dark grey (48) for 0 and light grey (208) for 1, holds the check
// byte of the number (a CRC-8 of its two bytes), so that a reader tells a
// damaged or mixed-up picture from a right one. (At the bottom and in grey
// because black and white blocks beside the code row cost a low-rate AV1
// encoder enough to blur the patches.) The blocks are 8
// samples wide below 512 samples of width and 16 from there on, wide enough
// to survive the encoders' quantisation.
//
// The publisher's programme adds, below the code row, colour patches of
// known values and, on flash frames, a white picture (the code kept).
//
// Thread note: plain functions on caller-owned memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel::publish {

inline constexpr int kFrameCodeBits = 16;
inline constexpr int kFrameCheckBits = 8;

int frameCodeBlockSize(int width);

// The check byte of the frame code of `frame` (its low 16 bits): CRC-8,
// polynomial x^8 + x^2 + x + 1, over the low byte then the high byte.
std::uint8_t frameCheckByte(std::uint32_t frame);

// The 8-bit value of plane `plane` (0 Y', 1 Cb, 2 Cr) at (x, y) of frame
// `frame` in a picture `width` samples wide (x, y in that plane's samples);
// given the picture's `height`, the check byte's row is there too.
int patternSample(int plane, int x, int y, int frame, int width, int height = 0);

// One colour patch of the programme: its 8-bit Y'CbCr code values.
struct PatternPatch {
  std::uint8_t y = 0;
  std::uint8_t cb = 0;
  std::uint8_t cr = 0;
  friend bool operator==(const PatternPatch&, const PatternPatch&) = default;
};

// White, yellow, cyan, green, magenta, red, blue, black at 75 % in BT.709
// video range.
const std::array<PatternPatch, 8>& programmePatches();

// Where the patches stand: a row of equal boxes across the picture, below
// the code row and above the bottom edge. Empty for pictures too small.
struct PatchLayout {
  int top = 0;
  int height = 0;
  int width = 0;  // per patch
};
std::optional<PatchLayout> patchLayout(int width, int height);

// One plane of a writable picture: 8-bit samples, or 16-bit little-endian
// containers for a deeper picture.
struct PlaneView {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;  // bytes per row
  int width = 0;
  int height = 0;
};

// Draws the pattern of `frame` into a 4:2:0 picture of `bitDepth` (8 or
// 10): planes Y', Cb, Cr. With `withPatches` the programme's patches are
// drawn, with `flash` a white picture; the code row is always there.
void drawPattern(const std::array<PlaneView, 3>& planes, int width, int bitDepth, std::uint32_t frame,
                 bool withPatches, bool flash);

// Reads the burnt-in frame number through `lumaAt(x, y)` (the luma sample
// at that place, in the picture's depth). No value when the picture is too
// small to hold the code.
template <class LumaAt>
std::optional<std::uint32_t> readFrameCode(int width, int height, int bitDepth, LumaAt&& lumaAt) {
  const int block = frameCodeBlockSize(width);
  if (width < block * kFrameCodeBits || height < block) return std::nullopt;
  const int threshold = 128 << (bitDepth - 8);
  std::uint32_t number = 0;
  for (int bit = 0; bit < kFrameCodeBits; ++bit) {
    if (lumaAt(bit * block + block / 2, block / 2) >= threshold) number |= 1u << bit;
  }
  return number;
}

// The frame code with its check byte as read from a picture.
struct FrameCodeReading {
  std::uint32_t number = 0;
  std::uint8_t check = 0;
  bool checkRight() const { return check == frameCheckByte(number); }
};

// Reads the frame number and the check byte below it. No value when the
// picture is too small to hold both.
template <class LumaAt>
std::optional<FrameCodeReading> readCheckedFrameCode(int width, int height, int bitDepth, LumaAt&& lumaAt) {
  const int block = frameCodeBlockSize(width);
  if (height < 2 * block) return std::nullopt;
  const auto number = readFrameCode(width, height, bitDepth, lumaAt);
  if (!number) return std::nullopt;
  const int threshold = 128 << (bitDepth - 8);
  FrameCodeReading reading{*number, 0};
  // Each grey block is read by the mean of its middle quarter, which rides
  // out the coding noise a single sample carries.
  const int top = height - block + block / 4;
  for (int bit = 0; bit < kFrameCheckBits; ++bit) {
    const int left = bit * block + block / 4;
    long sum = 0;
    for (int y = top; y < top + block / 2; ++y)
      for (int x = left; x < left + block / 2; ++x) sum += lumaAt(x, y);
    if (sum >= static_cast<long>(threshold) * (block / 2) * (block / 2))
      reading.check = static_cast<std::uint8_t>(reading.check | (1u << bit));
  }
  return reading;
}

}  // namespace qel::publish
