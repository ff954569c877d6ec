/*
 * Checks how VideoScopeLayout::make turns luma and chroma sizes into a sampling grid, and how that
 * grid reaches the bytes of two parameter blocks. Exact cases and a sweep over sizes come first;
 * the later tests hand layouts from make() to sampleParameters and resolveParameters together with
 * a signal. The blocks are read mostly by byte offset, through wordAt and floatAt, so a moved
 * field fails here even when its C++ name still matches. The tests share no state.
 */
#include "media/scopes/video_scope_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "color/scopes/video_scope_math.hpp"
#include "media/scopes/scope_kernel_params.hpp"

namespace qel::media {
namespace {

using color::VideoScopeKind;

TEST(VideoScopeLayoutTest, SamplesOnTheChromaGrid) {
  struct Case {
    const char* name;
    bool high;
    ScopeIntPair luma, chroma;
    VideoScopeLayout expected;
  };
  // Fills the struct by position, so the arguments have to follow its member order; the four
  // trailing counts share a type and would swap silently.
  const auto layout = [](ScopeIntPair luma, ScopeIntPair chroma, ScopeIntPair perChroma, ScopeIntPair step,
                         ScopeIntPair sampled, std::int64_t waveColumns, std::int64_t samplesPerColumn,
                         std::int64_t paradeColumns, std::int64_t columnsPerParade) {
    return VideoScopeLayout{luma,          chroma,          perChroma, step, sampled, waveColumns, samplesPerColumn,
                            paradeColumns, columnsPerParade};
  };
  // Sampling works on chroma positions: 960 chroma columns at step 2 give 480 samples. With high
  // set the step is 1, and the 960 samples are paired to stay at 480 waveform columns. Divisions
  // round down: 959 samples at 2 per column give 479 columns, and half of those give 239 parade
  // columns.
  const Case cases[] = {
      {"1080p 4:2:0",
       false,
       {1920, 1080},
       {960, 540},
       layout({1920, 1080}, {960, 540}, {2, 2}, {2, 2}, {480, 270}, 480, 1, 240, 2)},
      {"1080p 4:2:0 high",
       true,
       {1920, 1080},
       {960, 540},
       layout({1920, 1080}, {960, 540}, {2, 2}, {1, 1}, {960, 540}, 480, 2, 240, 2)},
      {"1080p 4:4:4",
       false,
       {1920, 1080},
       {1920, 1080},
       layout({1920, 1080}, {1920, 1080}, {1, 1}, {4, 4}, {480, 270}, 480, 1, 240, 2)},
      {"chroma below the target",
       false,
       {1440, 486},
       {720, 243},
       layout({1440, 486}, {720, 243}, {2, 2}, {1, 1}, {720, 243}, 360, 2, 180, 2)},
      {"2160p 4:2:0",
       false,
       {3840, 2160},
       {1920, 1080},
       layout({3840, 2160}, {1920, 1080}, {2, 2}, {4, 4}, {480, 270}, 480, 1, 240, 2)},
      {"2160p 4:2:0 high",
       true,
       {3840, 2160},
       {1920, 1080},
       layout({3840, 2160}, {1920, 1080}, {2, 2}, {2, 2}, {960, 540}, 480, 2, 240, 2)},
      // Odd luma: 2 × chroma − 1 still counts as subsampled.
      {"4:2:2 of odd width",
       false,
       {1917, 36},
       {959, 36},
       layout({1917, 36}, {959, 36}, {2, 1}, {1, 1}, {959, 36}, 479, 2, 239, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VideoScopeLayout::make(c.high, c.luma, c.chroma), c.expected);
  }
}

TEST(VideoScopeLayoutTest, EverySizeFitsTheRegionsAndCoversTheChroma) {
  for (const bool high : {false, true}) {
    for (std::int64_t chroma = 1; chroma <= 4096; ++chroma) {
      // Luma 1 and 4096 are paired with every chroma size, so the ratio has to stay at 1 or 2 even
      // for sizes that match no subsampling.
      for (const std::int64_t luma : {std::int64_t{1}, chroma, 2 * chroma - 1, 2 * chroma, std::int64_t{4096}}) {
        const auto l = VideoScopeLayout::make(high, {luma, luma}, {chroma, chroma});
        ASSERT_LE(l.waveColumns, 512) << chroma;
        ASSERT_LE(l.paradeColumns, 256) << chroma;
        ASSERT_GE(l.paradeColumns, 1) << chroma;
        // These are bin regions at 1024 codes a column: 512 × 1024 for the waveform, 3 × 256 ×
        // 1024 for the parade. A larger layout would count into the next region, since the parade
        // starts at 524,288 and the vectorscope at 1,310,720, the sum of both.
        ASSERT_LE(l.waveColumns * 1024, 524'288);
        ASSERT_LE(3 * l.paradeColumns * 1024, 786'432);
        // Every sample lies on the chroma grid, and the last one is within
        // a step of its edge.
        ASSERT_LE((l.sampled.x - 1) * l.step.x, chroma - 1) << chroma;
        // With the check above, this fixes sampled.x as chroma ÷ step rounded up: for 960 at step
        // 2 the last sample is at 958, and another would be at 960, past the edge at 959.
        ASSERT_GT(l.sampled.x * l.step.x, chroma - 1) << chroma;
        ASSERT_TRUE(l.lumaPerChroma.x == 1 || l.lumaPerChroma.x == 2);
      }
    }
  }
}

// A word of a parameter block at a byte offset.
template <class Block>
std::uint32_t wordAt(const Block& block, std::size_t offset) {
  // memcpy avoids alignment and aliasing trouble; the offset must leave four bytes inside the
  // block.
  std::uint32_t word = 0;
  std::memcpy(&word, reinterpret_cast<const std::byte*>(&block) + offset, 4);
  return word;
}

template <class Block>
float floatAt(const Block& block, std::size_t offset) {
  float value = 0;
  std::memcpy(&value, reinterpret_cast<const std::byte*>(&block) + offset, 4);
  return value;
}

// The matrix coefficients stay bt709 even for the case with rec2020 primaries.
color::VideoScopeSignal paramsSignal(int depth, bool full, color::TransferFunction transfer,
                                 color::ColorPrimaries primaries = color::ColorPrimaries::rec709) {
  return color::VideoScopeSignal::fromColorModel(depth, full ? core::SignalRange::full : core::SignalRange::video,
                                                 color::MatrixCoefficients::bt709, transfer, primaries);
}

TEST(ScopeKernelParamsTest, SampleBlockBytes) {
  const auto layout = VideoScopeLayout::make(false, {1920, 1080}, {960, 540});
  struct Case {
    const char* name;
    color::VideoScopeSignal signal;
    std::set<VideoScopeKind> kinds;
    std::uint32_t depthCode, full, mask, transfer;
    float exponent;
  };
  // Each kind sets its own mask bit: waveform bit 0, parade bit 1, histogram bit 4. The transfer
  // word is 0 for PQ, 1 for HLG and 2 for both gammas, which only the exponent tells apart; PQ and
  // HLG carry 2.4 too.
  const Case cases[] = {
      {"8-bit gamma 2.4, waveform",
       paramsSignal(8, false, color::TransferFunction::gamma24),
       {VideoScopeKind::waveform},
       8,
       0,
       0b1,
       2,
       2.4f},
      {"10-bit PQ, all kinds",
       paramsSignal(10, true, color::TransferFunction::pq, color::ColorPrimaries::rec2020),
       {VideoScopeKind::waveform, VideoScopeKind::parade, VideoScopeKind::vectorscope, VideoScopeKind::cie,
        VideoScopeKind::histogram, VideoScopeKind::diamond},
       10,
       1,
       0b111111,
       0,
       2.4f},
      {"HLG, CIE and diamond",
       paramsSignal(10, false, color::TransferFunction::hlg),
       {VideoScopeKind::cie, VideoScopeKind::diamond},
       10,
       0,
       0b101000,
       1,
       2.4f},
      {"gamma 2.6, histogram",
       paramsSignal(8, false, color::TransferFunction::gamma26),
       {VideoScopeKind::histogram},
       8,
       0,
       0b10000,
       2,
       2.6f},
      {"12-bit counts as 10",
       paramsSignal(12, false, color::TransferFunction::gamma24),
       {VideoScopeKind::parade},
       10,
       0,
       0b10,
       2,
       2.4f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = sampleParameters(layout, c.signal, c.kinds);
    const auto matrix = color::VideoScopeMath::rgbToXYZ(c.signal.primaries, c.signal.white.x, c.signal.white.y);
    // A matrix row takes 16 bytes, three floats and a zero, so the words after the matrix start at
    // byte 48.
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t column = 0; column < 3; ++column) {
        EXPECT_EQ(floatAt(params, 16 * row + 4 * column), static_cast<float>(matrix[row][column]));
      }
      EXPECT_EQ(floatAt(params, 16 * row + 12), 0.0f);
    }
    // Bytes 120 to 132 and 148 hold the first bin of each region: waveform, parade, vectorscope,
    // CIE and diamond. The last three are 256 × 256 = 65,536 apart. The diamond's word sits apart
    // from the others, after the floats at 136 to 144.
    const std::pair<std::size_t, std::uint32_t> words[] = {
        {48, 960},        {52, 540},         {56, 1920},   {60, 1080},     {64, 2},          {68, 2},
        {72, 2},          {76, 2},           {80, 480},    {84, 270},      {104, 480},       {108, 1},
        {112, 240},       {116, 2},          {120, 0},     {124, 524'288}, {128, 1'310'720}, {132, 1'376'256},
        {148, 1'441'792}, {88, c.depthCode}, {92, c.full}, {96, c.mask},   {100, c.transfer}};
    for (const auto& [offset, value] : words) EXPECT_EQ(wordAt(params, offset), value) << "at " << offset;
    EXPECT_EQ(floatAt(params, 136), static_cast<float>(c.signal.kr));
    EXPECT_EQ(floatAt(params, 140), static_cast<float>(c.signal.kb));
    EXPECT_EQ(floatAt(params, 144), c.exponent);
  }
}

TEST(ScopeKernelParamsTest, ResolveBlockPerKind) {
  // 720 × 243 chroma: samplesPerColumn 2, 360 waveform and 180 parade
  // columns, 2 waveform columns per parade column.
  const auto layout = VideoScopeLayout::make(false, {1440, 486}, {720, 243});
  struct Case {
    VideoScopeKind kind;
    bool tenBit;
    std::uint32_t mode, width, height, first, columns, codeBins;
    float scale;
    platform::gpu::GlslVec4 colour0, colour2;
  };
  const platform::gpu::GlslVec4 white{1, 1, 1, 1};
  // Column scopes scale by the samples in one column ÷ 32: 2 × 243 gives 15.1875, and a parade
  // column spans two waveform columns, giving 30.375. The others divide all 720 × 243 samples by
  // 1024 and leave columns and codeBins at 0. The parade is 3 × 180 = 540 wide.
  const Case cases[] = {
      {VideoScopeKind::waveform, false, 0, 360, 256, 0, 360, 256, 2.0f * 243 / 32, white, white},
      {VideoScopeKind::waveform, true, 0, 360, 256, 0, 360, 1024, 2.0f * 243 / 32, white, white},
      {VideoScopeKind::parade,
       true,
       0,
       540,
       256,
       524'288,
       180,
       1024,
       2.0f * 243 * 2 / 32,
       {1, 0.3f, 0.3f, 1},
       {0.35f, 0.45f, 1, 1}},
      {VideoScopeKind::vectorscope, false, 1, 256, 256, 1'310'720, 0, 0, 720.0f * 243 / 1024, white, white},
      {VideoScopeKind::cie, false, 2, 256, 256, 1'376'256, 0, 0, 720.0f * 243 / 1024, white, white},
      {VideoScopeKind::diamond, false, 1, 256, 512, 1'441'792, 0, 0, 720.0f * 243 / 1024, white, white},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const auto signal = paramsSignal(c.tenBit ? 10 : 8, false, color::TransferFunction::gamma24);
    // The trace setting may move only the gain at byte 76; the other checked fields stay the same
    // for all three.
    for (const auto [trace, gain] :
         {std::pair{color::VideoScopeTrace::low, 0.5f}, std::pair{color::VideoScopeTrace::normal, 1.0f},
          std::pair{color::VideoScopeTrace::high, 2.5f}}) {
      const auto params = resolveParameters(c.kind, layout, signal, trace);
      ASSERT_TRUE(params.has_value());
      EXPECT_EQ(params->colours[0], c.colour0);
      EXPECT_EQ(params->colours[2], c.colour2);
      const std::pair<std::size_t, std::uint32_t> words[] = {{48, c.mode},  {52, c.width},   {56, c.height},
                                                             {60, c.first}, {64, c.columns}, {68, c.codeBins}};
      for (const auto& [offset, value] : words) EXPECT_EQ(wordAt(*params, offset), value) << "at " << offset;
      EXPECT_EQ(floatAt(*params, 72), c.scale);
      EXPECT_EQ(floatAt(*params, 76), gain);
    }
  }
  // The histogram gets no resolve block, so callers must handle an empty result for it.
  EXPECT_FALSE(resolveParameters(VideoScopeKind::histogram, layout, paramsSignal(8, false, color::TransferFunction::pq),
                                 color::VideoScopeTrace::normal));
}

}  // namespace
}  // namespace qel::media
