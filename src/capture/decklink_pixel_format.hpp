// The DeckLink pixel-format codes: the card API's four-character codes read
// as big-endian 32-bit numbers (except argb8, the API's plain number 32).
// The output schedules only yuv8, yuv10 and rgb10; the other two exist so a
// code read back from a card can be named.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace qel::capture {

struct DeckLinkPixelFormat {
  static constexpr std::int32_t yuv8 = 0x32767579;   // '2vuy': 8-bit YCbCr 4:2:2, UYVY byte order
  static constexpr std::int32_t yuv10 = 0x76323130;  // 'v210': 10-bit YCbCr 4:2:2
  static constexpr std::int32_t bgra8 = 0x42475241;  // 'BGRA'
  static constexpr std::int32_t argb8 = 32;
  static constexpr std::int32_t rgb10 = 0x72323130;  // 'r210': 10-bit RGB 4:4:4

  // The YUV formats in the order a display mode is sought for them: 10-bit
  // first, 8-bit when no mode takes 10-bit.
  static constexpr std::array<std::int32_t, 2> yuvFormats{yuv10, yuv8};

  // The output's pixel-format menu, in order. The 10-bit RGB entry is added
  // by the menu itself, only where allowsRGB10() holds.
  static constexpr std::array<std::pair<std::string_view, std::int32_t>, 2> menuOptions{{
      {"10-bit YUV 4:2:2 (v210)", yuv10},
      {"8-bit YUV 4:2:2 (UYVY)", yuv8},
  }};

  // 10-bit RGB travels only over SDI (connection bit 1) and optical SDI (4).
  static constexpr bool allowsRGB10(std::int64_t connection) { return connection == 1 || connection == 4; }
};

}  // namespace qel::capture
