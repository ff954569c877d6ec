// The scope job on the GPU (Mesa's software renderer here): what it clears
// and leaves alone, how it shares the slots, and its kernels against the
// CPU reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <thread>
#include <vector>

#include "color/scopes/video_scope_geometry.hpp"
#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "media/scopes/video_scope_reference.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/runtime/log.hpp"
#include "media/scopes/scope_test_frames.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"

namespace qel::media {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using namespace std::chrono_literals;
using color::VideoScopeKind;
using scope_test::Codes;
using scope_test::Pattern;
using scope_test::Planes;
using scope_test::Subsampling;

constexpr std::uint32_t kGuard = 0xA5A5A5A5u;

const std::set<VideoScopeKind> kAllKinds{VideoScopeKind::waveform,    VideoScopeKind::parade,
                                         VideoScopeKind::vectorscope, VideoScopeKind::cie,
                                         VideoScopeKind::histogram,   VideoScopeKind::diamond};

// What a finished job left in its slot, copied out.
struct Measured {
  VideoScopeLayout layout;
  std::vector<std::uint32_t> bins, stats;
  std::map<VideoScopeKind, std::vector<std::uint32_t>> images;
};

color::VideoScopeSignal signalOf(int depth, bool full, color::TransferFunction transfer,
                                 color::MatrixCoefficients matrix = color::MatrixCoefficients::bt709) {
  const auto primaries = transfer == color::TransferFunction::pq || transfer == color::TransferFunction::hlg
                             ? color::ColorPrimaries::rec2020
                             : color::ColorPrimaries::rec709;
  return color::VideoScopeSignal::fromColorModel(depth, full ? core::SignalRange::full : core::SignalRange::video,
                                                 matrix, transfer, primaries);
}

class VideoScopeJobTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto queue = gpu::GpuCommandQueue::createWorker("qel.test.scope-jobs", &context());
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    device_ = *queue;
    auto shaders = gpu::ShaderLibrary::locate();
    ASSERT_TRUE(shaders.has_value());
    engine_ = std::make_shared<VideoScopeEngine>(device_, p::SystemClocks::instance(),
                                                 VideoScopeEngine::Options{.shaderDirectory = shaders->directory()});
    engine_->prepareIfNeeded();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!engine_->inspect().ready && !engine_->prepareFailed() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(engine_->inspect().ready);
    ASSERT_EQ(engine_->inspect().slotCount, 3u);
  }

  void TearDown() override {
    if (device_) device_->sync([this] { textures_.clear(); });
    engine_.reset();
    device_.reset();
  }

  // A texture of the planes on the device, kept until the test ends.
  ScopeTextureSource upload(const Planes& planes, bool chroma) {
    const auto format = planes.sixteenBit ? (chroma ? gpu::GpuTextureFormat::rg16 : gpu::GpuTextureFormat::r16)
                                          : (chroma ? gpu::GpuTextureFormat::rg8 : gpu::GpuTextureFormat::r8);
    const auto& values = chroma ? planes.chroma : planes.luma;
    auto texture = device_->sync([&]() -> std::shared_ptr<gpu::GpuTexture> {
      auto made = gpu::GpuTexture::create(format, chroma ? planes.chromaWidth : planes.width,
                                          chroma ? planes.chromaHeight : planes.height);
      if (!made) return nullptr;
      const bool uploaded = planes.sixteenBit
                                ? made->upload(values).has_value()
                                : made->upload(std::vector<std::uint8_t>(values.begin(), values.end())).has_value();
      return uploaded ? std::make_shared<gpu::GpuTexture>(std::move(*made)) : nullptr;
    });
    EXPECT_NE(texture, nullptr);
    textures_.push_back(texture);
    return [texture]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return texture.get(); };
  }

  void fillSlots(std::uint32_t word) {
    auto buffer = device_->makeCommandBuffer();
    engine_->fillSlotsForTesting(word, *buffer);
    buffer->commit();
    buffer->waitUntilCompleted();
    ASSERT_EQ(buffer->status(), gpu::GpuCommandBufferStatus::completed);
  }

  // One job to completion; the slot read on a thread without a context.
  std::optional<Measured> measure(const Planes& planes, const color::VideoScopeSignal& signal,
                                  const color::VideoScopeSettings& settings) {
    auto luma = upload(planes, false);
    auto chroma = upload(planes, true);
    auto buffer = device_->makeCommandBuffer();
    auto job = engine_->makeJob(luma, chroma, signal, settings, *buffer);
    if (!job) return std::nullopt;
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), gpu::GpuCommandBufferStatus::completed);
    Measured measured;
    std::thread reader([&] {
      measured.layout = job->layout();
      measured.bins.assign(job->bins().begin(), job->bins().end());
      measured.stats.assign(job->stats().begin(), job->stats().end());
      for (const auto& region : kScopeBinRegions) {
        const auto image = job->image(region.kind);
        measured.images[region.kind].assign(image.begin(), image.end());
      }
    });
    reader.join();
    EXPECT_TRUE(job->resolve(buffer->status() == gpu::GpuCommandBufferStatus::completed, false).has_value());
    return measured;
  }

  std::shared_ptr<gpu::GpuCommandQueue> device_;
  std::shared_ptr<VideoScopeEngine> engine_;
  std::vector<std::shared_ptr<gpu::GpuTexture>> textures_;
};

Planes greyRamp(int depth, std::uint32_t width = 64, std::uint32_t height = 36) {
  return scope_test::makePlanes(Subsampling::s420, width, height, depth, [](std::uint32_t x, std::uint32_t) {
    return Codes{static_cast<int>(40 + x), 128, 128};
  });
}

std::uint64_t sumOf(std::span<const std::uint32_t> words) {
  std::uint64_t sum = 0;
  for (const auto word : words) sum += word;
  return sum;
}

// ---- Encoding ----

TEST_F(VideoScopeJobTest, HistogramAloneClearsAndFillsTheStatisticsOnly) {
  fillSlots(kGuard);
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::histogram};
  const auto measured = measure(greyRamp(8), signalOf(8, false, color::TransferFunction::gamma24), settings);
  ASSERT_TRUE(measured.has_value());
  EXPECT_TRUE(std::ranges::all_of(measured->bins, [](std::uint32_t word) { return word == kGuard; }));
  for (const auto& [kind, image] : measured->images) {
    EXPECT_TRUE(std::ranges::all_of(image, [](std::uint32_t word) { return word == kGuard; })) << int(kind);
  }
  const std::span stats{measured->stats};
  // 32 × 18 samples, each counted once in luma and once in every channel.
  EXPECT_EQ(sumOf(stats.first(256)), 576u);
  EXPECT_EQ(sumOf(stats.subspan(256, 1792)), 0u);  // the light histogram is PQ only
  for (std::size_t channel = 0; channel < 3; ++channel)
    EXPECT_EQ(sumOf(stats.subspan(2048 + 256 * channel, 256)), 576u);
  EXPECT_EQ(sumOf(stats.subspan(2816)), 0u);  // no chroma excursion, no CIE
}

TEST_F(VideoScopeJobTest, SlotsAreSharedInTurnAndAFullEngineRefusesWithoutChangingState) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::waveform};
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  const auto planes = greyRamp(8);
  auto luma = upload(planes, false);
  auto chroma = upload(planes, true);
  std::vector<std::shared_ptr<gpu::GpuCommandBuffer>> buffers;
  std::vector<std::shared_ptr<VideoScopeJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    buffers.push_back(device_->makeCommandBuffer());
    jobs.push_back(engine_->makeJob(luma, chroma, signal, settings, *buffers.back()));
    ASSERT_NE(jobs.back(), nullptr);
    EXPECT_EQ(jobs.back()->slotIndex(), static_cast<std::size_t>(i));
  }
  auto fourth = device_->makeCommandBuffer();
  EXPECT_EQ(engine_->makeJob(luma, chroma, signal, settings, *fourth), nullptr);
  EXPECT_EQ(engine_->inspect().busySlots, 3u);
  // Never committed: resolved as not completed, each frees its slot.
  EXPECT_FALSE(jobs[1]->resolve(false, false).has_value());
  EXPECT_EQ(engine_->inspect().busySlots, 2u);
  auto next = engine_->makeJob(luma, chroma, signal, settings, *fourth);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->slotIndex(), 1u);
  EXPECT_FALSE(next->resolve(false, false).has_value());
  EXPECT_FALSE(jobs[0]->resolve(false, false).has_value());
  EXPECT_FALSE(jobs[2]->resolve(false, false).has_value());
  EXPECT_EQ(engine_->inspect().busySlots, 0u);
  // The cursor stands after slot 1.
  auto after = engine_->makeJob(luma, chroma, signal, settings, *fourth);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->slotIndex(), 2u);
  after->resolve(false, false);
}

TEST_F(VideoScopeJobTest, AJobWhoseCommandsFailFreesItsSlotOnceResolvedAndLogsOnce) {
  test_support::LogCapture log{p::logger("qel.media.scopes")};
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::waveform};
  const auto planes8 = greyRamp(8);
  const auto planes10 = greyRamp(10);
  struct Case {
    const char* name;
    ScopeTextureSource luma, chroma;
    int depth;
  };
  const Case cases[] = {
      {"a texture that cannot be found",
       [] {
         return std::expected<gpu::GpuTexture*, gpu::GpuError>{
             std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, "gone"})};
       },
       upload(planes8, true), 8},
      {"8-bit planes for a 10-bit signal", upload(planes8, false), upload(planes8, true), 10},
      {"luma and chroma of different storage", upload(planes10, false), upload(planes8, true), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = device_->makeCommandBuffer();
    auto job = engine_->makeJob(c.luma, c.chroma, signalOf(c.depth, false, color::TransferFunction::gamma24), settings,
                                *buffer);
    ASSERT_NE(job, nullptr);
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_EQ(buffer->status(), gpu::GpuCommandBufferStatus::error);
    EXPECT_EQ(engine_->inspect().busySlots, 1u);
    EXPECT_FALSE(job->resolve(false, false).has_value());
    EXPECT_EQ(engine_->inspect().busySlots, 0u);
  }
  EXPECT_EQ(log.messages().size(), 1u);
}

// ---- Kernels against the reference ----

struct Comparison {
  std::uint64_t gpu = 0, reference = 0, same = 0;
};

Comparison compare(std::span<const std::uint32_t> gpuWords, std::span<const std::uint32_t> referenceWords) {
  Comparison result;
  for (std::size_t i = 0; i < gpuWords.size(); ++i) {
    result.gpu += gpuWords[i];
    result.reference += referenceWords[i];
    result.same += std::min(gpuWords[i], referenceWords[i]);
  }
  return result;
}

void expectNearlyEqual(std::span<const std::uint32_t> gpuWords, std::span<const std::uint32_t> referenceWords,
                       const char* what) {
  const auto c = compare(gpuWords, referenceWords);
  EXPECT_EQ(c.gpu, c.reference) << what;
  // At least 99.9 % in place; the small pictures here have fewer than 1000
  // samples, where that would forbid even one sample on a cell border that
  // the GPU's pow or exp rounds the other way.
  const std::uint64_t misplaced = c.reference - std::min(c.same, c.reference);
  EXPECT_LE(misplaced, std::max<std::uint64_t>(1, c.reference / 1000))
      << what << ": " << c.same << " of " << c.reference << " in place";
}

TEST_F(VideoScopeJobTest, KernelsMatchTheReference) {
  using TF = color::TransferFunction;
  struct Case {
    const char* name;
    Subsampling subsampling;
    int depth;
    bool full;
    TF transfer;
    Pattern pattern;
    bool high;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"4:2:0 8-bit video gamma ramp", Subsampling::s420, 8, false, TF::gamma24, Pattern::ramp, false, 64, 36},
      {"4:2:2 10-bit video PQ bars high", Subsampling::s422, 10, false, TF::pq, Pattern::bars, true, 96, 54},
      {"4:4:4 8-bit full HLG noise", Subsampling::s444, 8, true, TF::hlg, Pattern::noise, false, 96, 54},
      {"4:2:0 10-bit full gamma noise high", Subsampling::s420, 10, true, TF::gamma26, Pattern::noise, true, 64, 36},
      {"4:2:2 8-bit video HLG ramp", Subsampling::s422, 8, false, TF::hlg, Pattern::ramp, false, 96, 54},
      {"4:4:4 10-bit video PQ noise", Subsampling::s444, 10, false, TF::pq, Pattern::noise, false, 64, 36},
      {"4:2:0 8-bit video PQ bars", Subsampling::s420, 8, false, TF::pq, Pattern::bars, false, 96, 54},
      {"4:4:4 10-bit full gamma ramp high", Subsampling::s444, 10, true, TF::gamma24, Pattern::ramp, true, 96, 54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signal = signalOf(c.depth, c.full, c.transfer);
    const auto planes = scope_test::makePlanes(c.subsampling, c.width, c.height, c.depth,
                                               scope_test::pattern(c.pattern, signal, c.width, c.height));
    color::VideoScopeSettings settings;
    settings.visibleKinds = kAllKinds;
    settings.detail = c.high ? color::VideoScopeDetail::high : color::VideoScopeDetail::normal;
    settings.trace = color::VideoScopeTrace::high;
    const auto measured = measure(planes, signal, settings);
    ASSERT_TRUE(measured.has_value());
    const auto& layout = measured->layout;
    ASSERT_EQ(layout, VideoScopeLayout::make(c.high, {c.width, c.height}, {planes.chromaWidth, planes.chromaHeight}));

    std::vector<std::uint32_t> bins(kScopeBinCounters, 0);
    std::vector<std::uint32_t> stats(kStatsWords, 0);
    scopeSampleReference(planes.lumaPlane(), planes.chromaPlane(), sampleParameters(layout, signal, kAllKinds), bins,
                         stats);
    const std::span gpuBins{measured->bins};
    const std::span gpuStats{measured->stats};
    const std::uint32_t codes = scopeCodeBins(signal);
    const auto region = [&](std::span<const std::uint32_t> words, std::uint32_t first, std::uint64_t count) {
      return words.subspan(first, count);
    };
    // Counts of codes alone are exact.
    const auto waveCount = static_cast<std::uint64_t>(layout.waveColumns) * codes;
    EXPECT_TRUE(std::ranges::equal(region(gpuBins, 0, waveCount), region(bins, 0, waveCount))) << "waveform";
    EXPECT_TRUE(std::ranges::equal(gpuStats.first(codes), std::span{stats}.first(codes))) << "luma histogram";
    EXPECT_EQ(gpuStats[kStatsChromaOutside], stats[kStatsChromaOutside]);
    EXPECT_EQ(sumOf(gpuStats.first(codes)), static_cast<std::uint64_t>(layout.sampled.x * layout.sampled.y));
    // Counts through float arithmetic land in the same cells, nearly all.
    const auto paradeCount = 3 * static_cast<std::uint64_t>(layout.paradeColumns) * codes;
    expectNearlyEqual(region(gpuBins, kParadeFirstCounter, paradeCount), region(bins, kParadeFirstCounter, paradeCount),
                      "parade");
    for (const auto& [first, count, what] :
         {std::tuple{kVectorscopeFirstCounter, 65'536u, "vectorscope"}, std::tuple{kCIEFirstCounter, 65'536u, "CIE"},
          std::tuple{kDiamondFirstCounter, 131'072u, "diamond"}}) {
      expectNearlyEqual(region(gpuBins, first, count), region(bins, first, count), what);
    }
    expectNearlyEqual(gpuStats.subspan(kStatsLightFirst, 1024), std::span{stats}.subspan(kStatsLightFirst, 1024),
                      "light histogram");
    expectNearlyEqual(gpuStats.subspan(kStatsRedFirst, 768), std::span{stats}.subspan(kStatsRedFirst, 768),
                      "channel histograms");
    for (const auto word : {kStatsGamutTested, kStatsOutside709, kStatsOutsideP3}) {
      EXPECT_NEAR(gpuStats[word], stats[word], stats[kStatsGamutTested] / 1000.0) << "word " << word;
    }
    // Each image is the resolve of its bins.
    for (const auto& binRegion : kScopeBinRegions) {
      const auto params = resolveParameters(binRegion.kind, layout, signal, settings.trace);
      ASSERT_TRUE(params.has_value());
      std::vector<std::uint32_t> pixels(std::size_t{params->width} * params->height, 0);
      scopeResolveReference(gpuBins, *params, pixels);
      const auto& image = measured->images.at(binRegion.kind);
      int worst = 0;
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        for (int byte = 0; byte < 4; ++byte) {
          const int a = static_cast<int>((image[i] >> (8 * byte)) & 0xFF);
          const int b = static_cast<int>((pixels[i] >> (8 * byte)) & 0xFF);
          worst = std::max(worst, std::abs(a - b));
        }
      }
      EXPECT_LE(worst, 1) << "image of kind " << static_cast<int>(binRegion.kind);
    }
  }
}

// ---- Geometry ----

// The cell of the largest count in a 256-wide region.
std::pair<int, int> peakCell(std::span<const std::uint32_t> cells) {
  const auto at = static_cast<int>(std::ranges::max_element(cells) - cells.begin());
  return {at % 256, at / 256};
}

Planes solid(const color::VideoScopeSignal& signal, double r, double g, double b) {
  const auto codes = scope_test::encode(signal, r, g, b);
  return scope_test::makePlanes(Subsampling::s420, 64, 36, signal.depth,
                                [codes](std::uint32_t, std::uint32_t) { return codes; });
}

TEST_F(VideoScopeJobTest, FullRedLandsInItsVectorscopeTargetUnderEitherWeights) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::vectorscope};
  for (const auto matrix : {color::MatrixCoefficients::bt709, color::MatrixCoefficients::bt2020nc}) {
    SCOPED_TRACE(static_cast<int>(matrix));
    const auto signal = signalOf(8, false, color::TransferFunction::gamma24, matrix);
    const auto measured = measure(solid(signal, 1, 0, 0), signal, settings);
    ASSERT_TRUE(measured.has_value());
    const auto cells = std::span{measured->bins}.subspan(kVectorscopeFirstCounter, 65'536);
    const auto [cb, cr] = color::VideoScopeGeometry::chroma(1, 0, 0, signal.kr, signal.kb);
    const auto target = color::VideoScopeGeometry::vectorscopePoint(cb, cr, {256, 256});
    const auto [x, y] = peakCell(cells);
    EXPECT_EQ(cells[static_cast<std::size_t>(y * 256 + x)], sumOf(cells));  // one cell
    // Inside the 8-wide target box.
    EXPECT_LE(std::abs(x + 0.5 - target.x), 4.0) << x << " vs " << target.x;
    EXPECT_LE(std::abs(y + 0.5 - target.y), 4.0) << y << " vs " << target.y;
  }
}

TEST_F(VideoScopeJobTest, D65GreyLandsOnTheWhitePointInCIE) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::cie};
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  const auto measured = measure(solid(signal, 0.5, 0.5, 0.5), signal, settings);
  ASSERT_TRUE(measured.has_value());
  const auto cells = std::span{measured->bins}.subspan(kCIEFirstCounter, 65'536);
  const auto white = color::VideoScopeGeometry::ciePoint(0.3127, 0.329, {256, 256});
  const auto [x, y] = peakCell(cells);
  EXPECT_EQ(x, static_cast<int>(std::floor(white.x)));
  EXPECT_EQ(y, static_cast<int>(std::floor(white.y)));
  EXPECT_EQ(cells[static_cast<std::size_t>(y * 256 + x)], 576u);
  EXPECT_EQ(measured->stats[kStatsGamutTested], 576u);
  EXPECT_EQ(measured->stats[kStatsOutside709], 0u);
  EXPECT_EQ(measured->stats[kStatsOutsideP3], 0u);
}

TEST_F(VideoScopeJobTest, SeventyFivePercentBarsMakeSixClustersAroundTheCentre) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::vectorscope};
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  const auto planes =
      scope_test::makePlanes(Subsampling::s420, 64, 36, 8, scope_test::pattern(Pattern::bars, signal, 64, 36));
  const auto measured = measure(planes, signal, settings);
  ASSERT_TRUE(measured.has_value());
  const auto cells = std::span{measured->bins}.subspan(kVectorscopeFirstCounter, 65'536);
  std::vector<std::pair<double, double>> targets;
  for (const auto& colour : scope_test::kBarColours) {
    const auto [cb, cr] =
        color::VideoScopeGeometry::chroma(0.75 * colour[0], 0.75 * colour[1], 0.75 * colour[2], signal.kr, signal.kb);
    const auto point = color::VideoScopeGeometry::vectorscopePoint(cb, cr, {256, 256});
    targets.emplace_back(point.x, point.y);
  }
  // Every lit cell within a code step of a target; every target lit.
  std::set<std::size_t> litTargets;
  for (std::size_t at = 0; at < cells.size(); ++at) {
    if (cells[at] == 0) continue;
    const double x = static_cast<double>(at % 256) + 0.5;
    const double y = static_cast<double>(at / 256) + 0.5;
    bool near = false;
    for (std::size_t t = 0; t < targets.size(); ++t) {
      if (std::hypot(x - targets[t].first, y - targets[t].second) <= 2.0) {
        near = true;
        litTargets.insert(t);
      }
    }
    EXPECT_TRUE(near) << "cell " << at % 256 << ", " << at / 256;
  }
  EXPECT_EQ(litTargets.size(), 8u);  // six colours, and white and black at the centre
  std::set<std::pair<int, int>> clusters;
  for (std::size_t t = 0; t < 6; ++t) {
    clusters.emplace(static_cast<int>(targets[t + 1].first), static_cast<int>(targets[t + 1].second));
  }
  EXPECT_EQ(clusters.size(), 6u);
}

TEST_F(VideoScopeJobTest, VideoRangeBlackAndWhiteLandOnTheirCodes) {
  color::VideoScopeSettings settings;
  settings.visibleKinds = {VideoScopeKind::waveform, VideoScopeKind::parade};
  for (const auto [depth, black, white] : {std::tuple{8, 16u, 235u}, std::tuple{10, 64u, 940u}}) {
    SCOPED_TRACE(depth);
    const auto signal = signalOf(depth, false, color::TransferFunction::gamma24);
    const auto planes = scope_test::makePlanes(Subsampling::s420, 64, 36, depth, [&](std::uint32_t x, std::uint32_t) {
      return x < 32 ? scope_test::encode(signal, 0, 0, 0) : scope_test::encode(signal, 1, 1, 1);
    });
    const auto measured = measure(planes, signal, settings);
    ASSERT_TRUE(measured.has_value());
    const auto& layout = measured->layout;
    const std::uint32_t codes = scopeCodeBins(signal);
    const auto expectOnly = [&](std::uint32_t first, std::int64_t columns, const char* what) {
      for (std::int64_t column = 0; column < columns; ++column) {
        const auto bins = std::span{measured->bins}.subspan(first + column * codes, codes);
        for (std::uint32_t code = 0; code < codes; ++code) {
          if (bins[code] != 0) EXPECT_TRUE(code == black || code == white) << what << " code " << code;
        }
      }
      EXPECT_GT(measured->bins[first + black], 0u) << what;
      EXPECT_GT(measured->bins[first + (columns - 1) * codes + white], 0u) << what;
    };
    expectOnly(kWaveformFirstCounter, layout.waveColumns, "waveform");
    expectOnly(kParadeFirstCounter, 3 * layout.paradeColumns, "parade");
  }
}

TEST_F(VideoScopeJobTest, ExtremeCodesAndMismatchedPlanesStayInsideTheirRegions) {
  fillSlots(kGuard);
  color::VideoScopeSettings settings;
  settings.visibleKinds = kAllKinds;
  for (const int depth : {8, 10}) {
    SCOPED_TRACE(depth);
    const auto signal = signalOf(depth, false, color::TransferFunction::pq);
    const int top = depth >= 10 ? 1023 : 255;
    // Top and bottom codes everywhere: R'G'B' far outside 0...1.
    auto planes = scope_test::makePlanes(Subsampling::s420, 96, 54, depth, [top](std::uint32_t x, std::uint32_t y) {
      return Codes{(x + y) % 2 ? top : 0, x % 3 ? top : 0, y % 2 ? 0 : top};
    });
    // A chroma plane larger than its luma calls for: clamped, not read past.
    planes.width = 20;
    planes.height = 10;
    planes.luma.resize(200);
    const auto measured = measure(planes, signal, settings);
    ASSERT_TRUE(measured.has_value());
    const auto& layout = measured->layout;
    const std::uint32_t codes = scopeCodeBins(signal);
    const std::pair<std::uint64_t, std::uint64_t> used[] = {
        {kWaveformFirstCounter, kWaveformFirstCounter + layout.waveColumns * codes},
        {kParadeFirstCounter, kParadeFirstCounter + 3 * layout.paradeColumns * codes},
        {kVectorscopeFirstCounter, kScopeBinCounters}};
    std::uint64_t guarded = 0;
    for (std::uint64_t at = 0; at < kScopeBinCounters; ++at) {
      const bool inside =
          std::ranges::any_of(used, [at](auto range) { return at >= range.first && at < range.second; });
      if (!inside) {
        ++guarded;
        ASSERT_EQ(measured->bins[at], kGuard) << "counter " << at;
      }
    }
    EXPECT_GT(guarded, 0u);
    const auto samples = static_cast<std::uint64_t>(layout.sampled.x * layout.sampled.y);
    EXPECT_EQ(sumOf(std::span{measured->bins}.subspan(kParadeFirstCounter, 3 * layout.paradeColumns * codes)),
              3 * samples);
    EXPECT_EQ(sumOf(std::span{measured->bins}.subspan(kDiamondFirstCounter, 131'072)), 2 * samples);
    EXPECT_EQ(sumOf(std::span{measured->stats}.first(codes)), samples);
    EXPECT_EQ(sumOf(std::span{measured->stats}.subspan(2820)), 0u);
  }
}

}  // namespace
}  // namespace qel::media
