/*
 * Turns one copy of the store's layout and one copy of the feed into the values a single scope
 * tile draws from. `make` derives them in dependency order: the bit depth feeds the axis, the axis
 * feeds the units tag, and the placeholder feeds the accessibility value. Where both a measured
 * frame signal and the feed's own signal exist, the frame's wins. The graticule methods then read
 * the filled model, while the rectangle functions depend on nothing but kind and plot size.
 */
#include "app/scopes/player_scope_tile_model.hpp"

#include <algorithm>
#include <array>

#include "app/scopes/cie_diagram.hpp"
#include "app/scopes/scope_signal_texts.hpp"
#include "color/scopes/scope_signal_mode.hpp"

namespace qel::app {

namespace {

using color::VideoScopeKind;

// Fixes the order in which chosen guides reach the model, independent of the set's own ordering.
constexpr std::array kGamuts{color::VideoScopeGamut::rec709, color::VideoScopeGamut::p3,
                             color::VideoScopeGamut::rec2020};

// A list given by the caller is returned unchecked, so later users must tolerate positions outside
// the slot array, as `othersOf` does.
std::vector<int> shownSlotsOf(const PlayerScopeStore::Snapshot& store,
                              const std::optional<std::vector<int>>& visibleSlots) {
  if (visibleSlots) return *visibleSlots;
  std::vector<int> slots;
  // The clamp keeps each generated position a valid slot index: a count of 9 yields 0 to 5, a
  // negative one an empty list.
  const int count = std::clamp(store.desktopCount, 0, int(store.slots.size()));
  for (int slot = 0; slot < count; ++slot) slots.push_back(slot);
  return slots;
}

// The kinds at the shown slots but this one; listed positions outside the
// slot list name no kind.
std::set<VideoScopeKind> othersOf(const PlayerScopeStore::Snapshot& store, const std::vector<int>& shown, int slot) {
  std::set<VideoScopeKind> others;
  for (const int position : shown) {
    // The range test has to come before the cast, since -1 as `std::size_t` would index far past
    // the array.
    if (position == slot || position < 0 || position >= int(store.slots.size())) continue;
    others.insert(store.slots[std::size_t(position)]);
  }
  return others;
}

// First match wins: the frame signal's depth, the frame's own depth, the signalled depth, then 8.
// Once a frame exists, the signalled depth is not consulted.
int bitDepthOf(const PlayerScopeFeed::Snapshot& feed) {
  if (feed.frame) return feed.frame->signal ? feed.frame->signal->depth : feed.frame->depth;
  if (feed.signal && feed.signal->signalledBitDepth) return *feed.signal->signalledBitDepth;
  return 8;
}

// Only what the axis reads: transfer, measured range and depth.
color::ScopeSignalMode modeOf(const color::VideoScopeSignal& signal) {
  color::ScopeSignalMode mode;
  using Kind = color::VideoScopeSignal::Transfer::Kind;
  switch (signal.transfer.kind) {
    case Kind::pq: mode.transfer = color::ScopeTransferTag::pq; break;
    case Kind::hlg: mode.transfer = color::ScopeTransferTag::hlg; break;
    // Exponents map to two tags split at 2.5: 2.6 gives gamma26, while 2.2, 2.4 and exactly 2.5
    // give gamma24.
    case Kind::gamma:
      mode.transfer =
          signal.transfer.exponent > 2.5 ? color::ScopeTransferTag::gamma26 : color::ScopeTransferTag::gamma24;
      break;
  }
  mode.measuredRange = signal.fullRange ? core::SignalRange::full : core::SignalRange::video;
  mode.signalledBitDepth = signal.depth;
  return mode;
}

// Empty when neither source has a signal; the level and histogram graticules then fall back to the
// neutral axis.
std::optional<color::ScopeAxis> axisOf(const PlayerScopeStore::Snapshot& store, const PlayerScopeFeed::Snapshot& feed,
                                       int depth) {
  if (feed.frame && feed.frame->signal)
    return color::ScopeAxis::labels(modeOf(*feed.frame->signal), store.scale, depth, false);
  if (feed.signal) return color::ScopeAxis::labels(*feed.signal, store.scale, depth, false);
  return std::nullopt;
}

// Built from a default mode and depth 0, so it varies with nothing but the store's scale, and any
// scale other than code becomes percent.
color::ScopeAxis neutralAxisOf(const PlayerScopeStore::Snapshot& store) {
  const color::VideoScopeScale scale =
      store.scale == color::VideoScopeScale::code ? color::VideoScopeScale::code : color::VideoScopeScale::percent;
  return color::ScopeAxis::labels(color::ScopeSignalMode{}, scale, 0, false);
}

LumaWeights lumaWeightsOf(const PlayerScopeFeed::Snapshot& feed) {
  if (feed.frame && feed.frame->signal) return {feed.frame->signal->kr, feed.frame->signal->kb};
  std::optional<std::string_view> matrix;
  if (feed.signal && feed.signal->matrix) matrix = *feed.signal->matrix;
  const ScopeLumaWeights weights = scopeLumaWeights(matrix);
  return {weights.kr, weights.kb};
}

CIEGraticule::Signalled guideTriangle(color::VideoScopeGamut gamut) {
  const color::ScopeTriangle& points = color::trianglePoints(gamut);
  return {{points.begin(), points.end()}, std::string(cieGuideLabel(gamut))};
}

// A measured signal always yields a triangle: the named gamut's guide if it matches one, otherwise
// its raw primaries labelled "Signal". The feed's signal yields one only when its primaries map to
// a known gamut.
std::optional<CIEGraticule::Signalled> signalledOf(const PlayerScopeFeed::Snapshot& feed) {
  if (feed.frame && feed.frame->signal) {
    const color::VideoScopeSignal& signal = *feed.frame->signal;
    if (const auto gamut = signal.gamut()) return guideTriangle(*gamut);
    return CIEGraticule::Signalled{{signal.primaries.begin(), signal.primaries.end()}, "Signal"};
  }
  if (!feed.signal || !feed.signal->primaries) return std::nullopt;
  if (const auto gamut = scopeGamutGuide(*feed.signal->primaries)) return guideTriangle(*gamut);
  return std::nullopt;
}

bool isLevelKind(VideoScopeKind kind) {
  return kind == VideoScopeKind::waveform || kind == VideoScopeKind::parade || kind == VideoScopeKind::histogram;
}

// The tag follows the axis actually built, not the scale requested in the store. Without a signal
// there is no tag, even if the neutral axis is in code.
std::optional<std::string> unitsTagOf(VideoScopeKind kind, const std::optional<color::ScopeAxis>& axis) {
  if (!isLevelKind(kind) || !axis) return std::nullopt;
  if (axis->usesAbsoluteNits) return "nits";
  if (axis->name == "code") return "code";
  return std::nullopt;
}

// A still takes precedence over a missing trace. Having no frame at all gives no placeholder; the
// accessibility value covers that case with its waiting text.
std::optional<std::string> placeholderOf(const PlayerScopeFeed::Snapshot& feed) {
  if (feed.showingStill) return PlayerScopeTileModel::stillMessage;
  if (feed.frame && !feed.frame->traceAvailable) return PlayerScopeTileModel::noTraceMessage;
  return std::nullopt;
}

std::string accessibilityValueOf(const PlayerScopeFeed::Snapshot& feed, VideoScopeKind kind,
                                 const std::optional<std::string>& placeholder) {
  if (placeholder) return *placeholder;
  if (!feed.frame || !feed.frame->readout) return PlayerScopeTileModel::waitingValue;
  std::string value = scopeLumaSummary(*feed.frame->readout, feed.isFullRange);
  if (kind == VideoScopeKind::cie) {
    if (const auto gamut = scopeGamutSummary(*feed.frame->readout)) value += " \u00b7 " + *gamut;
  }
  return value;
}

// The origin goes negative when the content exceeds the plot: a 1 by 1 minimum in an empty plot
// starts at -0.5.
ScopeRect centred(ScopeSize plot, double width, double height) {
  return {(plot.width - width) / 2, (plot.height - height) / 2, width, height};
}

}  // namespace

std::string PlayerScopeTileModel::identifier() const { return "player.scopes.field." + std::to_string(slot); }

LevelGraticule PlayerScopeTileModel::levelGraticule() const {
  return {axis.value_or(neutralAxis), kind == VideoScopeKind::parade};
}

HistogramGraticule PlayerScopeTileModel::histogramGraticule() const { return {axis.value_or(neutralAxis)}; }

VectorGraticule PlayerScopeTileModel::vectorGraticule() const { return {lumaWeights}; }

CIEGraticule PlayerScopeTileModel::cieGraticule(ScopeSize plot) const {
  CIEGraticule graticule;
  graticule.guides = guides;
  graticule.signalled = signalled;
  // The same rectangle `traceRect` returns for this kind, so the diagram and its trace line up.
  graticule.plot = ciePlotRect(plot);
  return graticule;
}

ScopeRect PlayerScopeTileModel::graticuleRect(VideoScopeKind kind, ScopeSize plot) {
  switch (kind) {
    case VideoScopeKind::vectorscope:
    // The dereference relies on `traceRect` returning a rectangle for both kinds; a kind added
    // here needs one there too.
    case VideoScopeKind::diamond: return *traceRect(kind, plot);
    default: return {0, 0, plot.width, plot.height};
  }
}

// Empty for the histogram, which is carried in the model as data instead of an image. The lower
// bound of 1 keeps sizes positive in tiny plots.
std::optional<ScopeRect> PlayerScopeTileModel::traceRect(VideoScopeKind kind, ScopeSize plot) {
  const double w = plot.width;
  const double h = plot.height;
  switch (kind) {
    case VideoScopeKind::waveform:
    // A 200 by 100 plot gives 170 by 88 at (30, 6): flush right, with 6 left above and below.
    case VideoScopeKind::parade: return ScopeRect{30, 6, std::max(w - 30, 1.0), std::max(h - 12, 1.0)};
    case VideoScopeKind::vectorscope: {
      const double side = std::max(std::min(w, h) - 16, 1.0);
      return centred(plot, side, side);
    }
    case VideoScopeKind::diamond: {
      // The diamond is twice as tall as wide, so the width limit is doubled before comparing. A
      // 200 by 100 plot gives d = min(384, 92) = 92, a 46 by 92 box at (77, 4); a 40 by 200 plot
      // is bound by width, giving 32 by 64.
      const double d = std::max(std::min(2 * (w - 8), h - 8), 1.0);
      return centred(plot, d / 2, d);
    }
    case VideoScopeKind::cie: return ciePlotRect(plot);
    case VideoScopeKind::histogram: return std::nullopt;
  }
  return std::nullopt;
}

PlayerScopeTileModel PlayerScopeTileModel::make(const PlayerScopeStore::Snapshot& store,
                                                const PlayerScopeFeed::Snapshot& feed, const void* storeIdentity,
                                                int slot, VideoScopeKind kind,
                                                const std::optional<std::vector<int>>& visibleSlots,
                                                const PlayerScopeTileOffers& offers) {
  PlayerScopeTileModel model;
  model.slot = slot;
  model.kind = kind;
  model.title = std::string(color::title(kind));

  model.shownSlots = shownSlotsOf(store, visibleSlots);
  model.others = othersOf(store, model.shownSlots, slot);
  model.bitDepth = bitDepthOf(feed);
  model.axis = axisOf(store, feed, model.bitDepth);
  model.neutralAxis = neutralAxisOf(store);
  model.lumaWeights = lumaWeightsOf(feed);
  model.signalled = signalledOf(feed);
  for (const auto gamut : kGamuts) {
    if (store.guides.contains(gamut)) model.guides.push_back(gamut);
  }
  if (feed.frame) {
    if (const auto image = feed.frame->images.find(kind); image != feed.frame->images.end()) {
      model.traceImage = image->second;
    }
    // During a still the histogram is withheld, whereas the trace image stays in the model and is
    // hidden by an opacity of 0.
    if (!feed.showingStill) model.histogram = feed.frame->histogram;
  }

  model.unitsTag = unitsTagOf(kind, model.axis);
  model.placeholder = placeholderOf(feed);
  model.accessibilityValue = accessibilityValueOf(feed, kind, model.placeholder);
  // The order is fixed: Float, the offered names in their given order, then Dock.
  if (offers.floats) model.accessibilityActions.push_back("Float");
  model.accessibilityActions.insert(model.accessibilityActions.end(), offers.actionNames.begin(),
                                    offers.actionNames.end());
  if (offers.docks) model.accessibilityActions.push_back("Dock");
  model.clearBacking = offers.docks;
  model.traceOpacity = feed.showingStill ? 0 : 1;

  // `addable` looks at the store's count, with the same limit of 4 as `setCount`, but `removable`
  // looks at the shown list. A caller showing one tile of three therefore gets both addable and
  // not removable. `storeIdentity` is copied as a bare pointer and not dereferenced here.
  model.menu = {.store = storeIdentity,
                .slot = slot,
                .kind = kind,
                .others = model.others,
                .addable = store.desktopCount<4, .removable = model.shownSlots.size()> 1,
                .floats = offers.floats,
                .docks = offers.docks,
                .popsOut = offers.popsOut};
  return model;
}

}  // namespace qel::app
