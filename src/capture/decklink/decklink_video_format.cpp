/*
 * Compares and prints video formats, treating frame rates as fractions so that no rounding decides
 * a match. The comparisons build on each other: size, then rate, then scan type, then depth and
 * HDR for full equality. A change to ratesEqual() therefore reaches all of them except
 * hasSameSize().
 */
#include "capture/decklink/decklink_video_format.hpp"

#include <array>
#include <cstdio>
#include <tuple>

#include <fmt/format.h>

#include "capture/decklink/qel_display_mode.hpp"

namespace qel::capture {

namespace {

// The products are formed from 32-bit terms as unsigned 64-bit values, so
// they never overflow; callers pass only non-negative terms.
bool crossProductsEqual(std::uint64_t n1, std::uint64_t d1, std::uint64_t n2, std::uint64_t d2) {
  return n1 * d2 == n2 * d1;
}

// Identical pairs are equal whatever their signs (0/0 equals 0/0); other
// pairs only when all four terms are positive and the cross products agree.
bool ratesEqual(const DeckLinkVideoFormat& a, const DeckLinkVideoFormat& b) {
  const auto [n1, d1, n2, d2] = std::tuple{a.rateNumerator, a.rateDenominator, b.rateNumerator, b.rateDenominator};
  if (n1 == n2 && d1 == d2) return true;
  // Without this a negative term would become a huge unsigned one, and 0/0 would equal every rate
  // because both products are 0.
  if (n1 <= 0 || d1 <= 0 || n2 <= 0 || d2 <= 0) return false;
  // 30000/1001 equals 60000/2002, as both products are 60060000; 30/1 differs from 30000/1001,
  // with 30030 against 30000.
  return crossProductsEqual(n1, d1, n2, d2);
}

}  // namespace

bool rationalRatesEqual(std::uint32_t n1, std::uint32_t d1, std::int32_t n2, std::int32_t d2) {
  if (n1 == 0 || d1 == 0 || n2 < 1 || d2 < 1) return false;
  // Both signed terms are at least 1 here, so the casts keep their values.
  return crossProductsEqual(n1, d1, static_cast<std::uint32_t>(n2), static_cast<std::uint32_t>(d2));
}

DeckLinkVideoFormat DeckLinkVideoFormat::fromDisplayMode(const QELDisplayMode& mode) {
  // A mode supplies only size, rate and scan type. Compare the result with matches() when depth
  // and HDR should not count, since == looks at those too.
  return DeckLinkVideoFormat{.width = mode.width,
                             .height = mode.height,
                             .rateNumerator = mode.frameRateNumerator,
                             .rateDenominator = mode.frameRateDenominator,
                             .isProgressive = mode.isProgressive,
                             .bitDepth = std::nullopt,
                             .requiresHDR = false};
}

double DeckLinkVideoFormat::framesPerSecond() const {
  return static_cast<double>(rateNumerator) / static_cast<double>(rateDenominator);
}

std::string DeckLinkVideoFormat::summary() const {
  std::array<char, 32> rate{};
  // Four significant digits keep the fractional rates apart from the whole ones: 30000/1001 prints
  // as 29.97, 60000/1001 as 59.94 and 25/1 as 25.
  std::snprintf(rate.data(), rate.size(), "%.4g", framesPerSecond());
  return fmt::format("{}x{}@{} fps", width, height, rate.data());
}

bool DeckLinkVideoFormat::hasSameSize(const DeckLinkVideoFormat& other) const {
  return width == other.width && height == other.height;
}

bool DeckLinkVideoFormat::matchesIgnoringScan(const DeckLinkVideoFormat& other) const {
  return hasSameSize(other) && ratesEqual(*this, other);
}

bool DeckLinkVideoFormat::matches(const DeckLinkVideoFormat& other) const {
  return isProgressive == other.isProgressive && matchesIgnoringScan(other);
}

bool operator==(const DeckLinkVideoFormat& a, const DeckLinkVideoFormat& b) {
  // Formats with rates written differently, such as 25/1 and 50/2, can be equal, so a hash over
  // the raw fields would not agree with this operator.
  return a.matches(b) && a.bitDepth == b.bitDepth && a.requiresHDR == b.requiresHDR;
}

}  // namespace qel::capture
