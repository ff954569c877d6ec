#include "color/scopes/scope_luma_histogram.hpp"

#include <cmath>

namespace qel::color::ScopeLumaHistogram {
namespace {

constexpr double kImageFloor = 0.22;

// The image row each level of a column lands in. Rows never decrease as the
// level grows, so the levels of one cell are contiguous: a column is summed
// in one walk without a scratch buffer.
class ColumnRows {
 public:
  ColumnRows(const ScopeAxis& axis, int height)
      : minimum_(axis.minimumCode),
        span_(static_cast<double>(axis.maximumCode) - axis.minimumCode),
        lastRow_(height - 1),
        lastLevel_(std::clamp(axis.maximumCode, 0, levels - 1)) {}

  int lastLevel() const { return lastLevel_; }

  int row(int level) const {
    double fraction = 0;
    if (span_ >= 1) fraction = std::clamp((static_cast<double>(level) - minimum_) / span_, 0.0, 1.0);
    const double row = std::round(fraction * lastRow_);
    return std::clamp(static_cast<int>(row), 0, lastRow_);
  }

  // Calls visit(row, total) once per occupied cell of the column.
  template <class Visit>
  void forEachCell(std::span<const std::uint32_t> column, Visit&& visit) const {
    std::uint64_t total = 0;
    int currentRow = -1;
    for (int l = 0; l <= lastLevel_; ++l) {
      const std::uint32_t count = column[static_cast<std::size_t>(l)];
      if (count == 0) continue;
      const int r = row(l);
      if (r != currentRow) {
        if (total != 0) visit(currentRow, total);
        currentRow = r;
        total = 0;
      }
      total += count;
    }
    if (total != 0) visit(currentRow, total);
  }

 private:
  int minimum_;
  double span_;
  int lastRow_;
  int lastLevel_;
};

// The intensity formula over doubles, so that cell totals beyond 32 bits
// (many levels summed into one cell) take the same path as single counts.
double logIntensity(double count, double peak, double floor) {
  if (count == 0) return 0;
  const double p = std::max(peak, 8.0);
  const double ratio = std::max(std::log(1.0 + count) / std::log(1.0 + p), 0.0);
  return floor + (1.0 - floor) * std::min(ratio, 1.0);
}

}  // namespace

int level(float value, int depth) {
  if (std::isnan(value)) return 0;
  const double v = value;
  if (depth < 10) return static_cast<int>(std::clamp(std::round(v * 255.0), 0.0, 255.0));
  // Clamp before converting: anything past 65535 is level 1023 anyway.
  const double r = std::clamp(std::round(v * 65535.0), 0.0, 65535.0);
  return std::min(static_cast<int>(r) / 64, levels - 1);
}

double intensity(std::uint32_t count, std::uint32_t peak, double floor) { return logIntensity(count, peak, floor); }

std::vector<float> image(std::span<const std::uint32_t> counts, const ScopeAxis& axis, int height) {
  if (height < 1 || counts.size() < gridSize) return {};
  const ColumnRows rows(axis, height);
  const auto column = [&](int c) {
    return counts.subspan(static_cast<std::size_t>(c) * levels, static_cast<std::size_t>(levels));
  };

  std::uint64_t peak = 0;
  for (int c = 0; c < columns; ++c) {
    rows.forEachCell(column(c), [&](int, std::uint64_t total) { peak = std::max(peak, total); });
  }

  const auto rowCount = static_cast<std::size_t>(height);
  std::vector<float> pixels(std::size_t{columns} * rowCount, 0.0f);
  if (peak == 0) return pixels;
  for (int c = 0; c < columns; ++c) {
    float* out = pixels.data() + static_cast<std::size_t>(c) * rowCount;
    rows.forEachCell(column(c), [&](int row, std::uint64_t total) {
      out[row] = static_cast<float>(logIntensity(static_cast<double>(total), static_cast<double>(peak), kImageFloor));
    });
  }
  return pixels;
}

}  // namespace qel::color::ScopeLumaHistogram
