#include "capture/decklink_frame_rate_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qel::capture {

namespace {

struct Candidate {
  std::int64_t index = 0;
  bool inexactRate = false;
  double rateDistance = 0;
  bool otherScan = false;
};

// A source rate with a zero term makes every distance NaN; NaN compares
// false both ways and would leave the sort without a strict weak order, so
// NaN ranks after every number and equal to itself.
bool distanceLess(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

bool candidateLess(const Candidate& a, const Candidate& b) {
  if (a.inexactRate != b.inexactRate) return !a.inexactRate;
  if (distanceLess(a.rateDistance, b.rateDistance)) return true;
  if (distanceLess(b.rateDistance, a.rateDistance)) return false;
  if (a.otherScan != b.otherScan) return !a.otherScan;
  // Equal ranks keep the card's listing order.
  return a.index < b.index;
}

}  // namespace

std::optional<std::int64_t> DeckLinkFrameRateMatcher::bestModeIndex(
    std::span<const DeckLinkVideoFormat> modes, const DeckLinkVideoFormat& source,
    const std::function<bool(std::int64_t)>& isSupported) {
  const double sourceRate = source.framesPerSecond();
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto& mode = modes[i];
    if (!mode.hasSameSize(source) || !mode.hasPositiveRate()) continue;
    candidates.push_back(Candidate{.index = static_cast<std::int64_t>(i),
                                   .inexactRate = !mode.matchesIgnoringScan(source),
                                   .rateDistance = std::abs(mode.framesPerSecond() - sourceRate),
                                   .otherScan = mode.isProgressive != source.isProgressive});
  }
  std::ranges::sort(candidates, candidateLess);
  for (const auto& candidate : candidates) {
    if (isSupported(candidate.index)) return candidate.index;
  }
  return std::nullopt;
}

}  // namespace qel::capture
