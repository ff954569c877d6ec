/*
 * Checks how the colour description of a stream is turned into the mode a scope measures with. The
 * transfer function is found through its wire text, and the signalled primaries, matrix, light
 * levels and bit depth are carried over. The signalled range decides the measurement, while the
 * range of the pixel format is recorded beside it and compared.
 */
#include "transport/description/stream_scope_signal_mode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::transport {
namespace {

using color::ScopeSample;
using color::ScopeTransferTag;
using core::SignalRange;

TEST(StreamScopeSignalMode, TransferTagsByText) {
  struct Case {
    SMTransferFunction transfer;
    ScopeTransferTag tag;
  };
  const std::vector<Case> cases{{SMTransferFunction::gamma22, ScopeTransferTag::gamma22},
                                {SMTransferFunction::gamma24, ScopeTransferTag::gamma24},
                                {SMTransferFunction::gamma26, ScopeTransferTag::gamma26},
                                {SMTransferFunction::pq, ScopeTransferTag::pq},
                                {SMTransferFunction::hlg, ScopeTransferTag::hlg}};
  // Each tag is looked up twice, once from the text and once through a whole colour configuration,
  // so the two routes cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(scopeTransferTag(platform::toWire(c.transfer)), c.tag);
    ColorConfig color = ColorConfig::rec709();
    color.transferFunction = c.transfer;
    EXPECT_EQ(scopeSignalMode(color, std::nullopt, ScopeSample::codedLuma(10), SignalRange::video).transfer, c.tag);
  }
  EXPECT_EQ(scopeTransferTag("srgb"), ScopeTransferTag::srgb);
  // Lookup is exact: another spelling or upper case gives no tag instead of a guess.
  EXPECT_EQ(scopeTransferTag("gamma-2.4"), std::nullopt);
  EXPECT_EQ(scopeTransferTag("PQ"), std::nullopt);
}

TEST(StreamScopeSignalMode, CarriesTheSignalledFacts) {
  const color::ScopeSignalMode mode =
      scopeSignalMode(ColorConfig::hdr10(), 10, ScopeSample::codedLuma(10), SignalRange::video);
  EXPECT_EQ(mode.transfer, ScopeTransferTag::pq);
  EXPECT_EQ(mode.measuredRange, SignalRange::video);
  EXPECT_EQ(mode.primaries, "bt2020");
  // This is the text of the configuration's own matrix member, without the hyphen that the
  // signalColor form "bt2020-ncl" has.
  EXPECT_EQ(mode.matrix, "bt2020ncl");
  EXPECT_EQ(mode.signalledBitDepth, 10);
  EXPECT_EQ(mode.signalledMaxCLL, 1000);
  EXPECT_EQ(mode.signalledMaxFALL, 400);
  EXPECT_EQ(mode.sample, ScopeSample::codedLuma(10));
  EXPECT_FALSE(mode.rangeDisagreement);

  // Light levels and bit depth that were not signalled stay absent; no default is put in their
  // place.
  const color::ScopeSignalMode sdr =
      scopeSignalMode(ColorConfig::dciP3(), std::nullopt, ScopeSample::rgb(), SignalRange::full);
  EXPECT_EQ(sdr.primaries, "dci-p3");
  EXPECT_EQ(sdr.matrix, "bt709");
  EXPECT_FALSE(sdr.signalledMaxCLL);
  EXPECT_FALSE(sdr.signalledMaxFALL);
  EXPECT_FALSE(sdr.signalledBitDepth);
}

TEST(StreamScopeSignalMode, MeasuresWithTheSignalledRangeWhateverTheFormat) {
  for (SMSignalRange range : {SMSignalRange::video, SMSignalRange::full}) {
    ColorConfig color = ColorConfig::rec709();
    color.signalRange = range;
    const SignalRange expected = range == SMSignalRange::full ? SignalRange::full : SignalRange::video;
    for (SignalRange format : {SignalRange::video, SignalRange::full}) {
      const color::ScopeSignalMode mode = scopeSignalMode(color, 8, ScopeSample::codedLuma(8), format);
      EXPECT_EQ(mode.measuredRange, expected);
      EXPECT_EQ(mode.formatRange, format);
      // Of the four combinations, the two with unequal ranges raise the flag. A full-range format
      // with video signalled is still measured as video.
      EXPECT_EQ(mode.rangeDisagreement, expected != format);
    }
  }
}

}  // namespace
}  // namespace qel::transport
