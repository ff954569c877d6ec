#include "media/audio_meter_filters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel::media {
namespace {

// π·f0 of the two stages, held as the constants the published design gives.
constexpr double kShelfPiF0 = 5284.078578647628;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kShelfVh = 1.5848647011308556;  // 10^(3.999843853973347 / 20)
constexpr double kShelfVb = 1.2587209302325617;  // Vh^0.4996667741545416
constexpr double kHighPassPiF0 = 119.8061151453059;
constexpr double kHighPassQ = 0.5003270373238773;

// ITU-R BS.1770-4 (and -5) Annex 2, the 48-coefficient interpolation filter
// for 4x oversampling, as four phases of twelve taps.
constexpr double kMeterPhaseTable[4][12] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
};

// The filter's taps for the newest twelve samples read oldest first:
// reversed[p][j] multiplies history[writeIndex + 1 + j].
struct MeterReversedTaps {
  alignas(16) double reversed[12][4];
};

const MeterReversedTaps& meterReversedTaps() {
  static const MeterReversedTaps taps = [] {
    MeterReversedTaps t{};
    const auto& c = FourXTruePeakEstimator::coefficients();
    for (int j = 0; j < 12; ++j) {
      for (int p = 0; p < 4; ++p) t.reversed[j][p] = c[11 - j][p];
    }
    return t;
  }();
  return taps;
}

// Two or four doubles side by side; each lane's arithmetic is the scalar one.
typedef double MeterLanes __attribute__((vector_size(16)));
typedef double MeterWideLanes __attribute__((vector_size(32)));

constexpr std::size_t kMeterGroup = 4;  // estimates summed side by side

double meterPeakOf(double x, double y0, double y1, double y2, double y3) {
  return std::max(std::max(std::fabs(x), std::max(std::fabs(y0), std::fabs(y1))),
                  std::max(std::fabs(y2), std::fabs(y3)));
}

// Estimates for samples 0...count - 1 (count a multiple of kMeterGroup) of a
// line whose k-th window is line[k...k + 11]. Each lane sums its products
// over the taps in the same order as FourXTruePeakEstimator::process().
void meterPeakGroups(const double* line, const double* in, double* out, std::size_t count,
                     const MeterReversedTaps& taps) {
  for (std::size_t k = 0; k < count; k += kMeterGroup) {
    MeterLanes y[kMeterGroup][2] = {};  // phases 0-1 and 2-3
    for (std::size_t j = 0; j < 12; ++j) {
      MeterLanes low, high;
      std::memcpy(&low, &taps.reversed[j][0], sizeof low);
      std::memcpy(&high, &taps.reversed[j][2], sizeof high);
      for (std::size_t g = 0; g < kMeterGroup; ++g) {
        const double h = line[k + g + j];
        const MeterLanes hh = {h, h};
        y[g][0] += low * hh;
        y[g][1] += high * hh;
      }
    }
    for (std::size_t g = 0; g < kMeterGroup; ++g)
      out[k + g] = meterPeakOf(in[k + g], y[g][0][0], y[g][0][1], y[g][1][0], y[g][1][1]);
  }
}

// The same with all four phases in one register, where the processor has
// AVX (multiplies and adds only: no fused operations, so the sums match).
__attribute__((target("avx"))) void meterPeakGroupsAvx(const double* line, const double* in, double* out,
                                                       std::size_t count, const MeterReversedTaps& taps) {
  for (std::size_t k = 0; k < count; k += kMeterGroup) {
    MeterWideLanes y[kMeterGroup] = {};
    for (std::size_t j = 0; j < 12; ++j) {
      MeterWideLanes tap;
      std::memcpy(&tap, &taps.reversed[j][0], sizeof tap);
      for (std::size_t g = 0; g < kMeterGroup; ++g) {
        const double h = line[k + g + j];
        const MeterWideLanes hh = {h, h, h, h};
        y[g] += tap * hh;
      }
    }
    for (std::size_t g = 0; g < kMeterGroup; ++g)
      out[k + g] = meterPeakOf(in[k + g], y[g][0], y[g][1], y[g][2], y[g][3]);
  }
}

bool meterHasAvx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}

}  // namespace

BS1770KWeightingFilter BS1770KWeightingFilter::forSampleRate(double fs) {
  BS1770KWeightingFilter filter;
  {
    const double K = std::tan(kShelfPiF0 / fs);
    const double a0 = 1 + K / kShelfQ + K * K;
    auto& s = filter.stageOne;
    s.b0 = (kShelfVh + kShelfVb * K / kShelfQ + K * K) / a0;
    s.b1 = 2 * (K * K - kShelfVh) / a0;
    s.b2 = (kShelfVh - kShelfVb * K / kShelfQ + K * K) / a0;
    s.a1 = 2 * (K * K - 1) / a0;
    s.a2 = (1 - K / kShelfQ + K * K) / a0;
  }
  {
    const double K = std::tan(kHighPassPiF0 / fs);
    const double a0 = 1 + K / kHighPassQ + K * K;
    auto& s = filter.stageTwo;
    s.b0 = 1;
    s.b1 = -2;
    s.b2 = 1;
    s.a1 = 2 * (K * K - 1) / a0;
    s.a2 = (1 - K / kHighPassQ + K * K) / a0;
  }
  return filter;
}

const FourXTruePeakEstimator::Table& FourXTruePeakEstimator::coefficients() {
  static const Table table = [] {
    Table t{};
    for (int k = 0; k < kTaps; ++k) {
      for (int p = 0; p < kPhases; ++p) t[k][p] = kMeterPhaseTable[p][k];
    }
    return t;
  }();
  return table;
}

double FourXTruePeakEstimator::process(double x) {
  const auto& taps = meterReversedTaps();
  history[writeIndex] = x;
  history[writeIndex + kTaps] = x;
  const double* window = history.data() + writeIndex + 1;  // oldest of the newest twelve first
  double y0 = 0, y1 = 0, y2 = 0, y3 = 0;
  for (int j = 0; j < kTaps; ++j) {
    const double h = window[j];
    y0 += taps.reversed[j][0] * h;
    y1 += taps.reversed[j][1] * h;
    y2 += taps.reversed[j][2] * h;
    y3 += taps.reversed[j][3] * h;
  }
  writeIndex = writeIndex + 1 == kTaps ? 0 : writeIndex + 1;
  return std::max(std::max(std::fabs(x), std::max(std::fabs(y0), std::fabs(y1))),
                  std::max(std::fabs(y2), std::fabs(y3)));
}

void FourXTruePeakEstimator::processBlock(const double* samples, double* estimates, std::size_t count) {
  // Samples in a line, the eleven before the block first, so the window of
  // the k-th sample is line[k...k + 11] as in process().
  constexpr std::size_t kPiece = 64;
  constexpr std::size_t kGroup = kMeterGroup;
  const auto& taps = meterReversedTaps();
  double line[kTaps - 1 + kPiece];
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(kPiece, count - done);
    const double* in = samples + done;
    double* out = estimates + done;
    for (int j = 0; j < kTaps - 1; ++j) line[j] = history[static_cast<std::size_t>(writeIndex + 1 + j)];
    for (std::size_t k = 0; k < piece; ++k) line[kTaps - 1 + k] = in[k];

    const std::size_t grouped = piece - piece % kGroup;
    if (meterHasAvx()) {
      meterPeakGroupsAvx(line, in, out, grouped, taps);
    } else {
      meterPeakGroups(line, in, out, grouped, taps);
    }
    std::size_t k = grouped;
    for (; k < piece; ++k) {
      double y0 = 0, y1 = 0, y2 = 0, y3 = 0;
      for (int j = 0; j < kTaps; ++j) {
        const double h = line[k + static_cast<std::size_t>(j)];
        y0 += taps.reversed[j][0] * h;
        y1 += taps.reversed[j][1] * h;
        y2 += taps.reversed[j][2] * h;
        y3 += taps.reversed[j][3] * h;
      }
      out[k] = std::max(std::max(std::fabs(in[k]), std::max(std::fabs(y0), std::fabs(y1))),
                        std::max(std::fabs(y2), std::fabs(y3)));
    }

    // The history as `piece` calls of process() would have left it.
    for (std::size_t i = 0; i < piece; ++i) {
      history[static_cast<std::size_t>(writeIndex)] = in[i];
      history[static_cast<std::size_t>(writeIndex + kTaps)] = in[i];
      writeIndex = writeIndex + 1 == kTaps ? 0 : writeIndex + 1;
    }
    done += piece;
  }
}

}  // namespace qel::media
