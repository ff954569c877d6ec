#include "media/receiver_audio_meter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"

namespace qel::media {
namespace {

using Role = ReceiverAudioMeter::ChannelRole;
using namespace std::chrono_literals;

// Interleaved float bytes of `frames` frames; sample(frame, channel) gives
// each value, frames counted from `start` so blocks can continue a signal.
std::vector<std::uint8_t> meterTestBlock(int channels, long frames, const std::function<double(long, int)>& sample,
                                         long start = 0) {
  std::vector<float> samples(static_cast<std::size_t>(channels * frames));
  for (long f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c)
      samples[static_cast<std::size_t>(f * channels + c)] = static_cast<float>(sample(start + f, c));
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A sine of `amplitude` at `hz` on the channels `mask` selects.
std::function<double(long, int)> meterTestSine(double amplitude, double hz, double rate, unsigned mask,
                                               double phase = 0) {
  return [=](long f, int c) {
    if (!((mask >> c) & 1u)) return 0.0;
    return amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(f) / rate + phase);
  };
}

double meterTestDb(double linear) { return 20 * std::log10(linear); }

TEST(ReceiverAudioMeterTest, FreshMeterReadsFloors) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter meter(48000, 3, {}, {}, clocks);
  const auto snapshot = meter.snapshot();
  EXPECT_EQ(snapshot.levels, std::vector<float>(3, -60.0f));
  EXPECT_EQ(snapshot.truePeaks, std::vector<float>(3, -60.0f));
  EXPECT_EQ(snapshot.lufsM, -70.0f);
  EXPECT_EQ(snapshot.lufsS, -70.0f);
  EXPECT_EQ(snapshot.phase, 1.0f);

  // Counts and rates below 1 are taken as 1.
  ReceiverAudioMeter tiny(0, 0, {}, {}, clocks);
  EXPECT_EQ(tiny.channelCount(), 1);
  EXPECT_EQ(tiny.sampleRate(), 1.0);
  tiny.process(meterTestBlock(1, 8, [](long, int) { return 0.5; }));
  EXPECT_EQ(tiny.snapshot().phase, 1.0f);  // one channel: no correlation to measure
}

TEST(ReceiverAudioMeterTest, KWeightingMatchesThePublished48kHzCoefficients) {
  const auto filter = BS1770KWeightingFilter::forSampleRate(48000);
  EXPECT_NEAR(filter.stageOne.b0, 1.53512485958697, 1e-9);
  EXPECT_NEAR(filter.stageOne.b1, -2.69169618940638, 1e-9);
  EXPECT_NEAR(filter.stageOne.b2, 1.19839281085285, 1e-9);
  EXPECT_NEAR(filter.stageOne.a1, -1.69065929318241, 1e-9);
  EXPECT_NEAR(filter.stageOne.a2, 0.73248077421585, 1e-9);
  EXPECT_EQ(filter.stageTwo.b0, 1.0);
  EXPECT_EQ(filter.stageTwo.b1, -2.0);
  EXPECT_EQ(filter.stageTwo.b2, 1.0);
  EXPECT_NEAR(filter.stageTwo.a1, -1.99004745483398, 1e-9);
  EXPECT_NEAR(filter.stageTwo.a2, 0.99007225036621, 1e-9);
}

TEST(ReceiverAudioMeterTest, TruePeakTableHasThePublishedValuesAndSymmetries) {
  const auto& c = FourXTruePeakEstimator::coefficients();
  EXPECT_EQ(c[0][0], 0.001708984375);
  EXPECT_EQ(c[6][0], 0.97216796875);
  double sum[4] = {};
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(c[k][3], c[11 - k][0]) << k;
    EXPECT_EQ(c[k][2], c[11 - k][1]) << k;
    for (int p = 0; p < 4; ++p) sum[p] += c[k][p];
  }
  // Every phase passes DC at about unity.
  for (int p = 0; p < 4; ++p) EXPECT_NEAR(sum[p], 1.0, 0.03) << p;
  EXPECT_EQ(&c, &FourXTruePeakEstimator::coefficients());
}

// The block form sums each estimate side by side with others; it must give
// what one sample at a time gives, bit for bit, whatever the block lengths
// (partial groups, pieces longer than its internal line) and wherever the
// history's write position stands.
TEST(ReceiverAudioMeterTest, TruePeakBlockMatchesOneSampleAtATimeExactly) {
  std::vector<double> samples(3000);
  std::uint32_t state = 12345;
  for (auto& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = (static_cast<double>(state >> 8) / double(1u << 24)) * 2.2 - 1.1;
  }
  for (const std::size_t blockLength : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7}, std::size_t{64},
                                        std::size_t{65}, std::size_t{960}, std::size_t{1024}}) {
    FourXTruePeakEstimator single;
    FourXTruePeakEstimator block;
    std::vector<double> estimates(samples.size());
    for (std::size_t at = 0; at < samples.size(); at += blockLength) {
      const std::size_t count = std::min(blockLength, samples.size() - at);
      block.processBlock(samples.data() + at, estimates.data() + at, count);
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double expected = single.process(samples[i]);
      ASSERT_EQ(std::memcmp(&expected, &estimates[i], sizeof expected), 0) << blockLength << " at " << i;
    }
    EXPECT_EQ(block.writeIndex, single.writeIndex) << blockLength;
    EXPECT_EQ(block.history, single.history) << blockLength;
  }
}

// Channels are filtered two at a time (the odd one alone): each channel's
// readings, its loudness included when it is the only one weighted, must be
// exactly those of a one-channel meter given that channel's signal.
TEST(ReceiverAudioMeterTest, EachChannelReadsAsItsOwnOneChannelMeter) {
  const auto signal = [](long f, int c) {
    return (0.2 + 0.25 * c) * std::sin(2 * std::numbers::pi * (300.0 + 1700.0 * c) * static_cast<double>(f) / 48000);
  };
  for (int weighted = 0; weighted < 3; ++weighted) {
    std::vector<Role> roles(3, Role::lfe);
    roles[static_cast<std::size_t>(weighted)] = Role::main;
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(48000, 3, roles, {}, clocks);
    ReceiverAudioMeter alone(48000, 1, {}, {}, clocks);
    for (long start = 0; start < 48000; start += 1500) {
      meter.process(meterTestBlock(3, 1500, signal, start));
      alone.process(meterTestBlock(
          1, 1500, [&](long f, int) { return signal(f, weighted); }, start));
    }
    const auto all = meter.snapshot();
    const auto one = alone.snapshot();
    const auto index = static_cast<std::size_t>(weighted);
    EXPECT_EQ(all.levels[index], one.levels[0]) << weighted;
    EXPECT_EQ(all.truePeaks[index], one.truePeaks[0]) << weighted;
    EXPECT_EQ(all.lufsM, one.lufsM) << weighted;
    EXPECT_EQ(all.lufsS, one.lufsS) << weighted;
  }
}

TEST(ReceiverAudioMeterTest, FullScale997HzOnOneChannelOfTwo) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter meter(48000, 2, {}, {}, clocks);
  const auto sine = meterTestSine(1.0, 997, 48000, 0b01);
  meter.process(meterTestBlock(2, 4800, sine));
  auto snapshot = meter.snapshot();
  EXPECT_NEAR(snapshot.levels[0], -3.01, 0.01);
  EXPECT_EQ(snapshot.levels[1], -60.0f);
  EXPECT_EQ(snapshot.lufsM, -70.0f);  // the 400 ms window is not full yet
  EXPECT_NEAR(snapshot.truePeaks[0], 0.0, 0.1);
  meter.process(meterTestBlock(2, 14400, sine, 4800));
  snapshot = meter.snapshot();
  EXPECT_NEAR(snapshot.lufsM, -3.0, 0.1);
  EXPECT_EQ(snapshot.lufsS, -70.0f);
  EXPECT_NEAR(snapshot.levels[0], -3.01, 0.01);
}

TEST(ReceiverAudioMeterTest, MinusTwentyThreeDbfsStereoReadsMinusTwentyThreeLufsAtEveryRate) {
  for (const int rate : {44100, 48000, 96000}) {
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(rate, 2, {}, {}, clocks);
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    const auto sine = meterTestSine(amplitude, 1000, rate, 0b11);
    // Three seconds in 100 ms blocks, as the ingest path delivers them.
    const long block = rate / 10;
    for (int i = 0; i < 30; ++i) {
      meter.process(meterTestBlock(2, block, sine, i * block));
      clocks.advance(100ms);
    }
    const auto snapshot = meter.snapshot();
    EXPECT_NEAR(snapshot.lufsM, -23.0, 0.1) << rate;
    EXPECT_NEAR(snapshot.lufsS, -23.0, 0.1) << rate;
    EXPECT_NEAR(snapshot.levels[0], -26.01, 0.02) << rate;
    EXPECT_NEAR(snapshot.phase, 1.0, 1e-6) << rate;
  }
}

TEST(ReceiverAudioMeterTest, ChannelWeightsInSurround) {
  // The same tone alone on one channel of a 5.1 meter, against channel 0.
  struct Case {
    const char* name;
    int channel;
    std::optional<int> programme;
    double offsetDb;  // loudness relative to the tone on a main channel; NaN: no loudness at all
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"right", 1, {}, 0.0},
      {"centre", 2, {}, 0.0},
      {"lfe", 3, {}, none},
      {"left surround", 4, {}, 10 * std::log10(1.41)},
      {"right surround", 5, {}, 10 * std::log10(1.41)},
      {"beyond a programme of 2", 2, 2, none},
      {"surround beyond a programme of 4", 5, 4, none},
  };
  const auto measure = [](int channel, std::optional<int> programme) {
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(48000, 6, {}, programme, clocks);
    meter.process(meterTestBlock(6, 19200, meterTestSine(0.1, 1000, 48000, 1u << channel)));
    return meter.snapshot();
  };
  const double reference = measure(0, {}).lufsM;
  ASSERT_GT(reference, -30.0);
  for (const auto& tc : cases) {
    const auto snapshot = measure(tc.channel, tc.programme);
    if (std::isnan(tc.offsetDb)) {
      EXPECT_EQ(snapshot.lufsM, -70.0f) << tc.name;
    } else {
      EXPECT_NEAR(snapshot.lufsM - reference, tc.offsetDb, 0.01) << tc.name;
    }
    // Level and peak are metered whatever the weight.
    EXPECT_NEAR(snapshot.levels[tc.channel], -23.01, 0.02) << tc.name;
    EXPECT_NEAR(snapshot.truePeaks[tc.channel], -20.0, 0.1) << tc.name;
  }
}

TEST(ReceiverAudioMeterTest, RolesOfTheWrongLengthFallBack) {
  EXPECT_EQ(ReceiverAudioMeter::defaultRoles(2), (std::vector<Role>{Role::main, Role::main}));
  EXPECT_EQ(ReceiverAudioMeter::defaultRoles(4),
            (std::vector<Role>{Role::main, Role::main, Role::surround, Role::surround}));
  EXPECT_EQ(ReceiverAudioMeter::defaultRoles(5),
            (std::vector<Role>{Role::main, Role::main, Role::main, Role::surround, Role::surround}));
  EXPECT_EQ(ReceiverAudioMeter::defaultRoles(7)[6], Role::surround);
  const auto ten = ReceiverAudioMeter::defaultRoles(10);
  EXPECT_EQ(ten, (std::vector<Role>{Role::main, Role::main, Role::main, Role::lfe, Role::surround, Role::surround,
                                    Role::surround, Role::surround, Role::main, Role::main}));

  // A tone on channel 3 of six: given roles count it, roles of the wrong
  // length fall back to 5.1, where channel 3 is the LFE.
  const auto lufsWithRoles = [](std::optional<std::vector<Role>> roles) {
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(48000, 6, std::move(roles), {}, clocks);
    meter.process(meterTestBlock(6, 19200, meterTestSine(0.1, 1000, 48000, 1u << 3)));
    return meter.snapshot().lufsM;
  };
  EXPECT_GT(lufsWithRoles(std::vector<Role>(6, Role::main)), -30.0f);
  EXPECT_EQ(lufsWithRoles(std::vector<Role>(5, Role::main)), -70.0f);
  EXPECT_EQ(lufsWithRoles(std::vector<Role>(7, Role::main)), -70.0f);
}

TEST(ReceiverAudioMeterTest, TruePeakOfAQuarterRateSineAt45Degrees) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter meter(48000, 1, {}, {}, clocks);
  const double amplitude = 0.5;
  const auto sine = meterTestSine(amplitude, 12000, 48000, 1, std::numbers::pi / 4);
  const auto block = meterTestBlock(1, 4800, sine);
  float firstSample;
  std::memcpy(&firstSample, block.data(), sizeof firstSample);
  const double samplePeakDb = meterTestDb(std::fabs(firstSample));
  ASSERT_NEAR(samplePeakDb, meterTestDb(amplitude) - 3.01, 0.01);
  meter.process(block);
  const double truePeak = meter.snapshot().truePeaks[0];
  // EBU Tech 3341's tolerance for a true-peak meter: +0.2 / -0.4 dB.
  EXPECT_LE(truePeak, meterTestDb(amplitude) + 0.2);
  EXPECT_GE(truePeak, meterTestDb(amplitude) - 0.4);
  EXPECT_GT(truePeak, samplePeakDb + 2.5);
}

TEST(ReceiverAudioMeterTest, PeakHoldsThenFallsThirteenDbPerSecond) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter meter(48000, 1, {}, {}, clocks);
  const auto silence = [](long frames) { return meterTestBlock(1, frames, [](long, int) { return 0.0; }); };
  meter.process(meterTestBlock(1, 1, [](long, int) { return 1.0; }));
  EXPECT_EQ(meter.snapshot().truePeaks[0], 0.0f);
  meter.process(silence(72000));  // 1.5 s of hold
  EXPECT_EQ(meter.snapshot().truePeaks[0], 0.0f);
  meter.process(silence(48000));
  EXPECT_NEAR(meter.snapshot().truePeaks[0], -13.0, 0.01);
  meter.process(silence(24000));
  EXPECT_NEAR(meter.snapshot().truePeaks[0], -19.5, 0.01);
  // Time alone does not decay a held peak.
  clocks.advance(10s);
  EXPECT_NEAR(meter.snapshot().truePeaks[0], -19.5, 0.01);
  meter.resetPeaks();
  EXPECT_EQ(meter.snapshot().truePeaks[0], -60.0f);
}

TEST(ReceiverAudioMeterTest, LoudnessGoesStaleInAGapAndRestarts) {
  const auto sine = meterTestSine(0.1, 1000, 48000, 0b11);
  struct Case {
    const char* name;
    std::function<void(platform::ManualClocks&)> gap;
    bool stale;
  };
  const std::vector<Case> cases{
      {"half a second", [](auto& clocks) { clocks.advance(500ms); }, true},
      {"just under", [](auto& clocks) { clocks.advance(499ms); }, false},
      {"a suspend", [](auto& clocks) { clocks.suspend(600ms); }, true},
  };
  for (const auto& tc : cases) {
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(48000, 2, {}, {}, clocks);
    meter.process(meterTestBlock(2, 19200, sine));  // 0.4 s: valid for 0.8 s
    clocks.advance(400ms);
    const float before = meter.snapshot().lufsM;
    ASSERT_GT(before, -30.0f) << tc.name;
    meter.process(meterTestBlock(2, 4800, sine, 19200));  // 0.1 s: valid for 0.5 s
    tc.gap(clocks);
    const auto during = meter.snapshot();
    if (!tc.stale) {
      EXPECT_NEAR(during.lufsM, before, 0.1) << tc.name;
      continue;
    }
    EXPECT_EQ(during.lufsM, -std::numeric_limits<float>::infinity()) << tc.name;
    EXPECT_EQ(during.lufsS, -std::numeric_limits<float>::infinity()) << tc.name;
    EXPECT_NEAR(during.levels[0], -23.01, 0.02) << tc.name;  // levels are not touched
    meter.process(meterTestBlock(2, 9600, sine, 24000));
    EXPECT_EQ(meter.snapshot().lufsM, -70.0f) << tc.name;
    meter.process(meterTestBlock(2, 9600, sine, 33600));
    EXPECT_NEAR(meter.snapshot().lufsM, before, 0.1) << tc.name;
  }
}

TEST(ReceiverAudioMeterTest, PhaseCorrelationSinceTheLastSnapshot) {
  struct Case {
    const char* name;
    std::function<double(long, int)> signal;
    double phase;
  };
  const double w = 2 * std::numbers::pi * 1000 / 48000;
  const std::vector<Case> cases{
      {"identical", [w](long f, int) { return 0.3 * std::sin(w * f); }, 1.0},
      {"inverted", [w](long f, int c) { return (c == 0 ? 0.3 : -0.3) * std::sin(w * f); }, -1.0},
      {"quadrature", [w](long f, int c) { return 0.3 * (c == 0 ? std::sin(w * f) : std::cos(w * f)); }, 0.0},
      {"one side silent", [w](long f, int c) { return c == 0 ? 0.3 * std::sin(w * f) : 0.0; }, 1.0},
  };
  for (const auto& tc : cases) {
    platform::ManualClocks clocks;
    ReceiverAudioMeter meter(48000, 2, {}, {}, clocks);
    meter.process(meterTestBlock(2, 4800, tc.signal));
    EXPECT_NEAR(meter.snapshot().phase, tc.phase, 1e-3) << tc.name;
    EXPECT_EQ(meter.snapshot().phase, 1.0f) << tc.name;  // sums cleared
  }
}

TEST(ReceiverAudioMeterTest, MalformedBlocksAndNonFiniteSamples) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter exact(48000, 2, {}, {}, clocks);
  ReceiverAudioMeter trailing(48000, 2, {}, {}, clocks);
  const auto block = meterTestBlock(2, 100, meterTestSine(0.5, 1000, 48000, 0b11));
  exact.process(block);
  auto withTail = block;
  withTail.insert(withTail.end(), {1, 2, 3, 4, 5, 6, 7});  // a frame and a bit short of two floats
  trailing.process(withTail);
  EXPECT_EQ(exact.snapshot(), trailing.snapshot());

  // Fewer bytes than a frame: nothing happens, not even a validity window.
  ReceiverAudioMeter idle(48000, 2, {}, {}, clocks);
  idle.process(std::vector<std::uint8_t>(7, 0xFF));
  clocks.advance(1s);
  EXPECT_EQ(idle.snapshot().lufsM, -70.0f);

  // NaN and infinity count as silence.
  ReceiverAudioMeter nonFinite(48000, 2, {}, {}, clocks);
  nonFinite.process(meterTestBlock(2, 4800, [](long f, int c) {
    if (c == 1) return std::numeric_limits<double>::infinity();
    return f % 2 ? std::numeric_limits<double>::quiet_NaN() : 0.0;
  }));
  const auto snapshot = nonFinite.snapshot();
  EXPECT_EQ(snapshot.levels, std::vector<float>(2, -60.0f));
  EXPECT_EQ(snapshot.truePeaks, std::vector<float>(2, -60.0f));
  EXPECT_EQ(snapshot.phase, 1.0f);
}

TEST(ReceiverAudioMeterTest, FeedAndSnapshotsFromTwoThreads) {
  platform::ManualClocks clocks;
  ReceiverAudioMeter meter(48000, 2, {}, {}, clocks);
  const auto sine = meterTestSine(0.1, 1000, 48000, 0b11);
  std::vector<std::vector<std::uint8_t>> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(meterTestBlock(2, 1024, sine, i * 1024L));
  std::thread feeder([&] {
    for (const auto& block : blocks) meter.process(block);
  });
  for (int i = 0; i < 200; ++i) {
    const auto snapshot = meter.snapshot();
    ASSERT_EQ(snapshot.levels.size(), 2u);
    ASSERT_GE(snapshot.phase, -1.0f);
    ASSERT_LE(snapshot.phase, 1.0f);
  }
  feeder.join();
  // Two channels of a 1 kHz sine at -20 dBFS peak (-23 dB mean square each): -20 LUFS.
  EXPECT_NEAR(meter.snapshot().lufsM, -20.0, 0.1);
}

}  // namespace
}  // namespace qel::media
