// A video format as a DeckLink output needs it: size, exact rational frame
// rate, scan type, bit depth and whether the picture needs HDR.
//
// Holds the fields, the derived rate and display text and the matching
// rules; choosing a card's display mode for a format arrives with the
// DeckLink output backend.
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
  static DeckLinkVideoFormat progressive(std::int64_t width, std::int64_t height, std::int32_t rateNumerator,
                                         std::int32_t rateDenominator);
  static DeckLinkVideoFormat fromDisplayMode(const QELDisplayMode& mode);

  // Rates are equal when both pairs are identical (whatever their signs, so
  // 0/0 equals 0/0), or when all four terms are positive and N1·D2 = N2·D1.
  double framesPerSecond() const;
  // "3840x2160@50 fps", the rate printed with "%.4g".
  std::string summary() const;

  bool hasSameSize(const DeckLinkVideoFormat& other) const;
  bool matchesIgnoringScan(const DeckLinkVideoFormat& other) const;
  bool matches(const DeckLinkVideoFormat& other) const;
  // matches(), and bit depth and HDR need equal.
  friend bool operator==(const DeckLinkVideoFormat& a, const DeckLinkVideoFormat& b);
};

// N1/D1 (a card's unsigned terms) equals N2/D2: false when N1 or D1 is 0 or
// N2 or D2 is below 1, else whether the cross products agree. Unlike the
// format rules it has no shortcut for identical pairs: 0/0 never equals 0/0.
bool rationalRatesEqual(std::uint32_t n1, std::uint32_t d1, std::int32_t n2, std::int32_t d2);

}  // namespace qel::capture
