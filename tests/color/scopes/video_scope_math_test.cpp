/*
 * Checks the arithmetic behind the video scopes: PQ and HLG codes to nits, light levels and range
 * verdicts read from histograms, RGB to XYZ matrices and points in gamut triangles. Most tests
 * walk a table of inputs and expected results and print the failing entry. The global allocation
 * functions are replaced for the whole test program, and two thread-local variables link them to
 * AllocationCounter, which switches counting on for its own lifetime. The last test runs the
 * calculations under such a counter, then proves with one deliberate allocation that the counter
 * works.
 */
#include "color/scopes/video_scope_math.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "color/scopes/video_scope_cie.hpp"
#include "color/scopes/video_scope_kind.hpp"

// ---- Allocation counting hook -------------------------------------------------
//
// The histogram mathematics runs once per measured picture on the scope
// engine's thread and must not allocate. These replacements of the global
// allocation functions count the allocations of the current thread while
// a test asks them to; otherwise they only forward to malloc and free. Every
// unaligned form is replaced so that no allocation made here is freed by a
// sanitizer's own operator delete (the aligned forms stay untouched and pair
// among themselves).

namespace {
// Both variables are per thread, so allocations on other threads neither disturb a running count
// nor need locking.
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;

// Follows the usual contract of operator new: on failure it calls the installed new-handler and
// tries again, and gives up with null only when no handler is set. A request counts once, however
// many retries it takes.
void* allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  // malloc(0) may return null, which would be mistaken for a failed allocation, so an empty
  // request asks for one byte.
  if (size == 0) size = 1;
  for (;;) {
    if (void* memory = std::malloc(size)) return memory;
    // Read afresh on each round, because a handler may install another one or remove itself.
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    handler();
  }
}

// The ordinary forms of operator new must never return null, so failure becomes an exception here.
// The nothrow forms call allocate directly and pass the null on.
void* allocateOrThrow(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}

// Counts the allocations made on this thread while alive.
class AllocationCounter {
 public:
  // Resets the total before switching counting on, so each counter starts at zero. Keep only one
  // alive per thread: a nested counter would wipe the outer count, and its destructor would stop
  // the counting for both.
  AllocationCounter() {
    tAllocations = 0;
    tCounting = true;
  }
  ~AllocationCounter() { tCounting = false; }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;
  // Reads the variable of the calling thread, so call it on the thread that built the counter and
  // before another counter is built there.
  std::size_t count() const { return tAllocations; }
};
}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// All the replaced forms of new take their memory from malloc, so each delete form can hand it to
// free. The sized forms have no use for the size.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace qel::color {
namespace {

namespace M = VideoScopeMath;
using Transfer = VideoScopeSignal::Transfer;
using H = VideoScopeRangeHint;
using Histogram = std::vector<std::uint32_t>;

// ---- PQ and HLG ---------------------------------------------------------------

TEST(VideoScopeMath, PqNits) {
  struct Case {
    double code;
    double nits;
  };
  // Codes outside 0...1 clamp to the ends (1.5 gives 10000, -0.2 gives 0) and NaN counts as black.
  const Case cases[] = {{0, 0}, {1, 10000}, {1.5, 10000}, {-0.2, 0}, {NAN, 0}, {0.508078421517399, 100}};
  for (const Case& c : cases) EXPECT_NEAR(M::pqNits(c.code), c.nits, 1e-6) << c.code;
  // The two ends must be exact, not merely within the tolerance used above.
  EXPECT_EQ(M::pqNits(1), 10000);
  EXPECT_EQ(M::pqNits(0), 0);
}

TEST(ScopePQ, EncodeAndRoundTrip) {
  EXPECT_NEAR(ScopePQ::encode(100), 0.508, 0.0005);
  EXPECT_EQ(ScopePQ::encode(10000), 1);
  // Light above the 10000 nit peak clamps to code 1. Negative light and NaN, below, become code 0.
  EXPECT_EQ(ScopePQ::encode(20000), 1);
  EXPECT_EQ(ScopePQ::encode(0), 0);
  EXPECT_EQ(ScopePQ::encode(-3), 0);
  EXPECT_EQ(ScopePQ::encode(NAN), 0);
  // The tolerance is relative, since the values span six decades: 0.01 nits may be off by 1e-11,
  // 1000 nits by 1e-6.
  for (const double nits : {0.01, 1.0, 10.0, 203.0, 1000.0, 4000.0, 9999.0}) {
    EXPECT_NEAR(M::pqNits(ScopePQ::encode(nits)), nits, nits * 1e-9) << nits;
  }
}

TEST(VideoScopeMath, HlgDisplayNits) {
  struct Case {
    std::array<double, 3> codes;
    std::array<double, 3> nits;
    double tolerance;
  };
  // Code 0.5 is scene light 0.5² / 3 = 0.08333 on all three channels, so the luminance is the
  // same. The display step multiplies by luminance to the power 0.2 and by 1000: 0.08333^1.2 *
  // 1000 = 50.697 nits.
  const Case cases[] = {
      {{1, 1, 1}, {1000, 1000, 1000}, 0.001},
      {{0, 0, 0}, {0, 0, 0}, 0},  // the 1e-6 floor only guards the power
      {{0.5, 0.5, 0.5}, {50.697028491100475, 50.697028491100475, 50.697028491100475}, 1e-9},
  };
  for (const Case& c : cases) {
    const auto nits = M::hlgDisplayNits(c.codes[0], c.codes[1], c.codes[2]);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(nits[i], c.nits[i], c.tolerance) << c.codes[i];
  }
  EXPECT_EQ(M::hlgDisplayNits(2, -1, 1), M::hlgDisplayNits(1, 0, 1));  // codes clamp to 0...1 first
  // Red alone: scene light 1 on red only, Ys = 0.2627.
  const auto red = M::hlgDisplayNits(1, 0, 0);
  // 0.2627^0.2 * 1000 is about 765.4 nits, below the 1000 of white, because the luminance of red
  // alone lowers the system gain.
  EXPECT_NEAR(red[0], std::pow(0.2627, 0.2) * 1000, 0.001);
  EXPECT_EQ(red[1], 0);
}

// ---- Light levels -------------------------------------------------------------

TEST(VideoScopeMath, PercentileNits) {
  // 100 samples in all, so a fraction reads as a percentage: the running sum is 10 from bin 0, 90
  // from bin 512 and 100 from bin 900.
  Histogram pq(1024, 0);
  pq[0] = 10;
  pq[512] = 80;
  pq[900] = 10;
  struct Case {
    const char* name;
    Histogram histogram;
    double fraction;
    double nits;
  };
  // Bin i of n stands for code i / (n - 1), and the answer is the first bin whose running sum
  // reaches fraction * total. For 0.5 the target is 50, passed at bin 512 with 90; for 0.9 it is
  // 90, met exactly there. A target of 150 is never reached and yields the peak. Fewer than two
  // bins or no samples give 0.
  const Case cases[] = {
      {"no bins", {}, 0.5, 0},
      {"one bin", {1000}, 0.5, 0},
      {"all zero", Histogram(1024, 0), 0.9999, 0},
      {"fraction 0 gives bin 0", pq, 0, 0},
      {"first bin reaching the target", pq, 0.5, M::pqNits(512.0 / 1023)},
      {"exactly reached", pq, 0.9, M::pqNits(512.0 / 1023)},
      {"fraction 1 gives the highest non-empty bin", pq, 1, M::pqNits(900.0 / 1023)},
      {"fraction above 1 reaches nothing", pq, 1.5, 10000},
      {"two bins", {0, 5}, 0.9999, 10000},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(M::percentileNits(c.histogram, c.fraction), c.nits) << c.name;

  Histogram emptyFirst(1024, 0);
  emptyFirst[700] = 3;
  EXPECT_EQ(M::percentileNits(emptyFirst, 0), 0);  // target 0 is reached at bin 0 already
}

TEST(VideoScopeMath, MeanNits) {
  Histogram halves(1024, 0);
  halves[0] = 7;
  halves[1023] = 7;
  Histogram mid(1024, 0);
  // Unequal counts show that bins are weighted by their samples: three parts of bin 512 and one
  // part of bin 256, divided by 4.
  mid[512] = 3;
  mid[256] = 1;
  struct Case {
    const char* name;
    Histogram histogram;
    double nits;
  };
  // The mean is taken over nits, not over codes: half the samples at 0 and half at 10000 give
  // 5000, whereas the middle code would give far less.
  const Case cases[] = {
      {"no bins", {}, 0},
      {"one bin", {12}, 0},  // a single bin is code 0: no light
      {"all zero", Histogram(1024, 0), 0},
      {"half black, half peak", halves, 5000},
      {"weighted", mid, (3 * M::pqNits(512.0 / 1023) + M::pqNits(256.0 / 1023)) / 4},
      {"two bins", {1, 1}, 5000},
  };
  for (const Case& c : cases) EXPECT_NEAR(M::meanNits(c.histogram), c.nits, 1e-9) << c.name;
}

TEST(VideoScopeMath, LightLevelsOfHugeCountsDoNotOverflow) {
  // The total is 1024 * (2^32 - 1), about 4.4e12. A 32-bit sum would wrap, so the running sums
  // must be wider than the bins.
  Histogram full(1024, 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(M::percentileNits(full, 1), 10000);
  EXPECT_GT(M::meanNits(full), 0);
}

// ---- Range verdict --------------------------------------------------------------

struct RangeCase {
  const char* name;
  int depth;
  bool fullRange;
  Transfer transfer;
  std::vector<std::pair<int, std::uint32_t>> counts;  // (code, count) besides the filler
  std::uint32_t filler;                               // samples at mid grey
  H expected;
};

// Builds the histogram a case describes. Depths of 10 and more get 1024 bins, others 256, and the
// filler lands in the middle bin (128 or 512), far from the black and white limits. Counts are
// added, so a code listed twice, or equal to the middle, accumulates.
Histogram lumaHistogram(const RangeCase& c) {
  Histogram h(c.depth >= 10 ? 1024 : 256, 0);
  h[h.size() / 2] = c.filler;
  for (const auto& [code, count] : c.counts) h[static_cast<std::size_t>(code)] += count;
  return h;
}

TEST(VideoScopeMath, RangeHint) {
  // A signal marked as video is suspect once more than 1 % of the samples lie outside 16...235:
  // 100 of 10000 passes, 110 does not. Codes 16 and 235 themselves are legal.
  const Transfer gamma = Transfer::gamma(2.4);
  // A signal marked as full looks like video when nothing lies below 16, enough samples pile up at
  // 16 (300 of 100000 do, 199 do not) and that pile is at least three quarters of the band
  // 17...20: 300 against 400 passes, against 401 fails. With gamma, one sample above white also
  // refutes it; with PQ or HLG it does not. In 10 bits the pile covers 64 and 65 and the band
  // 66...73.
  const RangeCase cases[] = {
      {"9999 samples", 8, false, gamma, {{0, 5000}}, 4999, H::unknown},
      {"9999 samples, full", 8, true, gamma, {{16, 9999}}, 0, H::unknown},
      {"video: 1 % above white is tolerated", 8, false, gamma, {{240, 100}}, 9900, H::consistent},
      {"video: 1.1 % above white", 8, false, gamma, {{240, 110}}, 9890, H::signalledVideoLooksFull},
      {"video: 1.1 % below black", 8, false, gamma, {{3, 110}}, 9890, H::signalledVideoLooksFull},
      {"video: at 235 and 16 is legal", 8, false, gamma, {{235, 500}, {16, 500}}, 9000, H::consistent},
      {"video: at 236 is above", 8, false, gamma, {{236, 500}}, 9500, H::signalledVideoLooksFull},
      {"full: pile-up at video black",
       8,
       true,
       gamma,
       {{16, 300}, {17, 50}, {18, 50}, {19, 50}, {20, 50}},
       99500,
       H::signalledFullLooksVideo},
      {"full: pile-up plus one highlight, gamma",
       8,
       true,
       gamma,
       {{16, 300}, {17, 50}, {18, 50}, {19, 50}, {20, 50}, {240, 1}},
       99499,
       H::consistent},
      {"full: pile-up plus one highlight, PQ",
       8,
       true,
       Transfer::pq(),
       {{16, 300}, {17, 50}, {18, 50}, {19, 50}, {20, 50}, {240, 1}},
       99499,
       H::signalledFullLooksVideo},
      {"full: pile-up plus one highlight, HLG",
       8,
       true,
       Transfer::hlg(),
       {{16, 300}, {240, 1}},
       99699,
       H::signalledFullLooksVideo},
      {"full: one sample below black", 8, true, gamma, {{16, 300}, {15, 1}}, 99699, H::consistent},
      {"full: too little at black", 8, true, gamma, {{16, 199}}, 99801, H::consistent},
      {"full: band above black is fuller", 8, true, gamma, {{16, 300}, {17, 401}}, 99299, H::consistent},
      {"full: three quarters is enough", 8, true, gamma, {{16, 300}, {20, 400}}, 99300, H::signalledFullLooksVideo},
      {"full: band ends at 20", 8, true, gamma, {{16, 300}, {21, 5000}}, 94700, H::signalledFullLooksVideo},
      {"10-bit video: 1.1 % below 64", 10, false, gamma, {{63, 110}}, 9890, H::signalledVideoLooksFull},
      {"10-bit video: at 940 is legal", 10, false, gamma, {{940, 500}}, 9500, H::consistent},
      {"10-bit video: 1.1 % at 941", 10, false, gamma, {{941, 110}}, 9890, H::signalledVideoLooksFull},
      {"10-bit full: pile-up over 64 and 65",
       10,
       true,
       gamma,
       {{64, 150}, {65, 150}, {66, 100}, {73, 100}},
       99500,
       H::signalledFullLooksVideo},
      {"10-bit full: band reaches 73", 10, true, gamma, {{64, 300}, {73, 401}}, 99299, H::consistent},
      {"10-bit full: 74 is outside the band",
       10,
       true,
       gamma,
       {{64, 300}, {74, 5000}},
       94700,
       H::signalledFullLooksVideo},
      {"12-bit uses 10-bit levels", 12, false, gamma, {{941, 110}}, 9890, H::signalledVideoLooksFull},
  };
  for (const RangeCase& c : cases) {
    // The last argument is the smallest number of samples that allows a verdict, hence the cases
    // with 9999.
    EXPECT_EQ(M::rangeHint(lumaHistogram(c), c.depth, c.fullRange, c.transfer, 10000), c.expected) << c.name;
  }
}

TEST(VideoScopeMath, RangeHintRejectsHistogramsThatCannotHoldTheLevels) {
  // 23500 samples are plenty, so the size decides: 235 bins end at code 234 and have no bin for
  // 235.
  EXPECT_EQ(M::rangeHint(Histogram(235, 100), 8, false, Transfer::gamma(2.4), 10000), H::unknown);
  // A 256-bin histogram cannot hold 10-bit levels.
  EXPECT_EQ(M::rangeHint(Histogram(256, 100), 10, false, Transfer::gamma(2.4), 10000), H::unknown);
  // With 236 bins the white limit is the end: nothing above.
  Histogram exact(236, 0);
  exact[100] = 20000;
  EXPECT_EQ(M::rangeHint(exact, 8, false, Transfer::gamma(2.4), 10000), H::consistent);
  // With a minimum of 0 the sample count cannot reject this, yet an empty histogram must still
  // give no verdict.
  EXPECT_EQ(M::rangeHint({}, 8, false, Transfer::gamma(2.4), 0), H::unknown);
}

// ---- Matrices and triangles -----------------------------------------------------

TEST(VideoScopeMath, Bt709RgbToXyz) {
  const ScopeMatrix3 m = M::rgbToXYZ(trianglePoints(VideoScopeGamut::rec709), 0.3127, 0.329);
  // The reference values are rounded to four decimals, so the tolerance is half a unit of the last
  // one.
  const ScopeMatrix3 expected{{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], expected[r][c], 0.00005) << r << "," << c;
  }
  // RGB white maps to the white point's XYZ.
  EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-12);
  // White has Y = 1, so its X is x / y, about 0.9505.
  EXPECT_NEAR(m[0][0] + m[0][1] + m[0][2], 0.3127 / 0.329, 1e-12);
}

TEST(VideoScopeMath, Bt2020LumaRow) {
  // The middle row gives the share of each primary in luminance, which for BT.2020 must reproduce
  // the standard's luma weights.
  const ScopeMatrix3 m = M::rgbToXYZ(trianglePoints(VideoScopeGamut::rec2020), 0.3127, 0.329);
  EXPECT_NEAR(m[1][0], 0.2627, 0.00005);
  EXPECT_NEAR(m[1][1], 0.6780, 0.00005);
  EXPECT_NEAR(m[1][2], 0.0593, 0.00005);
}

TEST(VideoScopeMath, SingularPrimariesKeepUnitScale) {
  // Three primaries at one point: no scale solves the white, so the columns
  // stay as they are.
  const ScopeTriangle collapsed{{{0.3, 0.4}, {0.3, 0.4}, {0.3, 0.4}}};
  const ScopeMatrix3 m = M::rgbToXYZ(collapsed, 0.3127, 0.329);
  // An unscaled column is (x / y, 1, z / y) with z = 1 - x - y: 0.3 / 0.4 = 0.75, 1 and 0.3 / 0.4
  // = 0.75.
  const ScopeMatrix3 expected{{{0.75, 0.75, 0.75}, {1, 1, 1}, {0.75, 0.75, 0.75}}};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(m[r][c], expected[r][c]);
  }
}

TEST(VideoScopeMath, Determinant) {
  EXPECT_EQ(M::determinant({{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}), 1);
  // The expected value is spelled out as the expansion along the first row: 2 * 1 - 0 + 1 * (-2) =
  // 0.
  EXPECT_EQ(M::determinant({{{2, 0, 1}, {1, 3, 2}, {1, 1, 1}}}), 2 * (3 - 2) - 0 + 1 * (1 - 3));
  // The second row is twice the first, so the matrix is singular.
  EXPECT_EQ(M::determinant({{{1, 2, 3}, {2, 4, 6}, {0, 1, 1}}}), 0);
}

TEST(VideoScopeMath, ContainsCountsEdgesAndCornersInside) {
  // Exact binary coordinates, so points on an edge are exactly on it.
  const ScopeTriangle t{{{0, 0}, {1, 0}, {0, 1}}};
  struct Case {
    const char* name;
    double x, y;
    bool inside;
  };
  // Just large enough to step off an edge. The cases cross each of the three edges by this amount.
  const double e = 1e-9;
  const Case cases[] = {
      {"corner", 0, 0, true},
      {"corner", 1, 0, true},
      {"corner", 0, 1, true},
      {"hypotenuse midpoint", 0.5, 0.5, true},
      {"bottom edge", 0.25, 0, true},
      {"left edge", 0, 0.75, true},
      {"centre", 0.25, 0.25, true},
      {"beyond the hypotenuse", 0.5 + e, 0.5 + e, false},
      {"below the bottom edge", 0.5, -e, false},
      {"left of the left edge", -e, 0.5, false},
      {"far away", 3, 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(M::contains(t, c.x, c.y), c.inside) << c.name << " " << c.x << "," << c.y;

  // Orientation plays no part.
  const ScopeTriangle reversed{t[2], t[1], t[0]};
  // Listing the corners backwards turns the winding from counter-clockwise to clockwise, which
  // flips the side that counts as inside for every edge.
  EXPECT_TRUE(M::contains(reversed, 0.25, 0.25));
  EXPECT_FALSE(M::contains(reversed, 0.5 + e, 0.5 + e));

  const ScopeTriangle rec709 = trianglePoints(VideoScopeGamut::rec709);
  // These coordinates have no exact binary form, unlike the ones above, and the corners must still
  // count as inside.
  for (const ScopePoint corner : rec709) EXPECT_TRUE(M::contains(rec709, corner.x, corner.y));
  EXPECT_TRUE(M::contains(rec709, 0.3127, 0.329));
  EXPECT_FALSE(M::contains(rec709, 0.17, 0.797));  // BT.2020 green
}

// ---- No allocation per picture --------------------------------------------------

TEST(VideoScopeMath, PerPictureMathematicsAllocatesNothing) {
  Histogram pq(1024, 0);
  // A repeatable spread of counts from 0 to 96. They add up to more than 46000, well over the
  // 10000 samples rangeHint asks for, so it does not return early.
  for (std::size_t i = 0; i < pq.size(); ++i) pq[i] = static_cast<std::uint32_t>((i * 7919) % 97);
  Histogram luma8(256, 0);
  // The pile-up at video black from the range cases, again with 100000 samples.
  luma8[16] = 300;
  luma8[128] = 99700;
  const ScopeTriangle& primaries = trianglePoints(VideoScopeGamut::rec2020);
  VideoScopeCIE::displayColor(0.3, 0.3);  // the cached matrix is built once, before counting

  // The results are summed and checked afterwards so that the calls cannot be dropped as unused.
  double sink = 0;
  int hints = 0;
  std::size_t allocations = 0;
  {
    const AllocationCounter counter;
    for (int i = 0; i < 8; ++i) {
      sink += M::percentileNits(pq, 0.9999);
      sink += M::meanNits(pq);
      hints += static_cast<int>(M::rangeHint(pq, 10, true, Transfer::pq(), 10000));
      hints += static_cast<int>(M::rangeHint(luma8, 8, true, Transfer::gamma(2.4), 10000));
      sink += M::pqNits(0.5) + ScopePQ::encode(203);
      sink += M::hlgDisplayNits(0.7, 0.5, 0.2)[0];
      sink += M::rgbToXYZ(primaries, 0.3127, 0.329)[1][1];
      sink += M::contains(primaries, 0.3, 0.3) ? 1 : 0;
      sink += VideoScopeCIE::displayColor(0.3, 0.3)[0];
    }
    // Copied out before the counter ends, so the checks below, which may allocate themselves, run
    // with counting off.
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(sink, 0);
  EXPECT_GE(hints, 0);

  // The hook does see allocations, so the zero above means something.
  std::size_t seen = 0;
  {
    const AllocationCounter counter;
    // A direct call to the function, since a compiler may leave out the allocation of a plain new
    // expression.
    void* memory = ::operator new(16);
    seen = counter.count();
    ::operator delete(memory);
  }
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace qel::color
