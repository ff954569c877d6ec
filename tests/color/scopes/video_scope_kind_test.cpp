/*
 * Checks the vocabulary and small value types that the video scopes share. The enums turn into
 * fixed texts and back through the wire helpers, and predicates such as effective and isMismatch
 * derive behaviour from them. The settings, frame and readout types are then checked for equality,
 * activity and empty state. The texts and case order are pinned literally, so renaming or
 * reordering a case fails here before it changes stored or displayed values.
 */
#include "color/scopes/video_scope_kind.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "color/scopes/scope_transfer_tag.hpp"
#include "color/scopes/video_scope_range_hint.hpp"
#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::color {
namespace {

using platform::allWireCases;
using platform::fromWire;
using platform::toWire;

TEST(VideoScopeKind, CasesTextsAndTitlesInOrder) {
  struct Case {
    VideoScopeKind kind;
    std::string_view text;
    std::string_view title;
  };
  // The table follows the declaration order, which the loop compares position by position. The
  // text and the title are separate strings: "cie" is the wire text, "CIE xy" the title.
  const Case cases[] = {
      {VideoScopeKind::waveform, "waveform", "Waveform"},          {VideoScopeKind::parade, "parade", "Parade"},
      {VideoScopeKind::vectorscope, "vectorscope", "Vectorscope"}, {VideoScopeKind::cie, "cie", "CIE xy"},
      {VideoScopeKind::histogram, "histogram", "Histogram"},       {VideoScopeKind::diamond, "diamond", "Diamond"},
  };
  const auto all = allWireCases<VideoScopeKind>();
  // Fatal on purpose, since the loop uses one index for both lists and would read past the table
  // if a case were added.
  ASSERT_EQ(all.size(), std::size(cases));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(all[i], c.kind);
    EXPECT_EQ(toWire(c.kind), c.text);
    EXPECT_EQ(fromWire<VideoScopeKind>(c.text), c.kind);
    EXPECT_EQ(title(c.kind), c.title);
  }
}

TEST(VideoScopeKind, BuildsOnlyFromExactText) {
  // Parsing neither folds case nor trims spaces, and a failed match gives an empty optional
  // instead of a default case, so the caller has to decide what an unknown text means.
  EXPECT_EQ(fromWire<VideoScopeKind>("Waveform"), std::nullopt);  // the title is not the text
  EXPECT_EQ(fromWire<VideoScopeKind>("CIE xy"), std::nullopt);
  EXPECT_EQ(fromWire<VideoScopeKind>(" cie"), std::nullopt);
  EXPECT_EQ(fromWire<ScopeTransferTag>("pq"), ScopeTransferTag::pq);
  EXPECT_EQ(fromWire<ScopeTransferTag>("PQ"), std::nullopt);
  EXPECT_EQ(fromWire<VideoScopeRangeHint>("signalledFullLooksVideo"), VideoScopeRangeHint::signalledFullLooksVideo);
  EXPECT_EQ(fromWire<VideoScopeRangeHint>("signalledfulllooksvideo"), std::nullopt);
}

TEST(VideoScopeSettingEnums, TextsInCaseOrder) {
  // Comparing with a whole array fixes the number of cases and their order in one check. The extra
  // parentheses keep the macro from splitting the list at its commas.
  EXPECT_EQ(allWireCases<VideoScopeScale>(),
            (std::array{VideoScopeScale::nits, VideoScopeScale::percent, VideoScopeScale::code}));
  EXPECT_EQ(toWire(VideoScopeScale::nits), "nits");
  EXPECT_EQ(toWire(VideoScopeScale::percent), "percent");
  EXPECT_EQ(toWire(VideoScopeScale::code), "code");
  EXPECT_EQ(allWireCases<VideoScopeDetail>(), (std::array{VideoScopeDetail::normal, VideoScopeDetail::high}));
  EXPECT_EQ(toWire(VideoScopeDetail::high), "high");
  EXPECT_EQ(allWireCases<VideoScopeTrace>(),
            (std::array{VideoScopeTrace::low, VideoScopeTrace::normal, VideoScopeTrace::high}));
  EXPECT_EQ(toWire(VideoScopeTrace::low), "low");

  struct GamutCase {
    VideoScopeGamut gamut;
    std::string_view text;
    std::string_view title;
  };
  const GamutCase gamuts[] = {{VideoScopeGamut::rec709, "rec709", "Rec.709"},
                              {VideoScopeGamut::p3, "p3", "P3"},
                              {VideoScopeGamut::rec2020, "rec2020", "Rec.2020"}};
  const auto all = allWireCases<VideoScopeGamut>();
  ASSERT_EQ(all.size(), std::size(gamuts));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], gamuts[i].gamut);
    EXPECT_EQ(toWire(gamuts[i].gamut), gamuts[i].text);
    EXPECT_EQ(title(gamuts[i].gamut), gamuts[i].title);
  }
}

TEST(VideoScopeTrace, Gains) {
  // Exact float comparison works here because 0.5, 1.0 and 2.5 are all exactly representable.
  EXPECT_EQ(gain(VideoScopeTrace::low), 0.5f);
  EXPECT_EQ(gain(VideoScopeTrace::normal), 1.0f);
  EXPECT_EQ(gain(VideoScopeTrace::high), 2.5f);
}

TEST(ScopeTransferTag, TextsAndPredicates) {
  struct Case {
    ScopeTransferTag tag;
    std::string_view text;
    bool pq;
    bool hlg;
  };
  const Case cases[] = {
      {ScopeTransferTag::gamma22, "gamma22", false, false},
      {ScopeTransferTag::gamma24, "gamma24", false, false},
      {ScopeTransferTag::gamma26, "gamma26", false, false},
      {ScopeTransferTag::srgb, "srgb", false, false},
      {ScopeTransferTag::pq, "pq", true, false},
      {ScopeTransferTag::hlg, "hlg", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toWire(c.tag), c.text);
    EXPECT_EQ(isPQ(c.tag), c.pq);
    EXPECT_EQ(isHLG(c.tag), c.hlg);
    // SDR is whatever is neither PQ nor HLG, so the three predicates split the tags without
    // overlap, and sRGB falls on the SDR side.
    EXPECT_EQ(isSDR(c.tag), !c.pq && !c.hlg);
  }
}

TEST(VideoScopeRangeHint, MismatchIsTheTwoMiddleCases) {
  EXPECT_FALSE(isMismatch(VideoScopeRangeHint::consistent));
  EXPECT_TRUE(isMismatch(VideoScopeRangeHint::signalledFullLooksVideo));
  EXPECT_TRUE(isMismatch(VideoScopeRangeHint::signalledVideoLooksFull));
  // Unknown is not a mismatch: without enough evidence there is nothing to warn about.
  EXPECT_FALSE(isMismatch(VideoScopeRangeHint::unknown));
  EXPECT_EQ(toWire(VideoScopeRangeHint::signalledVideoLooksFull), "signalledVideoLooksFull");
}

TEST(VideoScopeScale, EffectiveScale) {
  using S = VideoScopeScale;
  using T = ScopeTransferTag;
  struct Case {
    S scale;
    std::optional<T> tag;
    S expected;
  };
  // Nits survive only with PQ, whose curve maps codes to absolute light. HLG, the SDR curves and a
  // missing tag all turn nits into percent, while percent and code pass through unchanged for
  // every tag listed.
  const Case cases[] = {
      {S::nits, T::pq, S::nits},
      {S::nits, T::hlg, S::percent},
      {S::nits, T::gamma24, S::percent},
      {S::nits, T::srgb, S::percent},
      {S::nits, std::nullopt, S::percent},
      {S::percent, T::pq, S::percent},
      {S::percent, std::nullopt, S::percent},
      {S::code, T::pq, S::code},
      {S::code, T::hlg, S::code},
      {S::code, T::gamma22, S::code},
      {S::code, std::nullopt, S::code},
  };
  for (const Case& c : cases) {
    // The tag is tested before it is dereferenced, because several rows carry none.
    EXPECT_EQ(effective(c.scale, c.tag), c.expected)
        << toWire(c.scale) << " with " << (c.tag ? toWire(*c.tag) : "no tag");
  }
}

TEST(VideoScopeSettings, SetsCompareByMembershipAndActivity) {
  VideoScopeSettings a{.visibleKinds = {},
                       .scale = VideoScopeScale::nits,
                       .detail = VideoScopeDetail::high,
                       .trace = VideoScopeTrace::low,
                       .guides = {}};
  VideoScopeSettings b = a;
  // The two loops insert the same kinds in different orders, so equality may depend on membership
  // but not on the order in which the user switched the scopes on.
  for (auto kind : {VideoScopeKind::cie, VideoScopeKind::waveform, VideoScopeKind::histogram}) {
    a.visibleKinds.insert(kind);
  }
  for (auto kind : {VideoScopeKind::histogram, VideoScopeKind::cie, VideoScopeKind::waveform}) {
    b.visibleKinds.insert(kind);
  }
  a.guides = {VideoScopeGamut::p3, VideoScopeGamut::rec709};
  b.guides = {VideoScopeGamut::rec709, VideoScopeGamut::p3};
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.isActive());

  b.trace = VideoScopeTrace::high;
  EXPECT_NE(a, b);
  // Resets b to match a, so that the missing guide is the only difference in the next comparison.
  b = a;
  b.guides.erase(VideoScopeGamut::p3);
  EXPECT_NE(a, b);

  // The guides are still set at this point, so activity depends on the visible kinds: guides
  // without a scope to draw them on do not count.
  a.visibleKinds.clear();
  EXPECT_FALSE(a.isActive());
}

TEST(VideoScopeFrame, EmptyIsSharedAndBare) {
  const VideoScopeFrame& empty = VideoScopeFrame::empty();
  // Comparing addresses shows that every call returns the same object, so callers can use it as a
  // placeholder without building a frame each time.
  EXPECT_EQ(&empty, &VideoScopeFrame::empty());
  EXPECT_FALSE(empty.traceAvailable);
  EXPECT_EQ(empty.depth, 8);
  EXPECT_TRUE(empty.images.empty());
  EXPECT_FALSE(empty.histogram.has_value());
  EXPECT_FALSE(empty.readout.has_value());
  EXPECT_FALSE(empty.signal.has_value());
}

TEST(VideoScopeReadout, OptionalMembersTakePartInEquality) {
  VideoScopeReadout a{.minLumaCode = 16,
                      .maxLumaCode = 235,
                      .belowLegalFraction = 0,
                      .aboveLegalFraction = 0,
                      .chromaOutsideFraction = 0.01,
                      .rangeHint = VideoScopeRangeHint::consistent,
                      .light = std::nullopt,
                      .outside709Fraction = std::nullopt,
                      .outsideP3Fraction = std::nullopt};
  VideoScopeReadout b = a;
  EXPECT_EQ(a, b);
  // A measured fraction of zero is not the same as no measurement, so 0.0 must differ from an
  // empty optional.
  b.outside709Fraction = 0.0;
  EXPECT_NE(a, b);
  a.outside709Fraction = 0.0;
  // The fractions match again after the line above, which leaves the light values as the only
  // difference. Equality returns once b gets a separate object with the same numbers, so light is
  // compared by value.
  a.light = VideoScopeLight{.cllNow = 100, .fallNow = 20, .cllMax = 120, .fallMax = 25};
  EXPECT_NE(a, b);
  b.light = VideoScopeLight{.cllNow = 100, .fallNow = 20, .cllMax = 120, .fallMax = 25};
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qel::color
