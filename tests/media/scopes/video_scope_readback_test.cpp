// Reading a measurement back from hand-filled slot memory: no GPU, exact
// counts, and the engine's light maxima and range filter on manual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "color/scopes/video_scope_math.hpp"
#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::media {
namespace {

namespace p = platform;
using namespace std::chrono_literals;
using color::VideoScopeKind;
using color::VideoScopeRangeHint;

const std::set<VideoScopeKind> kAllKinds{VideoScopeKind::waveform,    VideoScopeKind::parade,
                                         VideoScopeKind::vectorscope, VideoScopeKind::cie,
                                         VideoScopeKind::histogram,   VideoScopeKind::diamond};

// A 1080p frame with 960 × 540 chroma at normal detail: 480 waveform
// columns, 240 parade columns.
const VideoScopeLayout kLayout = VideoScopeLayout::make(false, {1920, 1080}, {960, 540});

color::VideoScopeSignal signalOf(int depth, bool full, color::TransferFunction transfer) {
  return color::VideoScopeSignal::fromColorModel(depth, full ? core::SignalRange::full : core::SignalRange::video,
                                                 color::MatrixCoefficients::bt709, transfer,
                                                 color::ColorPrimaries::rec709);
}

// Slot storage in plain memory, zeroed, sized as the engine's.
struct SlotFill {
  std::vector<std::uint32_t> bins = std::vector<std::uint32_t>(kScopeBinCounters, 0);
  std::vector<std::uint32_t> stats = std::vector<std::uint32_t>(kStatsWords, 0);
  std::map<VideoScopeKind, std::vector<std::uint32_t>> images;

  SlotFill() {
    for (const auto& [kind, bytes] : VideoScopeEngine::kImageBytes) images[kind].assign(bytes / 4, 0);
  }

  ScopeSlotMemory memory() const {
    ScopeSlotMemory memory{bins, stats, {}};
    for (const auto& [kind, words] : images) memory.images.emplace(kind, words);
    return memory;
  }
};

// Gives each test a fresh engine with a single slot. Every helper call takes that slot and must
// give it back, or the next makeJobForTesting returns null. Light maxima and the range filter live
// in the engine, so they carry over between calls within one test.
class ScopeReadbackTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_->installSlotsForTesting(1); }

  std::optional<VideoScopeJobResult> resolve(const SlotFill& fill, const color::VideoScopeSignal& signal,
                                             const std::set<VideoScopeKind>& kinds = kAllKinds,
                                             bool wantsWaveform = false) {
    color::VideoScopeSettings settings;
    settings.visibleKinds = kinds;
    auto job = engine_->makeJobForTesting(fill.memory(), kLayout, signal, settings);
    EXPECT_NE(job, nullptr);
    if (!job) return std::nullopt;
    return job->resolve(true, wantsWaveform);
  }

  // For pictures that must have samples: a missing readout is recorded as a failure, and a default
  // one is returned so that nothing dereferences an empty optional.
  color::VideoScopeReadout readoutOf(const SlotFill& fill, const color::VideoScopeSignal& signal,
                                     const std::set<VideoScopeKind>& kinds = kAllKinds) {
    auto result = resolve(fill, signal, kinds);
    EXPECT_TRUE(result && result->frame.readout);
    return result && result->frame.readout ? *result->frame.readout : color::VideoScopeReadout{};
  }

  // Declared before engine_ because the engine's initializer takes it, and members are built in
  // declaration order.
  p::ManualClocks clocks_;
  std::shared_ptr<VideoScopeEngine> engine_ = std::make_shared<VideoScopeEngine>(nullptr, clocks_);
};

// ---- Readout ----

TEST_F(ScopeReadbackTest, LegalRangeAndCodeExtremesFollowDepthAndRange) {
  struct Case {
    std::string name;
    int depth;
    bool full;
    std::map<int, std::uint32_t> codes;  // luma code → count
    double below, above;
    int minimum, maximum;
  };
  const auto span = [](int from, int to) {
    std::map<int, std::uint32_t> codes;
    for (int code = from; code <= to; ++code) codes[code] = 1;
    return codes;
  };
  auto withEdges = span(16, 235);
  withEdges[15] = 1;
  withEdges[236] = 1;
  // Fractions are over all counted samples. The span holds 220 codes once each, so adding 15 and
  // 236 gives 1/222 on each side. The 10-bit counts total 10: two at 63 are below and three at 941
  // above, while 64 and 940 are still legal.
  const Case cases[] = {
      {"8-bit 16 to 235", 8, false, span(16, 235), 0, 0, 16, 235},
      {"8-bit with 15 and 236", 8, false, withEdges, 1.0 / 222, 1.0 / 222, 15, 236},
      {"10-bit limits 64 and 940", 10, false, {{63, 2}, {64, 1}, {940, 4}, {941, 3}}, 0.2, 0.3, 63, 941},
      {"full range", 8, true, {{0, 5}, {255, 5}}, 0, 0, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotFill fill;
    for (const auto& [code, count] : c.codes) fill.stats[static_cast<std::size_t>(code)] = count;
    const auto readout = readoutOf(fill, signalOf(c.depth, c.full, color::TransferFunction::gamma24));
    EXPECT_DOUBLE_EQ(readout.belowLegalFraction, c.below);
    EXPECT_DOUBLE_EQ(readout.aboveLegalFraction, c.above);
    EXPECT_EQ(readout.minLumaCode, c.minimum);
    EXPECT_EQ(readout.maxLumaCode, c.maximum);
  }
}

// The two luma words sum to 0x1FFFFFFFE, beyond 32 bits. A wrapped sum would push the chroma
// fraction to about 0.5 instead of 0.25, and a signed read would turn each count into −1.
TEST_F(ScopeReadbackTest, CountsAreUnsignedAndSummedWide) {
  SlotFill fill;
  fill.stats[100] = 0xFFFFFFFFu;
  fill.stats[101] = 0xFFFFFFFFu;
  fill.stats[kStatsChromaOutside] = 0xFFFFFFFFu;
  const auto readout = readoutOf(fill, signalOf(8, false, color::TransferFunction::gamma24));
  EXPECT_EQ(readout.belowLegalFraction, 0);
  EXPECT_DOUBLE_EQ(readout.chromaOutsideFraction, 0.25);  // one word over 2 × two words
}

TEST_F(ScopeReadbackTest, GamutFractionsOnlyWithTheCieScope) {
  SlotFill fill;
  fill.stats[128] = 10;
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  const auto hidden = readoutOf(fill, signal, {VideoScopeKind::waveform});
  EXPECT_EQ(hidden.outside709Fraction, std::nullopt);
  EXPECT_EQ(hidden.outsideP3Fraction, std::nullopt);
  const auto untested = readoutOf(fill, signal);
  EXPECT_EQ(untested.outside709Fraction, 0.0);
  EXPECT_EQ(untested.outsideP3Fraction, 0.0);
  fill.stats[kStatsGamutTested] = 10;
  fill.stats[kStatsOutside709] = 5;
  fill.stats[kStatsOutsideP3] = 2;
  const auto tested = readoutOf(fill, signal);
  EXPECT_EQ(tested.outside709Fraction, 0.5);
  EXPECT_EQ(tested.outsideP3Fraction, 0.2);
}

// All samples of a PQ picture in the light bin of `nits`.
SlotFill pqPicture(double nits) {
  SlotFill fill;
  fill.stats[512] = 100;
  // Light is binned by PQ signal, not by nits, and rounded to the nearest bin. Reading it back is
  // exact only to within a bin, hence the tolerances of 8 on 800 and 6 on 600.
  const auto bin = static_cast<std::size_t>(std::lround(color::ScopePQ::encode(nits) * 1023));
  fill.stats[kStatsLightFirst + bin] = 100;
  return fill;
}

// The steps build on each other through the engine: 800 nits sets the maxima, then 600 must change
// the current values and leave the maxima alone.
TEST_F(ScopeReadbackTest, LightMaximaRiseWithPQFramesOnlyAndRestartAfterAReset) {
  const auto pq = signalOf(10, false, color::TransferFunction::pq);
  const auto first = readoutOf(pqPicture(800), pq).light.value();
  EXPECT_NEAR(first.cllNow, 800, 8);
  EXPECT_EQ(first.cllMax, first.cllNow);
  EXPECT_EQ(first.fallMax, first.fallNow);
  const auto second = readoutOf(pqPicture(600), pq).light.value();
  EXPECT_NEAR(second.cllNow, 600, 6);
  EXPECT_EQ(second.cllMax, first.cllNow);
  EXPECT_EQ(second.fallMax, first.fallNow);

  // The same kind of bins under HLG or gamma 2.4 gives no light values; 1000 nits would raise the
  // stored maximum if it were counted.
  for (const auto transfer : {color::TransferFunction::hlg, color::TransferFunction::gamma24}) {
    EXPECT_EQ(readoutOf(pqPicture(1000), signalOf(10, false, transfer)).light, std::nullopt);
    EXPECT_EQ(engine_->inspect().lightMaxCLL, first.cllNow);
  }

  engine_->resetLightMaximums();
  const auto third = readoutOf(pqPicture(600), pq).light.value();
  EXPECT_EQ(third.cllMax, third.cllNow);
  EXPECT_EQ(third.fallMax, third.fallNow);
}

TEST_F(ScopeReadbackTest, APictureWithoutSamplesHasNoReadoutAndStepsNothing) {
  engine_->seedForTesting(123, 45, color::VideoScopeRangeHintFilter{3.0},
                          signalOf(8, false, color::TransferFunction::gamma24));
  // Clears the filter after seeding, so a key present at the end would have come from the empty
  // picture.
  engine_->resetRangeFilter();
  auto fill = pqPicture(800);
  // Removes the luma samples but keeps 100 in the light bin near 800 nits, which would raise the
  // seeded 123 if light were read without checking for samples first.
  fill.stats[512] = 0;
  const auto result = resolve(fill, signalOf(10, false, color::TransferFunction::pq));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->frame.traceAvailable);
  EXPECT_EQ(result->frame.readout, std::nullopt);
  EXPECT_EQ(engine_->inspect().lightMaxCLL, 123);
  EXPECT_FALSE(engine_->inspect().hasRangeFilterKey);
}

// ---- Histograms ----

TEST_F(ScopeReadbackTest, HistogramsAreScaledByTheirOwnLargestAndLumaSumsCodes) {
  SlotFill fill;
  // Four 10-bit codes fold into each of the 256 values: 400 to 403 ÷ 4 give 100, with a sum of 4.
  // Code 8 gives value 2 with a count of 2, hence 0.5.
  for (std::size_t code = 400; code < 404; ++code) fill.stats[code] = 1;  // luma value 100 of a 10-bit picture
  fill.stats[8] = 2;                                                      // luma value 2
  fill.stats[kStatsRedFirst + 10] = 50;
  fill.stats[kStatsRedFirst + 11] = 25;
  // Green starts 256 words after red. Its huge count must not shrink the red bars, and blue, whose
  // largest count is 0, must come out as zeros rather than 0 ÷ 0.
  fill.stats[kStatsRedFirst + 256 + 3] = 0xFFFFFFFFu;
  const auto histogram = resolve(fill, signalOf(10, false, color::TransferFunction::gamma24))->frame.histogram.value();
  ASSERT_EQ(histogram.luma.size(), 256u);
  EXPECT_EQ(histogram.luma[100], 1.0F);
  EXPECT_EQ(histogram.luma[2], 0.5F);
  EXPECT_EQ(histogram.red[10], 1.0F);
  EXPECT_EQ(histogram.red[11], 0.5F);
  EXPECT_EQ(histogram.green[3], 1.0F);
  EXPECT_EQ(histogram.blue, std::vector<float>(256, 0.0F));

  EXPECT_EQ(
      resolve(fill, signalOf(10, false, color::TransferFunction::gamma24), {VideoScopeKind::waveform})->frame.histogram,
      std::nullopt);
}

// ---- Images ----

TEST_F(ScopeReadbackTest, ImagesAreCopiesOfTheVisibleKindsAtTheLayoutsSize) {
  SlotFill fill;
  fill.stats[128] = 1;
  // Adding the kind to the lowest byte gives each image its own colour, so swapped images show. In
  // little-endian order that byte is red, followed by green, blue and alpha.
  for (auto& [kind, words] : fill.images) words.assign(words.size(), 0x80402010u + static_cast<std::uint32_t>(kind));
  const std::set kinds{VideoScopeKind::waveform, VideoScopeKind::parade, VideoScopeKind::diamond,
                       VideoScopeKind::histogram};
  const auto frame = resolve(fill, signalOf(8, false, color::TransferFunction::gamma24), kinds)->frame;
  // An image still pointing into the slot would now read as 0 and fail the pixel check below.
  for (auto& [kind, words] : fill.images) words.assign(words.size(), 0);  // the slot reused

  // The histogram is visible but has no image, so four kinds give three. The parade is 3 × 240
  // wide.
  const std::map<VideoScopeKind, std::pair<int, int>> sizes{{VideoScopeKind::waveform, {480, 256}},
                                                            {VideoScopeKind::parade, {720, 256}},
                                                            {VideoScopeKind::diamond, {256, 512}}};
  ASSERT_EQ(frame.images.size(), sizes.size());
  for (const auto& [kind, size] : sizes) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto& image = *frame.images.at(kind);
    EXPECT_EQ(image.width(), size.first);
    EXPECT_EQ(image.height(), size.second);
    EXPECT_EQ(image.alphaMode(), p::AlphaMode::premultiplied);
    EXPECT_EQ(image.colorSpace(), p::ColorSpace::sRGB());
    EXPECT_EQ(image.pixel(size.first - 1, size.second - 1),
              (p::Rgba8{static_cast<std::uint8_t>(0x10 + static_cast<int>(kind)), 0x20, 0x40, 0x80}));
  }
}

TEST_F(ScopeReadbackTest, AnImageThatCannotBeMadeIsLeftOutAndTheOthersArrive) {
  SlotFill fill;
  // No luma counts are set either, so the other images have to arrive even though the frame has no
  // readout.
  fill.images[VideoScopeKind::vectorscope].resize(100);  // shorter than 256 × 256 pixels
  const auto frame = resolve(fill, signalOf(8, false, color::TransferFunction::gamma24))->frame;
  EXPECT_FALSE(frame.images.contains(VideoScopeKind::vectorscope));
  for (const auto kind :
       {VideoScopeKind::waveform, VideoScopeKind::parade, VideoScopeKind::cie, VideoScopeKind::diamond}) {
    EXPECT_TRUE(frame.images.contains(kind)) << static_cast<int>(kind);
  }
}

// ---- Waveform snapshot ----

TEST_F(ScopeReadbackTest, SnapshotFoldsColumnsWithWrapAroundAddition) {
  SlotFill fill;
  // 8-bit: column j's code b at j × 256 + b.
  fill.bins[0 * 256 + 5] = 1;
  fill.bins[1 * 256 + 5] = 2;
  fill.bins[479 * 256 + 7] = 4;
  // Folding adds in 32 bits, unlike the readout's sums: 0xFFFFFFFF + 2 wraps to 1.
  fill.bins[0 * 256 + 9] = 0xFFFFFFFFu;
  fill.bins[1 * 256 + 9] = 2;
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  const auto snapshot = resolve(fill, signal, kAllKinds, true)->waveform.value();
  // 256 columns × 1024 codes. The snapshot's stride is 1024 at both depths, while the bins use 256
  // for 8-bit, so an 8-bit code keeps its number.
  ASSERT_EQ(snapshot.counts.size(), 262'144u);
  EXPECT_TRUE(snapshot.traceAvailable);
  EXPECT_EQ(snapshot.counts[0 * 1024 + 5], 3u);
  EXPECT_EQ(snapshot.counts[255 * 1024 + 7], 4u);
  EXPECT_EQ(snapshot.counts[0 * 1024 + 9], 1u);

  SlotFill tenBit;
  tenBit.bins[2 * 1024 + 900] = 6;  // column 2 lands in 2 × 256 / 480 = 1
  EXPECT_EQ(resolve(tenBit, signalOf(10, false, color::TransferFunction::pq), kAllKinds, true)
                ->waveform->counts[1 * 1024 + 900],
            6u);

  // A snapshot needs both the request and a visible waveform scope.
  EXPECT_EQ(resolve(fill, signal, kAllKinds, false)->waveform, std::nullopt);
  EXPECT_EQ(resolve(fill, signal, {VideoScopeKind::parade}, true)->waveform, std::nullopt);
}

// ---- The slot ----

TEST_F(ScopeReadbackTest, EveryEndOfAJobFreesItsSlot) {
  const SlotFill fill;
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  color::VideoScopeSettings settings;
  settings.visibleKinds = kAllKinds;
  auto job = engine_->makeJobForTesting(fill.memory(), kLayout, signal, settings);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(engine_->makeJobForTesting(fill.memory(), kLayout, signal, settings), nullptr);
  // The job object still exists when busySlots is read next, so resolve itself has to release the
  // slot, even when passed false, and not leave it to the destructor.
  EXPECT_EQ(job->resolve(false, true), std::nullopt);
  EXPECT_EQ(engine_->inspect().busySlots, 0u);

  // A job dropped unresolved (its frame abandoned) gives its slot back too.
  job = engine_->makeJobForTesting(fill.memory(), kLayout, signal, settings);
  ASSERT_NE(job, nullptr);
  job.reset();
  // The job was never resolved, so the slot is free here only if destroying it gave it back.
  EXPECT_NE(engine_->makeJobForTesting(fill.memory(), kLayout, signal, settings), nullptr);
}

// ---- Range hint ----

// Luma codes that contradict the signal's range, 20,000 samples.
SlotFill contradicting(const color::VideoScopeSignal& signal) {
  SlotFill fill;
  // Half the samples sit where the signalled range does not expect them, the other half at a mid
  // code that fits both ranges. Video black depends on depth: 16 at 8 bits, 64 at 10.
  const bool tenBit = signal.depth >= 10;
  if (signal.fullRange) {
    fill.stats[tenBit ? 64 : 16] = 10'000;  // piled up at video black
  } else {
    fill.stats[0] = 10'000;  // below video black
  }
  fill.stats[tenBit ? 512 : 128] = 10'000;
  return fill;
}

SlotFill agreeing(const color::VideoScopeSignal& signal) {
  SlotFill fill;
  fill.stats[signal.depth >= 10 ? 512 : 128] = 20'000;
  return fill;
}

// Time moves only through advance, so the hold is tested at its edge: 2,900 ms is too short,
// exactly 3,000 ms is enough. The first contradicting readout starts the hold and still reports
// the earlier consistent.
TEST_F(ScopeReadbackTest, AMismatchShowsAfterThreeSecondsAndAgreementAtOnce) {
  const auto signal = signalOf(8, false, color::TransferFunction::gamma24);
  EXPECT_EQ(readoutOf(agreeing(signal), signal).rangeHint, VideoScopeRangeHint::consistent);
  EXPECT_EQ(readoutOf(contradicting(signal), signal).rangeHint, VideoScopeRangeHint::consistent);
  clocks_.advance(2900ms);
  EXPECT_EQ(readoutOf(contradicting(signal), signal).rangeHint, VideoScopeRangeHint::consistent);
  clocks_.advance(100ms);
  EXPECT_EQ(readoutOf(contradicting(signal), signal).rangeHint, VideoScopeRangeHint::signalledVideoLooksFull);
}

TEST_F(ScopeReadbackTest, ANewSignalOrAResetRestartsTheHold) {
  const auto base = signalOf(8, false, color::TransferFunction::gamma24);
  struct Case {
    std::string name;
    color::VideoScopeSignal next;
    bool resetFilter;
    VideoScopeRangeHint mismatch;
  };
  // The first three cases change one property of the base signal each; the last keeps the signal,
  // so only the explicit reset can restart the hold.
  const Case cases[] = {
      {"new depth", signalOf(10, false, color::TransferFunction::gamma24), false,
       VideoScopeRangeHint::signalledVideoLooksFull},
      {"new range", signalOf(8, true, color::TransferFunction::gamma24), false,
       VideoScopeRangeHint::signalledFullLooksVideo},
      {"new transfer", signalOf(8, false, color::TransferFunction::pq), false,
       VideoScopeRangeHint::signalledVideoLooksFull},
      {"filter reset", base, true, VideoScopeRangeHint::signalledVideoLooksFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine, so each clears the filter the previous one left. The discarded
    // readout after it starts the hold that the 3 s then complete.
    engine_->resetRangeFilter();
    readoutOf(contradicting(base), base);
    clocks_.advance(3s);
    ASSERT_EQ(readoutOf(contradicting(base), base).rangeHint, VideoScopeRangeHint::signalledVideoLooksFull);
    if (c.resetFilter) engine_->resetRangeFilter();
    // A restarted filter reports unknown, neither the old mismatch nor consistent, because no
    // agreeing picture has been seen since the restart.
    EXPECT_EQ(readoutOf(contradicting(c.next), c.next).rangeHint, VideoScopeRangeHint::unknown);
    clocks_.advance(3s);
    EXPECT_EQ(readoutOf(contradicting(c.next), c.next).rangeHint, c.mismatch);
  }
}

}  // namespace
}  // namespace qel::media
