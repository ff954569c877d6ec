// A video format as a DeckLink output needs it: size, exact rational frame
// rate, scan type, bit depth and whether the picture needs HDR.
//
// Holds the fields, the derived rate and display text and the matching
// rules; DeckLinkFrameRateMatcher chooses a card's display mode for one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::capture {

struct QELDisplayMode;

struct DeckLinkVideoFormat {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int32_t rateNumerator = 0;
  std::int32_t rateDenominator = 0;
  bool isProgressive = true;
  std::optional<std::int64_t> bitDepth;
  bool requiresHDR = false;

  // A progressive SDR format of unknown depth.
  static constexpr DeckLinkVideoFormat progressive(std::int64_t width, std::int64_t height,
                                                   std::int32_t rateNumerator, std::int32_t rateDenominator) {
    return DeckLinkVideoFormat{.width = width,
                               .height = height,
                               .rateNumerator = rateNumerator,
                               .rateDenominator = rateDenominator,
                               .isProgressive = true,
                               .bitDepth = std::nullopt,
                               .requiresHDR = false};
  }
  static DeckLinkVideoFormat fromDisplayMode(const QELDisplayMode& mode);

  // Rates are equal when both pairs are identical (whatever their signs, so
  // 0/0 equals 0/0), or when all four terms are positive and N1·D2 = N2·D1.
  double framesPerSecond() const;
  // Both rate terms at least 1.
  bool hasPositiveRate() const { return rateNumerator >= 1 && rateDenominator >= 1; }
  // "3840x2160@50 fps", the rate printed with "%.4g".
  std::string summary() const;

  bool hasSameSize(const DeckLinkVideoFormat& other) const;
  bool matchesIgnoringScan(const DeckLinkVideoFormat& other) const;
  bool matches(const DeckLinkVideoFormat& other) const;
  // matches(), and bit depth and HDR need equal.
  friend bool operator==(const DeckLinkVideoFormat& a, const DeckLinkVideoFormat& b);

  // Common broadcast formats, for callers that name one.
  static const DeckLinkVideoFormat hd1080p25;
  static const DeckLinkVideoFormat hd1080p2997;
  static const DeckLinkVideoFormat hd1080p50;
  static const DeckLinkVideoFormat hd1080p5994;
  static const DeckLinkVideoFormat uhd2160p25;
  static const DeckLinkVideoFormat uhd2160p2997;
  static const DeckLinkVideoFormat uhd2160p50;
  static const DeckLinkVideoFormat uhd2160p5994;
};

inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::hd1080p25 = progressive(1920, 1080, 25, 1);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::hd1080p2997 = progressive(1920, 1080, 30000, 1001);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::hd1080p50 = progressive(1920, 1080, 50, 1);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::hd1080p5994 = progressive(1920, 1080, 60000, 1001);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::uhd2160p25 = progressive(3840, 2160, 25, 1);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::uhd2160p2997 = progressive(3840, 2160, 30000, 1001);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::uhd2160p50 = progressive(3840, 2160, 50, 1);
inline constexpr DeckLinkVideoFormat DeckLinkVideoFormat::uhd2160p5994 = progressive(3840, 2160, 60000, 1001);

// N1/D1 (a card's unsigned terms) equals N2/D2: false when N1 or D1 is 0 or
// N2 or D2 is below 1, else whether the cross products agree. Unlike the
// format rules it has no shortcut for identical pairs: 0/0 never equals 0/0.
bool rationalRatesEqual(std::uint32_t n1, std::uint32_t d1, std::int32_t n2, std::int32_t d2);

}  // namespace qel::capture
