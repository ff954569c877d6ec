/*
 * Converts codes to light, summarises histograms and does the colour geometry. The light
 * statistics total the counts first to reject empty data, then read each bin index as a PQ code
 * through pqNits. The range check instead compares groups of bins around nominal black and white.
 * The matrix code solves for channel scales with determinant, and the triangle test needs only
 * cross products. No state is kept between calls, so they can run in any order.
 */
#include "color/scopes/video_scope_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "color/pq_curve.hpp"

namespace qel::color {
namespace {

// BT.2100 HLG constants and the reference display the scopes assume.
constexpr double hlgA = 0.17883277;
constexpr double hlgB = 0.28466892;
constexpr double hlgC = 0.55991073;
constexpr double hlgDisplayPeakNits = 1000.0;
constexpr double hlgSystemGammaMinusOne = 0.2;

// The total is 64 bits wide because adding several 32-bit counts could overflow 32 bits.
std::uint64_t sum(std::span<const std::uint32_t> bins) {
  std::uint64_t total = 0;
  for (const std::uint32_t count : bins) total += count;
  return total;
}

// Clamped to 0...1; NaN (which no caller produces) reads as 0 so that no
// NaN reaches the power functions and from there a code conversion.
double unitClamped(double value) {
  if (!(value > 0)) return 0;
  return std::min(value, 1.0);
}

double hlgSceneLight(double code) {
  const double e = unitClamped(code);
  // The two branches meet at 0.5: the square gives 0.25 / 3 = 0.0833, and the exponential gives
  // about (0.7153 + 0.2847) / 12, the same value.
  if (e <= 0.5) return e * e / 3.0;
  return (std::exp((e - hlgC) / hlgA) + hlgB) / 12.0;
}

double cross(ScopePoint a, ScopePoint b) { return a.x * b.y - a.y * b.x; }
ScopePoint minus(ScopePoint a, ScopePoint b) { return {a.x - b.x, a.y - b.y}; }

}  // namespace

double VideoScopeMath::pqNits(double code) { return detail::pqLight(unitClamped(code)); }

double ScopePQ::encode(double nits) {
  // Written as a negated comparison so that NaN also returns 0.
  if (!(nits > 0)) return 0;
  if (nits >= detail::kPQPeakNits) return 1;
  return detail::pqSignal(nits);
}

std::array<double, 3> VideoScopeMath::hlgDisplayNits(double red, double green, double blue) {
  const double r = hlgSceneLight(red);
  const double g = hlgSceneLight(green);
  const double b = hlgSceneLight(blue);
  // The floor only keeps the power finite for black; black stays black
  // because the gain multiplies zero channels.
  const double ys = std::max(0.2627 * r + 0.678 * g + 0.0593 * b, 1e-6);
  // One gain from the weighted luminance multiplies all three channels, which keeps their ratios.
  // Full white has ys = 1, so each channel comes out at about 1000 cd/m².
  const double gain = std::pow(ys, hlgSystemGammaMinusOne) * hlgDisplayPeakNits;
  return {r * gain, g * gain, b * gain};
}

double VideoScopeMath::percentileNits(std::span<const std::uint32_t> histogram, double fraction) {
  const std::size_t n = histogram.size();
  if (n == 0) return 0;
  const std::uint64_t total = sum(histogram);
  // A single bin would make lastBin 0 and the code 0 / 0, so it leaves here together with an empty
  // count.
  if (n == 1 || total == 0) return 0;
  const double target = static_cast<double>(total) * fraction;
  const double lastBin = static_cast<double>(n - 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    running += histogram[i];
    // With counts 1, 0, 2, 1 and fraction 0.5 the target is 2; the running count goes 1, 1, 3, so
    // bin 2 answers with code 2/3.
    if (static_cast<double>(running) >= target) return pqNits(static_cast<double>(i) / lastBin);
  }
  return detail::kPQPeakNits;
}

double VideoScopeMath::meanNits(std::span<const std::uint32_t> histogram) {
  const std::size_t n = histogram.size();
  if (n == 0) return 0;
  const std::uint64_t total = sum(histogram);
  if (total == 0) return 0;
  // The divisor is kept at 1 or more so that a lone bin reads as code 0 instead of dividing by
  // zero.
  const double divisor = static_cast<double>(std::max<std::size_t>(n - 1, 1));
  double weighted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (histogram[i] == 0) continue;
    weighted += pqNits(static_cast<double>(i) / divisor) * histogram[i];
  }
  return weighted / static_cast<double>(total);
}

VideoScopeRangeHint VideoScopeMath::rangeHint(std::span<const std::uint32_t> luma, int depth, bool fullRange,
                                              VideoScopeSignal::Transfer transfer, std::int64_t minimumSamples) {
  const std::uint64_t total = sum(luma);
  // The sign test must come before the cast, because a negative minimum would become a huge
  // unsigned number; zero or less therefore sets no minimum.
  if (total == 0 || (minimumSamples > 0 && total < static_cast<std::uint64_t>(minimumSamples))) {
    return VideoScopeRangeHint::unknown;
  }

  const bool tenBit = depth >= 10;
  const std::size_t black = tenBit ? 64 : 16;
  const std::size_t whiteLimit = tenBit ? 941 : 236;  // one above nominal white
  const std::size_t step = tenBit ? 2 : 1;            // codes per 8-bit code
  // A histogram of the wrong depth says nothing about this signal's levels.
  if (luma.size() < whiteLimit) return VideoScopeRangeHint::unknown;

  // The size check above keeps these slices in bounds. A histogram of exactly whiteLimit bins is
  // allowed and leaves the upper slice empty.
  const std::uint64_t below = sum(luma.first(black));
  const std::uint64_t above = sum(luma.subspan(whiteLimit));
  const double samples = static_cast<double>(total);

  if (!fullRange) {
    const double outside = static_cast<double>(below + above) / samples;
    // The comparison is strict: of 1000 samples, 10 outside the legal codes are still consistent,
    // while 11 give the hint.
    return outside > 0.01 ? VideoScopeRangeHint::signalledVideoLooksFull : VideoScopeRangeHint::consistent;
  }

  // Full-range content rarely piles up at exactly video black with nothing
  // under it; video-range content mislabelled full does.
  const std::uint64_t near = sum(luma.subspan(black, step));
  // At 8 bits near is code 16 and next is 17 to 20; at 10 bits they are 64 to 65 and 66 to 73. An
  // even spread of 100 per code gives 400 against 1200 and fails the pile-up test, while 300 at
  // black against 400 just passes.
  const std::uint64_t next = sum(luma.subspan(black + step, 4 * step));
  const bool nothingBelow = below == 0;
  const bool enoughAtBlack = static_cast<double>(near) / samples >= 0.002;
  const bool pileUpAtBlack = 4 * near >= 3 * next;
  // PQ and HLG signals legitimately carry highlights above nominal white.
  const bool nothingAbove = transfer.kind != VideoScopeSignal::Transfer::Kind::gamma || above == 0;
  if (nothingBelow && enoughAtBlack && pileUpAtBlack && nothingAbove) {
    return VideoScopeRangeHint::signalledFullLooksVideo;
  }
  return VideoScopeRangeHint::consistent;
}

double VideoScopeMath::determinant(const ScopeMatrix3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

ScopeMatrix3 VideoScopeMath::rgbToXYZ(const ScopeTriangle& primaries, double whiteX, double whiteY) {
  ScopeMatrix3 p{};
  for (std::size_t j = 0; j < 3; ++j) {
    // Each column is a primary scaled to Y = 1, so every y must be nonzero, as must whiteY below.
    const auto [x, y] = primaries[j];
    p[0][j] = x / y;
    p[1][j] = 1.0;
    p[2][j] = (1.0 - x - y) / y;
  }
  const std::array<double, 3> w{whiteX / whiteY, 1.0, (1.0 - whiteX - whiteY) / whiteY};

  // Cramer's rule for P × S = W.
  std::array<double, 3> s{1.0, 1.0, 1.0};
  const double d = determinant(p);
  if (d != 0) {
    for (std::size_t j = 0; j < 3; ++j) {
      ScopeMatrix3 replaced = p;
      // Putting the white vector in column j makes the determinant ratio the scale of primary j.
      // With these scales, RGB (1, 1, 1) lands on the white point.
      for (std::size_t row = 0; row < 3; ++row) replaced[row][j] = w[row];
      s[j] = determinant(replaced) / d;
    }
  }

  ScopeMatrix3 result = p;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t j = 0; j < 3; ++j) result[row][j] *= s[j];
  }
  return result;
}

bool VideoScopeMath::contains(const ScopeTriangle& triangle, double x, double y) {
  const ScopePoint p{x, y};
  const auto& [p0, p1, p2] = triangle;
  // Each cross product's sign tells which side of one edge the point lies on. Edges run in a
  // consistent direction round the triangle, so an inside point gets matching signs whether the
  // corners wind clockwise or not.
  const std::array<double, 3> edges{cross(minus(p, p1), minus(p0, p1)), cross(minus(p, p2), minus(p1, p2)),
                                    cross(minus(p, p0), minus(p2, p0))};
  const bool anyNegative = std::ranges::any_of(edges, [](double v) { return v < 0; });
  const bool anyPositive = std::ranges::any_of(edges, [](double v) { return v > 0; });
  // Only mixed signs mean outside. For corners (0, 0), (1, 0), (0, 1), the point (0.25, 0.25)
  // gives 0.25, 0.5, 0.25 and is inside, while (1, 1) gives 1, -1, 1 and is outside.
  return !(anyNegative && anyPositive);
}

}  // namespace qel::color
