// Reading a finished measurement back: the slot's plots become images, its
// statistics histograms and a readout, its waveform counters the legacy
// snapshot. Runs on the renderer's scope delivery queue after the fence,
// from mapped memory only (no GL), and touches the engine only for the
// light maxima, the range filter and the slot's release.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>

#include "color/scopes/video_scope_math.hpp"
#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_engine.hpp"

namespace qel::media {

using color::VideoScopeKind;

namespace {

constexpr double kPeakLightFraction = 0.9999;
constexpr std::int64_t kRangeHintMinimumSamples = 10'000;
constexpr std::size_t kLightBins = 1024;
constexpr std::size_t kChannelBins = 256;
constexpr std::size_t kSnapshotColumns = 256;
constexpr std::size_t kSnapshotCodeBins = 1024;

// Frees the job's slot however the readback leaves.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F action) : action_(std::move(action)) {}
  ~OnExit() { action_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F action_;
};

// Counts in 64 bits, so a picture's worth of 32-bit counters cannot wrap.
std::uint64_t sum(std::span<const std::uint32_t> counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// Words [first, first + count) of `words`, shorter (or empty) where the
// memory ends early.
std::span<const std::uint32_t> words(std::span<const std::uint32_t> all, std::size_t first, std::size_t count) {
  if (first >= all.size()) return {};
  return all.subspan(first, std::min(count, all.size() - first));
}

std::uint32_t word(std::span<const std::uint32_t> all, std::size_t index) {
  return index < all.size() ? all[index] : 0;
}

// Each value divided by the largest; all 0 when the largest is 0.
std::vector<float> normalised(const std::vector<std::uint64_t>& values) {
  const std::uint64_t largest = values.empty() ? 0 : *std::ranges::max_element(values);
  std::vector<float> scaled(values.size(), 0.0F);
  if (largest == 0) return scaled;
  for (std::size_t index = 0; index < values.size(); ++index) {
    scaled[index] = static_cast<float>(static_cast<double>(values[index]) / static_cast<double>(largest));
  }
  return scaled;
}

std::vector<float> channelHistogram(std::span<const std::uint32_t> stats, std::size_t first) {
  const auto bins = words(stats, first, kChannelBins);
  std::vector<std::uint64_t> values(kChannelBins, 0);
  std::ranges::copy(bins, values.begin());
  return normalised(values);
}

// 256 luma values, each the sum of K / 256 neighbouring codes.
std::vector<float> lumaHistogram(std::span<const std::uint32_t> luma) {
  const std::size_t codesPerValue = std::max<std::size_t>(1, luma.size() / kChannelBins);
  std::vector<std::uint64_t> values(kChannelBins, 0);
  for (std::size_t code = 0; code < luma.size(); ++code)
    values[std::min(code / codesPerValue, kChannelBins - 1)] += luma[code];
  return normalised(values);
}

color::VideoScopeHistogram histograms(std::span<const std::uint32_t> stats, std::span<const std::uint32_t> luma) {
  return {
      .luma = lumaHistogram(luma),
      .red = channelHistogram(stats, kStatsRedFirst),
      .green = channelHistogram(stats, kStatsRedFirst + kChannelBins),
      .blue = channelHistogram(stats, kStatsRedFirst + 2 * kChannelBins),
  };
}

// The plot's size for this layout; zero for a kind without an image.
std::pair<std::int64_t, std::int64_t> imageSize(VideoScopeKind kind, const VideoScopeLayout& layout) {
  switch (kind) {
    case VideoScopeKind::waveform: return {layout.waveColumns, 256};
    case VideoScopeKind::parade: return {3 * layout.paradeColumns, 256};
    case VideoScopeKind::vectorscope:
    case VideoScopeKind::cie: return {256, 256};
    case VideoScopeKind::diamond: return {256, 512};
    case VideoScopeKind::histogram: break;
  }
  return {0, 0};
}

}  // namespace

std::optional<VideoScopeJobResult> VideoScopeJob::resolve(bool completed, bool wantsWaveform) {
  const OnExit release{[this] { releaseSlot(); }};
  if (!completed) return std::nullopt;

  const std::size_t codeBins = scopeCodeBins(signal_);
  const auto luma = words(memory_.stats, 0, codeBins);
  const auto layout = this->layout();

  VideoScopeJobResult result;
  auto& frame = result.frame;
  frame.traceAvailable = true;
  frame.depth = signal_.depth < 10 ? 8 : 10;
  frame.images = copyImages(layout);
  if (settings_.visibleKinds.contains(VideoScopeKind::histogram)) frame.histogram = histograms(memory_.stats, luma);
  frame.readout = readout(luma);
  frame.signal = signal_;
  if (wantsWaveform && settings_.visibleKinds.contains(VideoScopeKind::waveform)) {
    result.waveform = waveformSnapshot(layout);
  }
  return result;
}

std::map<VideoScopeKind, std::shared_ptr<const platform::Rgba8Image>> VideoScopeJob::copyImages(
    const VideoScopeLayout& layout) const {
  // The colour space is made once; every plot shares it.
  static const platform::ColorSpace sRGB = platform::ColorSpace::sRGB();
  std::map<VideoScopeKind, std::shared_ptr<const platform::Rgba8Image>> images;
  for (const auto& region : kScopeBinRegions) {
    if (!settings_.visibleKinds.contains(region.kind)) continue;
    const auto found = memory_.images.find(region.kind);
    if (found == memory_.images.end()) continue;
    const auto [width, height] = imageSize(region.kind, layout);
    const auto bytes = std::as_bytes(found->second);
    // Copied, so the image outlives the slot's next measurement; a plot
    // that cannot be made is left out and the others still go.
    auto image =
        platform::Rgba8Image::copyOf(width, height, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                     sRGB, platform::AlphaMode::premultiplied);
    if (image) images.emplace(region.kind, std::make_shared<const platform::Rgba8Image>(std::move(*image)));
  }
  return images;
}

std::optional<color::VideoScopeReadout> VideoScopeJob::readout(std::span<const std::uint32_t> luma) const {
  const std::uint64_t samples = sum(luma);
  if (samples == 0) return std::nullopt;
  const auto total = static_cast<double>(samples);
  const auto& stats = memory_.stats;
  color::VideoScopeReadout made;

  if (!signal_.fullRange) {
    const auto black = static_cast<std::size_t>(signal_.blackCode());
    const auto white = static_cast<std::size_t>(signal_.whiteCode());
    made.belowLegalFraction = static_cast<double>(sum(luma.first(std::min(black, luma.size())))) / total;
    made.aboveLegalFraction = white + 1 < luma.size() ? static_cast<double>(sum(luma.subspan(white + 1))) / total : 0.0;
  }

  if (signal_.transfer.kind == color::VideoScopeSignal::Transfer::Kind::pq) {
    const auto light = words(stats, kStatsLightFirst, kLightBins);
    const double cllNow = color::VideoScopeMath::percentileNits(light, kPeakLightFraction);
    const double fallNow = color::VideoScopeMath::meanNits(light);
    const auto [cllMax, fallMax] = engine_ ? engine_->raiseLightMaximums(cllNow, fallNow) : std::pair{cllNow, fallNow};
    made.light = color::VideoScopeLight{cllNow, fallNow, cllMax, fallMax};
  }

  if (settings_.visibleKinds.contains(VideoScopeKind::cie)) {
    const std::uint32_t tested = word(stats, kStatsGamutTested);
    made.outside709Fraction = tested == 0 ? 0.0 : double(word(stats, kStatsOutside709)) / double(tested);
    made.outsideP3Fraction = tested == 0 ? 0.0 : double(word(stats, kStatsOutsideP3)) / double(tested);
  }

  const auto occupied = [](std::uint32_t count) { return count != 0; };
  made.minLumaCode = static_cast<int>(std::ranges::find_if(luma, occupied) - luma.begin());
  made.maxLumaCode = static_cast<int>(
      luma.size() - 1 -
      static_cast<std::size_t>(std::ranges::find_if(luma.rbegin(), luma.rend(), occupied) - luma.rbegin()));

  made.chromaOutsideFraction = double(word(stats, kStatsChromaOutside)) / (2.0 * total);

  const auto hint = color::VideoScopeMath::rangeHint(luma, signal_.depth, signal_.fullRange, signal_.transfer,
                                                     kRangeHintMinimumSamples);
  made.rangeHint = engine_ ? engine_->filterRangeHint(hint, signal_) : hint;
  return made;
}

color::ScopeWaveformSnapshot VideoScopeJob::waveformSnapshot(const VideoScopeLayout& layout) const {
  // The older consumer reads 256 columns of 1024 bins whatever the depth;
  // 8-bit codes fill the low 256 bins of each. Waveform column j lands in
  // column j × 256 / columns, so column c gathers the j from
  // ceil(c × columns / 256) up to ceil((c + 1) × columns / 256). Each
  // column is written once, from its first source, and added to after:
  // the snapshot's memory is touched in one pass.
  const std::size_t codeBins = std::min<std::size_t>(scopeCodeBins(signal_), kSnapshotCodeBins);
  const auto columns = static_cast<std::size_t>(std::max<std::int64_t>(1, layout.waveColumns));
  const auto firstSource = [columns](std::size_t target) { return (target * columns + 255) / kSnapshotColumns; };
  const auto sourceColumn = [&](std::size_t column) {
    return words(memory_.bins, kWaveformFirstCounter + column * codeBins, codeBins);
  };
  color::ScopeWaveformSnapshot snapshot{{}, true};
  auto& counts = snapshot.counts;
  counts.reserve(kSnapshotColumns * kSnapshotCodeBins);
  for (std::size_t target = 0; target < kSnapshotColumns; ++target) {
    const std::size_t from = firstSource(target);
    const std::size_t to = std::min(firstSource(target + 1), columns);
    const std::size_t start = counts.size();
    if (from < to) {
      const auto first = sourceColumn(from);
      counts.insert(counts.end(), first.begin(), first.end());
    }
    counts.resize(start + kSnapshotCodeBins, 0);
    auto* column = counts.data() + start;
    for (std::size_t source = from + 1; source < to; ++source) {
      const auto more = sourceColumn(source);
      // Unsigned addition: counters wrap as the consumer expects.
      for (std::size_t bin = 0; bin < more.size(); ++bin) column[bin] += more[bin];
    }
  }
  return snapshot;
}

// ---- Engine state the readback steps ----

std::pair<double, double> VideoScopeEngine::raiseLightMaximums(double cll, double fall) {
  std::lock_guard lock(lock_);
  lightMaxCLL_ = std::max(lightMaxCLL_, cll);
  lightMaxFALL_ = std::max(lightMaxFALL_, fall);
  return {lightMaxCLL_, lightMaxFALL_};
}

color::VideoScopeRangeHint VideoScopeEngine::filterRangeHint(color::VideoScopeRangeHint hint,
                                                             const color::VideoScopeSignal& signal) {
  const double now = mediaTimeNow();
  const RangeFilterKey key{signal.depth, signal.fullRange, signal.transfer};
  std::lock_guard lock(lock_);
  if (rangeFilterKey_ != key) {
    rangeFilter_ = color::VideoScopeRangeHintFilter{kRangeFilterHold};
    rangeFilterKey_ = key;
  }
  return rangeFilter_.update(hint, now);
}

}  // namespace qel::media
