// The output self-check's probe of the packers' colour transform, every
// condition of it, for a converter on either back end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::test_support {

// The buffer sizes follow from 48 x 32 pixels: v210 packs 6 pixels into 16 bytes, so a row has 8
// groups or 128 bytes, 4096 in all, and UYVY has 96 bytes a row, 3072 in all.
inline void expectColourTransformProbeHolds(capture::QELGpuConverter& conv) {
  namespace p = platform;
  using Bytes = std::vector<std::uint8_t>;
  // Reads a pixel of the first row: x = 44 is entry 2 of group 7.
  auto luma = [](const Bytes& rows, int x) {
    const auto group = p::unpackV210Group(std::span<const std::uint8_t, 16>(rows.data() + 16 * (x / 6), 16));
    return static_cast<int>(group.y[static_cast<std::size_t>(x % 6)]);
  };

  const auto hdr = conv.generateTestPattern(2, 48, 32, true, false, true);
  ASSERT_TRUE(hdr);
  // The tag has to be set before packing, as the pattern is packed as PQ below.
  hdr->attachments().set(p::kCVImageBufferTransferFunctionKey,
                         std::string(p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  Bytes v210(4096, 0);
  ASSERT_TRUE(conv.packBiplanarToV210(*hdr, v210, 128, true));
  std::vector<int> ramp;
  for (int x = 0; x <= 44; x += 4) ramp.push_back(luma(v210, x));
  EXPECT_EQ(ramp.front(), 64);
  EXPECT_GE(ramp.back(), 938);
  EXPECT_LE(ramp.back(), 940);
  // A step may fall by one code value to allow for rounding.
  for (std::size_t i = 1; i < ramp.size(); ++i) EXPECT_GE(ramp[i], ramp[i - 1] - 1) << i;
  EXPECT_GE(std::set<int>(ramp.begin(), ramp.end()).size(), 5u);
  // The ramp is grey, so chroma must stay within 2 of the neutral 512, or 128 in 8 bits.
  for (int g = 0; g < 8; ++g) {
    const auto group = p::unpackV210Group(std::span<const std::uint8_t, 16>(v210.data() + 16 * g, 16));
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(group.cb[k], 510);
      EXPECT_LE(group.cb[k], 514);
      EXPECT_GE(group.cr[k], 510);
      EXPECT_LE(group.cr[k], 514);
    }
  }
  Bytes uyvy(3072, 0);
  ASSERT_TRUE(conv.packBiplanarToUYVY(*hdr, uyvy, 96, true));
  // Four bytes hold Cb, Y, Cr, Y for two pixels, so byte 1 is the row's first luma and byte 95 its
  // last.
  for (int k = 0; k < 24; ++k) {
    EXPECT_GE(uyvy[4 * k], 126);
    EXPECT_LE(uyvy[4 * k], 130);
    EXPECT_GE(uyvy[4 * k + 2], 126);
    EXPECT_LE(uyvy[4 * k + 2], 130);
  }
  EXPECT_EQ(uyvy[1], 16);
  EXPECT_TRUE(uyvy[95] == 234 || uyvy[95] == 235) << int(uyvy[95]);

  const auto sdr = conv.generateTestPattern(2, 48, 32, true, false, false);
  ASSERT_TRUE(sdr);
  // For the SDR pattern the flag must change nothing, down to the byte.
  Bytes with(4096, 0), without(4096, 0);
  ASSERT_TRUE(conv.packBiplanarToV210(*sdr, with, 128, true));
  ASSERT_TRUE(conv.packBiplanarToV210(*sdr, without, 128, false));
  EXPECT_EQ(with, without);
}

}  // namespace qel::test_support
