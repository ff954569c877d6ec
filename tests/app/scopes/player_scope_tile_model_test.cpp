// The scope tile's model from store and feed snapshots: the placeholder and
// accessibility value, the axes and units tag, the offers of its title
// menu, the plot's backing, the signalled CIE triangle, and where the trace
// sits for each kind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/scopes/cie_diagram.hpp"
#include "app/scopes/player_scope_tile_model.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::app::test {
namespace {

using color::VideoScopeKind;
using color::VideoScopeScale;

// Builds the scope tile's model from hand-made snapshots and compares its fields with expected
// values. The helpers below make a store, a signal description and a measured frame; Inputs
// gathers them with the slot, the kind and the offers, and its make() hands them to the model. A
// test changes Inputs and calls make() again, so each model reflects the fields as they stand at
// that call. Slot positions matter throughout: position 0 is the waveform and position 4 the CIE
// scope.
PlayerScopeStore::Snapshot storeWith(int count, VideoScopeScale scale = VideoScopeScale::percent) {
  PlayerScopeStore::Snapshot store;
  store.slots = PlayerScopeStore::normalizedSlots({});  // waveform, vectorscope, parade, histogram, cie, diamond
  store.desktopCount = count;
  store.scale = scale;
  store.guides = {color::VideoScopeGamut::rec709, color::VideoScopeGamut::rec2020};
  return store;
}

// The weights and primaries are those of Rec.2020, so a model that uses the frame's signal can be
// told from one that falls back to the Rec.709 weights.
color::VideoScopeSignal signalOf(color::VideoScopeSignal::Transfer transfer, int depth, bool fullRange) {
  color::VideoScopeSignal signal;
  signal.depth = depth;
  signal.fullRange = fullRange;
  signal.transfer = transfer;
  signal.kr = 0.2627;
  signal.kb = 0.0593;
  signal.primaries = color::trianglePoints(color::VideoScopeGamut::rec2020);
  return signal;
}

// A measured PQ frame with a readout, trace images and a histogram.
color::VideoScopeFrame liveFrame() {
  color::VideoScopeFrame frame;
  frame.traceAvailable = true;
  frame.depth = 10;
  frame.signal = signalOf(color::VideoScopeSignal::Transfer::pq(), 10, false);
  color::VideoScopeReadout readout;
  // These values come back in the accessibility text: the codes as "Luma 64–940", and the fraction
  // 0.125 as "12.5% outside Rec.709", on the CIE scope only.
  readout.minLumaCode = 64;
  readout.maxLumaCode = 940;
  readout.outside709Fraction = 0.125;
  frame.readout = readout;
  // One image serves three kinds, because the tests only ask whether an image is present. Parade,
  // histogram and diamond get none, so their cases expect no trace image even with this frame.
  auto image = std::make_shared<const platform::Rgba8Image>(*platform::Rgba8Image::create(4, 4));
  for (const auto kind : {VideoScopeKind::waveform, VideoScopeKind::vectorscope, VideoScopeKind::cie}) {
    frame.images[kind] = image;
  }
  frame.histogram = color::VideoScopeHistogram{{0.5f}, {0.25f}, {0.25f}, {0.25f}};
  return frame;
}

// The defaults describe the first of two shown slots, a waveform with no frame yet. A case sets
// only what differs from that.
struct Inputs {
  PlayerScopeStore::Snapshot store = storeWith(2);
  PlayerScopeFeed::Snapshot feed;
  int slot = 0;
  VideoScopeKind kind = VideoScopeKind::waveform;
  // Without a list, the store's count decides which slots are shown.
  std::optional<std::vector<int>> visibleSlots;
  PlayerScopeTileOffers offers;

  PlayerScopeTileModel make() const {
    // Being static, the token has one address for the whole run, so every model is made with the
    // same store identity.
    static const int storeToken = 0;
    return PlayerScopeTileModel::make(store, feed, &storeToken, slot, kind, visibleSlots, offers);
  }
};

// Each row changes fresh inputs through setUp and lists the expected outcome. The trailing members
// have defaults, so a row spells out opacity, menu flags and backing only when one of them
// differs.
TEST(PlayerScopeTileModelTest, MessagesValuesTagsAndOffersFollowTheSnapshots) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> setUp;
    std::optional<std::string> placeholder;
    std::string value;
    std::optional<std::string> unitsTag;
    bool traceImage;
    bool histogram;
    double traceOpacity = 1;
    bool addable = true;
    bool removable = true;
    bool clearBacking = false;
  };
  // The returned function captures by value, since it runs in the loop below, long after this
  // call's parameters are gone.
  const auto live = [](VideoScopeKind kind, VideoScopeScale scale) {
    return [kind, scale](Inputs& in) {
      in.kind = kind;
      in.store.scale = scale;
      in.feed.frame = liveFrame();
    };
  };
  // Numbers in the percentages are padded to five characters: "  0.0" takes two spaces and " 12.5"
  // one, which explains the uneven gaps here and in the CIE row.
  const std::string luma = "Luma 64\u2013940 \u00b7   0.0% below,   0.0% above legal";
  const Case cases[] = {
      {"a still hides the trace and says why",
       [](Inputs& in) {
         // The frame does carry a histogram, so the row's expected false shows that a still
         // suppresses it rather than that there was none to show.
         in.kind = VideoScopeKind::histogram;
         in.feed.frame = liveFrame();
         in.feed.showingStill = true;
       },
       PlayerScopeTileModel::stillMessage, PlayerScopeTileModel::stillMessage, std::nullopt, false, false, 0},
      {"a frame without a trace", [](Inputs& in) { in.feed.frame = color::VideoScopeFrame::empty(); },
       PlayerScopeTileModel::noTraceMessage, PlayerScopeTileModel::noTraceMessage, std::nullopt, false, false},
      {"no frame yet", [](Inputs&) {}, std::nullopt, PlayerScopeTileModel::waitingValue, std::nullopt, false, false},
      {"nits on a PQ waveform", live(VideoScopeKind::waveform, VideoScopeScale::nits), std::nullopt, luma, "nits", true,
       true},
      {"code on a parade", live(VideoScopeKind::parade, VideoScopeScale::code), std::nullopt, luma, "code", false,
       true},
      {"percent tags nothing", live(VideoScopeKind::histogram, VideoScopeScale::percent), std::nullopt, luma,
       std::nullopt, false, true},
      {"never on a vectorscope", live(VideoScopeKind::vectorscope, VideoScopeScale::code), std::nullopt, luma,
       std::nullopt, true, true},
      {"never on the CIE scope, which adds the gamut share", live(VideoScopeKind::cie, VideoScopeScale::nits),
       std::nullopt, luma + " \u00b7  12.5% outside Rec.709", std::nullopt, true, true},
      {"never on a diamond", live(VideoScopeKind::diamond, VideoScopeScale::code), std::nullopt, luma, std::nullopt,
       false, true},
      {"the one shown slot cannot be removed", [](Inputs& in) { in.store = storeWith(1); }, std::nullopt,
       PlayerScopeTileModel::waitingValue, std::nullopt, false, false, 1, true, false},
      {"four slots in use: nothing to add", [](Inputs& in) { in.store = storeWith(4); }, std::nullopt,
       PlayerScopeTileModel::waitingValue, std::nullopt, false, false, 1, false, true},
      {"a dock action clears the backing", [](Inputs& in) { in.offers.docks = true; }, std::nullopt,
       PlayerScopeTileModel::waitingValue, std::nullopt, false, false, 1, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New inputs for every row keep one row's frame or store from leaking into the next.
    Inputs inputs;
    c.setUp(inputs);
    const PlayerScopeTileModel model = inputs.make();
    EXPECT_EQ(model.placeholder, c.placeholder);
    EXPECT_EQ(model.accessibilityValue, c.value);
    EXPECT_EQ(model.unitsTag, c.unitsTag);
    EXPECT_EQ(model.traceImage != nullptr, c.traceImage);
    EXPECT_EQ(model.histogram.has_value(), c.histogram);
    EXPECT_EQ(model.traceOpacity, c.traceOpacity);
    EXPECT_EQ(model.menu.addable, c.addable);
    EXPECT_EQ(model.menu.removable, c.removable);
    EXPECT_EQ(model.clearBacking, c.clearBacking);
  }
}

// Nits are asked for on purpose: with neither a frame nor a signal mode there is no real axis, and
// the neutral one has to replace them.
TEST(PlayerScopeTileModelTest, WithoutFrameOrModeTheScalesAreNeutralAndEightBit) {
  Inputs inputs;
  inputs.store.scale = VideoScopeScale::nits;
  const PlayerScopeTileModel model = inputs.make();
  EXPECT_FALSE(model.axis.has_value());
  EXPECT_EQ(model.bitDepth, 8);
  // Never nits: percent stands in, over 8-bit video-range codes.
  EXPECT_EQ(model.neutralAxis.name, "%");
  // The highest 8-bit code, 2^8 - 1.
  EXPECT_EQ(model.neutralAxis.maximumCode, 255);
  // Both graticules have to draw something without a real axis, so they take the neutral one.
  EXPECT_EQ(model.levelGraticule().axis, model.neutralAxis);
  EXPECT_EQ(model.histogramGraticule().axis, model.neutralAxis);
  // The Rec.709 weights for red and blue, used when nothing describes the signal.
  EXPECT_EQ(model.lumaWeights, (LumaWeights{0.2126, 0.0722}));
  EXPECT_FALSE(model.signalled.has_value());

  // Unlike nits, the code scale keeps its own name on the neutral axis.
  inputs.store.scale = VideoScopeScale::code;
  EXPECT_EQ(inputs.make().neutralAxis.name, "code");
}

// Three stages on the same inputs: a mode alone, then a frame without a signal, then a frame with
// one. The mode stays set throughout, and its values differ from the last frame's, so a wrong
// precedence shows up.
TEST(PlayerScopeTileModelTest, TheFrameDecidesDepthAxisWeightsAndTriangleBeforeTheMode) {
  color::ScopeSignalMode mode;
  mode.transfer = color::ScopeTransferTag::gamma24;
  mode.measuredRange = core::SignalRange::video;
  mode.signalledBitDepth = 10;
  mode.matrix = "bt601";
  mode.primaries = "display-p3";

  Inputs inputs;
  inputs.store.scale = VideoScopeScale::code;
  inputs.feed.signal = mode;
  PlayerScopeTileModel fromMode = inputs.make();
  EXPECT_EQ(fromMode.bitDepth, 10);
  ASSERT_TRUE(fromMode.axis.has_value());
  // Ten bits end at 1023, and video range puts black at 64 instead of 0.
  EXPECT_EQ(fromMode.axis->maximumCode, 1023);
  EXPECT_EQ(fromMode.axis->blackCode, 64);
  // The BT.601 weights, taken from the mode's matrix name.
  EXPECT_EQ(fromMode.lumaWeights, (LumaWeights{0.299, 0.114}));
  ASSERT_TRUE(fromMode.signalled.has_value());
  EXPECT_EQ(fromMode.signalled->label, "P3");

  // A frame without a signal description gives its own depth.
  inputs.feed.frame = color::VideoScopeFrame::empty();
  EXPECT_EQ(inputs.make().bitDepth, 8);

  // An 8-bit full-range frame with a gamma above 2.5 and primaries of no
  // standard gamut.
  color::VideoScopeFrame frame = liveFrame();
  // Every value here contradicts the mode: 8 bits against 10, full range against video, and
  // Rec.2020 weights against BT.601.
  frame.signal = signalOf(color::VideoScopeSignal::Transfer::gamma(2.6), 8, true);
  frame.signal->primaries = {{{0.7, 0.3}, {0.2, 0.7}, {0.1, 0.1}}};
  inputs.feed.frame = frame;
  const PlayerScopeTileModel fromFrame = inputs.make();
  EXPECT_EQ(fromFrame.bitDepth, 8);
  ASSERT_TRUE(fromFrame.axis.has_value());
  EXPECT_EQ(fromFrame.axis->maximumCode, 255);
  // Full range uses all codes, so black is 0 and white equals the maximum of 255.
  EXPECT_EQ(fromFrame.axis->blackCode, 0);
  EXPECT_EQ(fromFrame.axis->whiteCode, 255);
  EXPECT_EQ(fromFrame.lumaWeights, (LumaWeights{0.2627, 0.0593}));
  ASSERT_TRUE(fromFrame.signalled.has_value());
  // Primaries that match no standard gamut keep their own points and get this general label, where
  // the mode's were named "P3".
  EXPECT_EQ(fromFrame.signalled->label, "Signal");
  EXPECT_EQ(fromFrame.signalled->primaries, (std::vector<ScopePoint>{{0.7, 0.3}, {0.2, 0.7}, {0.1, 0.1}}));
  // The guides come from the store, so the signal's primaries leave them alone.
  EXPECT_EQ(fromFrame.guides, (std::vector{color::VideoScopeGamut::rec709, color::VideoScopeGamut::rec2020}));
}

// With three slots in use, positions 0 to 2 hold waveform, vectorscope and parade. The tile's own
// position 0 drops out and the other two remain.
TEST(PlayerScopeTileModelTest, OthersAreTheKindsOfTheOtherShownSlots) {
  Inputs inputs;
  inputs.store = storeWith(3);
  EXPECT_EQ(inputs.make().others, (std::set{VideoScopeKind::vectorscope, VideoScopeKind::parade}));
  // A visible list replaces the slots in use; positions outside the slots
  // name nothing.
  inputs.visibleSlots = std::vector{0, 4, 9, -1};
  const PlayerScopeTileModel model = inputs.make();
  EXPECT_EQ(model.others, (std::set{VideoScopeKind::cie}));
  // The list is passed on unchanged, including the positions that named no kind.
  EXPECT_EQ(model.shownSlots, (std::vector{0, 4, 9, -1}));
}

// The pop-out offer is on as well, yet it adds no entry to the accessibility actions. Both
// identifiers end in the slot's position, 3, not in its kind.
TEST(PlayerScopeTileModelTest, AccessibilityActionsAreFloatTheHostsThenDock) {
  Inputs inputs;
  inputs.slot = 3;
  inputs.offers = {.floats = true, .docks = true, .popsOut = true, .actionNames = {"Move", "Resize"}};
  const PlayerScopeTileModel model = inputs.make();
  EXPECT_EQ(model.accessibilityActions, (std::vector<std::string>{"Float", "Move", "Resize", "Dock"}));
  EXPECT_EQ(model.identifier(), "player.scopes.field.3");
  EXPECT_EQ(model.menu.identifier(), "player.scopes.kind.3");
}

TEST(PlayerScopeTileModelTest, TraceSitsInTheKindsRectangle) {
  struct Case {
    VideoScopeKind kind;
    ScopeSize plot;
    std::optional<ScopeRect> trace;
  };
  const ScopeSize tile{320, 240};
  // Waveform and parade lose 30 on the left and 6 at top and bottom: 320 - 30 = 290 and 240 - 12 =
  // 228. The vectorscope is a centred square 8 inside the shorter side: 240 - 16 = 224, at x =
  // (320 - 224) / 2 = 48. The diamond is twice as high as wide with a margin of 4: in 60 by 400
  // the width limits it to 52 by 104, at y = (400 - 104) / 2 = 148. Where the margins exceed the
  // plot, sizes stop at 1.
  const Case cases[] = {
      {VideoScopeKind::waveform, tile, ScopeRect{30, 6, 290, 228}},
      {VideoScopeKind::parade, {20, 8}, ScopeRect{30, 6, 1, 1}},
      {VideoScopeKind::vectorscope, tile, ScopeRect{48, 8, 224, 224}},
      {VideoScopeKind::vectorscope, {10, 10}, ScopeRect{4.5, 4.5, 1, 1}},
      {VideoScopeKind::diamond, tile, ScopeRect{102, 4, 116, 232}},
      {VideoScopeKind::diamond, {60, 400}, ScopeRect{4, 148, 52, 104}},
      {VideoScopeKind::cie, tile, ciePlotRect(tile)},
      {VideoScopeKind::histogram, tile, std::nullopt},
  };
  for (const Case& c : cases) {
    // The width is part of the trace because a kind can appear twice with different plots.
    SCOPED_TRACE(std::string(color::title(c.kind)) + " " + std::to_string(c.plot.width));
    EXPECT_EQ(PlayerScopeTileModel::traceRect(c.kind, c.plot), c.trace);
    // These two kinds draw the graticule in the trace's own rectangle; the others use the whole
    // plot. The trace is dereferenced only for these two, so the histogram's empty value is never
    // read.
    const bool holdsGraticule = c.kind == VideoScopeKind::vectorscope || c.kind == VideoScopeKind::diamond;
    const ScopeRect whole{0, 0, c.plot.width, c.plot.height};
    EXPECT_EQ(PlayerScopeTileModel::graticuleRect(c.kind, c.plot), holdsGraticule ? *c.trace : whole);
  }
}

}  // namespace
}  // namespace qel::app::test
