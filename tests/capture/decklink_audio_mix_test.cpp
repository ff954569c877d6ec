/*
 * Checks the arithmetic behind two parts of the audio output: the gain matrices that turn a named
 * speaker layout into 2 or 8 channels, and the split of 48 kHz samples among video frames at
 * rational frame rates. The mix tests find a tag, build a mix with make, read its coefficients and
 * run apply over interleaved floats. Gains are stored input by input, so the gain from input i to
 * output o sits at i * outputs + o. The cadence tests build small value objects and compare sample
 * positions and ranges with exact integers, up to the limits of 64 bits. No mutable state passes
 * from one test to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "capture/decklink_audio_mix.hpp"
#include "capture/decklink_rational_cadence.hpp"

namespace qel::capture {
namespace {

using Tag = AudioChannelLayoutTag;

// A tag listed here must mix to both 2 and 8 channels. The discrete tag stays out because make
// refuses it.
constexpr Tag kNamedTags[] = {Tag::mono,    Tag::stereo,  Tag::mpeg30A, Tag::itu22,
                              Tag::mpeg50A, Tag::mpeg51A, Tag::mpeg61A, Tag::mpeg71C};

TEST(DeckLinkAudioMixTest, LayoutTagFromNameAndCount) {
  struct Case {
    std::optional<std::string_view> name;
    std::int64_t channels;
    std::optional<Tag> tag;
  };
  // Name and count must agree: "5.1" gives a tag with 6 channels but none with 8, 0 or -6. One
  // channel is mono whatever the name says, while two channels need a stereo name. Case does not
  // matter for "Stereo", but a leading space is enough to spoil a match.
  const Case cases[] = {
      {std::nullopt, 1, Tag::mono},
      {"7.1", 1, Tag::mono},
      {"", 1, Tag::mono},
      {"Stereo", 2, Tag::stereo},
      {"STEREO-LR", 2, Tag::stereo},
      {std::nullopt, 2, std::nullopt},
      {"stereo", 3, std::nullopt},
      {"3.0", 3, Tag::mpeg30A},
      {"Quad", 4, Tag::itu22},
      {"4.0", 4, Tag::itu22},
      {"5.0", 5, Tag::mpeg50A},
      {"5.1", 6, Tag::mpeg51A},
      {"SMPTE-5.1-L-R-C-LFE-LS-RS", 6, Tag::mpeg51A},
      {"5.1", 8, std::nullopt},
      {"6.1", 7, Tag::mpeg61A},
      {"7.1", 8, Tag::mpeg71C},
      {"SMPTE-7.1-L-R-C-LFE-LS-RS-LRS-RRS", 8, Tag::mpeg71C},
      {"7.1", 16, std::nullopt},
      {"", 8, std::nullopt},
      {"5.1", 0, std::nullopt},
      {"5.1", -6, std::nullopt},
      {" 5.1", 6, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeckLinkAudioMix::layoutTag(c.name, c.channels), c.tag) << c.name.value_or("(none)") << " " << c.channels;
  }
}

// Applying a mix equals the matrix product computed in double precision, and
// a stereo fold-down never lets an output channel's gains sum above 1.
TEST(DeckLinkAudioMixTest, EveryLayoutMixesToStereoAndSevenOneAsItsMatrixSays) {
  for (const auto tag : kNamedTags) {
    for (const std::int64_t outputs : {2, 8}) {
      const auto mix = DeckLinkAudioMix::make(tag, outputs);
      ASSERT_TRUE(mix) << toString(tag) << " to " << outputs;
      const auto in = mix->inputChannels();
      ASSERT_EQ(mix->outputChannels(), outputs);
      ASSERT_EQ(mix->coefficients().size(), static_cast<std::size_t>(in * outputs));

      constexpr std::int64_t kFrames = 37;
      std::vector<float> input(static_cast<std::size_t>(kFrames * in));
      // One sine runs across all channels, so neighbouring channels differ and a swapped index
      // changes the sums. The peak stays at 0.9.
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i)) * 0.9f;
      // 99 is far from the expected sums, so a sample that apply leaves unwritten fails the
      // comparison below.
      std::vector<float> output(static_cast<std::size_t>(kFrames * outputs), 99.0f);
      ASSERT_EQ(mix->apply(input, output), kFrames);
      for (std::int64_t f = 0; f < kFrames; ++f) {
        for (std::int64_t o = 0; o < outputs; ++o) {
          double expected = 0;
          for (std::int64_t i = 0; i < in; ++i) {
            // Both factors are widened before the product, so the reference has no float rounding
            // of its own. For 5.1 to stereo, input 2 (C) to output 1 (right) uses gain 2 * 2 + 1 =
            // 5.
            expected += double(input[f * in + i]) * double(mix->coefficients()[i * outputs + o]);
          }
          ASSERT_NEAR(output[f * outputs + o], expected, 1e-6) << toString(tag) << " frame " << f << " out " << o;
        }
      }
      if (outputs == 2) {
        for (std::int64_t o = 0; o < 2; ++o) {
          float sum = 0;
          // This sum bounds the output: with each input at full scale, no sample can exceed it, so
          // a limit of 1 rules out clipping in the fold-down.
          for (std::int64_t i = 0; i < in; ++i) sum += std::abs(mix->coefficients()[i * 2 + o]);
          EXPECT_LE(sum, 1.0f) << toString(tag);
        }
      } else {
        // standardMatrixMixMap fills a span that the caller has sized, here inputs times 8, and
        // its result tells whether it has the pair.
        std::vector<float> table(mix->coefficients().size(), 0.0f);
        ASSERT_TRUE(DeckLinkAudioMix::standardMatrixMixMap(tag, Tag::mpeg71C, table));
        EXPECT_EQ(mix->coefficients(), table) << toString(tag) << ": the 7.1 gains are used unchanged";
      }
    }
  }
}

// Layouts that already fit keep their gains: each stereo output sums to 1 and each mono output to
// 0.7071. Only the 5.1 matrix here needs scaling, and one factor serves all its gains so that the
// balance between speakers is kept.
TEST(DeckLinkAudioMixTest, StereoFoldDownKeepsTheLFEAtMinus10dBAndScalesToFit) {
  const float g = 0.70710678f;
  const auto stereo = DeckLinkAudioMix::make(Tag::stereo, 2);
  EXPECT_EQ(stereo->coefficients(), (std::vector<float>{1, 0, 0, 1}));
  const auto mono = DeckLinkAudioMix::make(Tag::mono, 2);
  EXPECT_EQ(mono->coefficients(), (std::vector<float>{g, g}));

  // 5.1: L = 1 + 0.7071 (C) + 0.3162 (LFE) + 0.7071 (Ls), scaled to just
  // under 1.
  const auto surround = DeckLinkAudioMix::make(Tag::mpeg51A, 2);
  ASSERT_TRUE(surround);
  const auto& c = surround->coefficients();
  const double largest = 1.0 + double(g) + double(0.31622776f) + double(g);
  // The sum is about 2.7304, so k is about 0.3662. Converting to float may round up; one step
  // towards zero puts k strictly below the exact quotient.
  const float k = std::nextafter(static_cast<float>(1.0 / largest), 0.0f);
  // Left and right gains in pairs, for inputs L, R, C, LFE, Ls, Rs. The comparison is exact, so
  // each scaled gain must be the float product of the plain gain and k.
  const std::vector<float> expected = {k,     0,     0,     k,      g * k, g * k,
                                       0.31622776f * k, 0.31622776f * k, g * k, 0, 0, g * k};
  EXPECT_EQ(c, expected);
  EXPECT_LT(c[0], 1.0 / largest);

  // Discrete sources are refused whatever the output.
  const auto unknown = DeckLinkAudioMix::make(Tag::discrete, 2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), DeckLinkOutputError::formatMismatch("Unsupported DeckLink speaker layout"));
}

TEST(DeckLinkAudioMixTest, RefusesOtherOutputCountsAndPairsTheTableLacks) {
  // 6 is refused although the 5.1 source has six channels too: an equal count does not make a
  // valid mixing target.
  for (const std::int64_t outputs : {6, 0, -2, 1, 16, 4}) {
    const auto mix = DeckLinkAudioMix::make(Tag::mpeg51A, outputs);
    ASSERT_FALSE(mix) << outputs;
    EXPECT_EQ(mix.error(), DeckLinkOutputError::formatMismatch("Unsupported DeckLink speaker layout"));
  }
  EXPECT_FALSE(DeckLinkAudioMix::make(static_cast<Tag>(200), 2));

  // The third argument of make replaces the gain table. This one passes stereo targets on to the
  // standard table and denies the others.
  const DeckLinkAudioMix::MatrixMixMap stereoOnly = [](Tag source, Tag output, std::span<float> gains) {
    return output == Tag::stereo && DeckLinkAudioMix::standardMatrixMixMap(source, output, gains);
  };
  EXPECT_TRUE(DeckLinkAudioMix::make(Tag::mpeg51A, 2, stereoOnly));
  // 8 is an accepted output count, so this gets past the layout check and fails at the table, with
  // an error that names both channel counts.
  const auto lacking = DeckLinkAudioMix::make(Tag::mpeg51A, 8, stereoOnly);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(), DeckLinkOutputError::formatMismatch("No DeckLink speaker mix for 6 to 8 channels"));
  const auto none = DeckLinkAudioMix::make(Tag::mpeg51A, 2, [](Tag, Tag, std::span<float>) { return false; });
  EXPECT_EQ(none.error(), DeckLinkOutputError::formatMismatch("No DeckLink speaker mix for 6 to 2 channels"));
}

TEST(DeckLinkAudioMixTest, SevenOneUpmixPutsEachSpeakerOnItsNamesake) {
  const float g = 0.70710678f;
  const auto sixOne = DeckLinkAudioMix::make(Tag::mpeg61A, 8);
  ASSERT_TRUE(sixOne);
  const auto& c = sixOne->coefficients();
  for (std::int64_t i = 0; i < 6; ++i) {
    for (std::int64_t o = 0; o < 8; ++o) EXPECT_EQ(c[i * 8 + o], i == o ? 1.0f : 0.0f) << i << " " << o;
  }
  // Input 6 starts at 6 * 8 = 48. It is split over outputs 6 and 7 at 0.7071 each, which keeps its
  // power: 0.5 + 0.5 = 1.
  EXPECT_EQ(std::vector<float>(c.begin() + 48, c.end()), (std::vector<float>{0, 0, 0, 0, 0, 0, g, g}));
  const auto mono = DeckLinkAudioMix::make(Tag::mono, 8);
  // Mono goes to the centre alone, at full gain, where the stereo target spreads it over both
  // sides at 0.7071.
  EXPECT_EQ(mono->coefficients(), (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0}));
  const auto quad = DeckLinkAudioMix::make(Tag::itu22, 8);
  // Inputs 2 and 3 pass over outputs 2 and 3, which are C and LFE in this order, and land on 4 and
  // 5.
  EXPECT_EQ(quad->coefficients()[2 * 8 + 4], 1.0f);  // Ls
  EXPECT_EQ(quad->coefficients()[3 * 8 + 5], 1.0f);  // Rs
}

TEST(DeckLinkAudioMixTest, DiscreteRoutingCopiesTheSharedChannelsAndSilencesTheRest) {
  const std::vector<float> two = {1, 2, 3, 4};  // two frames
  std::vector<float> eight(16, 9.0f);
  // Channels 2 to 7 have no source and must be written as 0, not skipped; the 9s would show
  // through otherwise.
  EXPECT_EQ(DeckLinkAudioMix::routeDiscretely(two, 2, eight, 8), 2);
  EXPECT_EQ(eight, (std::vector<float>{1, 2, 0, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0}));

  std::vector<float> back(4, 9.0f);
  EXPECT_EQ(DeckLinkAudioMix::routeDiscretely(eight, 8, back, 2), 2);
  EXPECT_EQ(back, (std::vector<float>{1, 2, 3, 4}));

  // As many frames as both blocks hold; nothing for a count below 1.
  std::vector<float> short_(3, 9.0f);
  // Three samples hold 3 / 2 = 1 whole stereo frame, so the second source frame is dropped and the
  // last sample keeps its 9.
  EXPECT_EQ(DeckLinkAudioMix::routeDiscretely(eight, 8, short_, 2), 1);
  EXPECT_EQ(short_, (std::vector<float>{1, 2, 9}));
  EXPECT_EQ(DeckLinkAudioMix::routeDiscretely(two, 0, back, 2), 0);
  EXPECT_EQ(DeckLinkAudioMix::routeDiscretely(two, 2, back, -1), 0);
}

TEST(DeckLinkRationalCadenceTest, SampleCountsAtFortyEightKilohertz) {
  struct Case {
    std::int64_t n, d;
    std::int64_t nominal;
    // Five frames close the cycle: at 30000/1001 a frame lasts 1601.6 samples and 5 * 1601.6 =
    // 8008 is whole. Positions round down to 0, 1601, 3203, 4804, 6406 and 8008, and their
    // differences are the counts.
    std::vector<std::int64_t> counts;  // frames 0 to 4, repeating
  };
  const Case cases[] = {
      {24000, 1001, 24, {2002, 2002, 2002, 2002, 2002}}, {30000, 1001, 30, {1601, 1602, 1601, 1602, 1602}},
      {60000, 1001, 60, {800, 801, 801, 801, 801}},      {25, 1, 25, {1920, 1920, 1920, 1920, 1920}},
      {30, 1, 30, {1600, 1600, 1600, 1600, 1600}},       {50, 1, 50, {960, 960, 960, 960, 960}},
  };
  for (const auto& c : cases) {
    const DeckLinkRationalCadence cadence(c.n, c.d);
    EXPECT_EQ(cadence.nominalFramesPerSecond(), c.nominal);
    for (std::int64_t frame = 0; frame < 10; ++frame) {
      const auto [start, end] = cadence.sampleRange(frame, 48000);
      EXPECT_EQ(end - start, c.counts[static_cast<std::size_t>(frame % 5)]) << c.n << "/" << c.d << " frame " << frame;
    }
  }
  const DeckLinkRationalCadence ntsc(30000, 1001);
  EXPECT_EQ(ntsc.sampleRange(0, 48000), (std::pair<std::int64_t, std::int64_t>{0, 1601}));
  EXPECT_EQ(ntsc.sampleRange(1, 48000), (std::pair<std::int64_t, std::int64_t>{1601, 3203}));
  EXPECT_EQ(ntsc.sampleRange(4, 48000).second, 8008);
  EXPECT_EQ(ntsc.samplePosition(30'000, 48000), 48'048'000);
  EXPECT_DOUBLE_EQ(ntsc.framesPerSecond(), 30000.0 / 1001.0);
  // The nominal rate is a whole number: 29.97 is reported as 30, and this 0.001 as 1, not 0.
  EXPECT_EQ(DeckLinkRationalCadence(1, 1000).nominalFramesPerSecond(), 1);
}

TEST(DeckLinkRationalCadenceTest, ADaysCountsAddUpToTheNextFramesPosition) {
  const DeckLinkRationalCadence cadence(30000, 1001);
  // 86400 * 30000 / 1001 rounds down to 2589410; one more frame covers the rest of the day.
  const std::int64_t frames = std::int64_t{86'400} * 30000 / 1001 + 1;
  std::int64_t total = 0;
  for (std::int64_t frame = 0; frame < frames; ++frame) {
    const auto [start, end] = cadence.sampleRange(frame, 48000);
    // Each range must begin where the one before it ended. Giving each frame a rounded 1602
    // samples would gain 0.4 a frame, over a million samples in a day.
    ASSERT_EQ(start, total) << frame;
    total += end - start;
  }
  EXPECT_EQ(total, cadence.samplePosition(frames, 48000));
  EXPECT_EQ(total, frames * 48000 * 1001 / 30000);
}

TEST(DeckLinkRationalCadenceTest, OutOfRangeInputSaturatesOrGivesNothing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const DeckLinkRationalCadence ntsc(30000, 1001);
  struct Case {
    std::int64_t frame, rate;
    std::int64_t position;
    std::pair<std::int64_t, std::int64_t> range;
  };
  // The limit applies to the product frame * rate * 1001, before the division. Frame kMax / 48000
  // at 48000 Hz lies near sample kMax / 30, which would fit, yet the product does not, so kMax is
  // expected. Negative frames and rates below 1 give 0 and an empty range.
  const Case cases[] = {
      {1'000'000'000, 48000, 1'601'600'000'000, {1'601'600'000'000, 1'601'600'001'601}},
      {kMax / 48000, 48000, kMax, {kMax, kMax}},
      {kMax, 48000, kMax, {kMax, kMax}},
      {kMax, 1, kMax, {kMax, kMax}},
      {1, kMax, kMax, {kMax, kMax}},
      {0, 48000, 0, {0, 1601}},
      {-1, 48000, 0, {0, 0}},
      {std::numeric_limits<std::int64_t>::min(), 48000, 0, {0, 0}},
      {5, 0, 0, {0, 0}},
      {5, -48000, 0, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntsc.samplePosition(c.frame, c.rate), c.position) << c.frame << " at " << c.rate;
    EXPECT_EQ(ntsc.sampleRange(c.frame, c.rate), c.range) << c.frame << " at " << c.rate;
  }
  // Frame kMax at 1 Hz and 1/1 fits exactly; its successor saturates.
  EXPECT_EQ(DeckLinkRationalCadence(1, 1).sampleRange(kMax, 1), (std::pair{kMax, kMax}));
  // The start is kMax * 1 / 2. The end needs frame kMax + 1, which 64 bits cannot hold, so it
  // becomes kMax.
  EXPECT_EQ(DeckLinkRationalCadence(2, 1).sampleRange(kMax, 1), (std::pair{kMax / 2, kMax}));
}

TEST(DeckLinkRationalCadenceTest, TheZeroCadenceNeverDivides) {
  const DeckLinkRationalCadence zero(0, 0);
  // A numerator or denominator below 1 turns the whole rate into 0/0, so the two fields are never
  // half valid. The last pair would overflow if it were divided, since -min does not fit.
  for (const auto& [n, d] : {std::pair<std::int64_t, std::int64_t>{0, 1001}, {-30000, 1001}, {30000, 0},
                             {30000, -1001}, {std::numeric_limits<std::int64_t>::min(), -1}}) {
    const DeckLinkRationalCadence cadence(n, d);
    EXPECT_EQ(cadence, zero) << n << "/" << d;
    EXPECT_EQ(cadence.frameRateNumerator(), 0);
    EXPECT_EQ(cadence.frameRateDenominator(), 0);
  }
  // The nominal rate is 1 even here, so it can serve as a divisor, while the exact rate is 0.
  EXPECT_EQ(zero.nominalFramesPerSecond(), 1);
  EXPECT_EQ(zero.framesPerSecond(), 0.0);
  for (const std::int64_t frame : {0, 1, 30'000}) {
    EXPECT_EQ(zero.samplePosition(frame, 48000), 0);
    EXPECT_EQ(zero.sampleRange(frame, 48000), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  }
  EXPECT_EQ(DeckLinkRationalCadence(std::numeric_limits<std::int64_t>::max(), 1).nominalFramesPerSecond(),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace qel::capture
