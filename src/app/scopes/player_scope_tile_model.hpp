// What a scope tile shows, worked out without a toolkit from the store's and
// the feed's snapshots: the values its graticule, trace and title menu are
// made of, the units tag, the placeholder message, what assistive
// technologies read, and where the trace sits in a plot of a given size.
// The widget only lays these out.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/scopes/cie_graticule.hpp"
#include "app/scopes/histogram_graticule.hpp"
#include "app/scopes/level_graticule.hpp"
#include "app/scopes/player_scope_feed.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "app/scopes/scope_drawing.hpp"
#include "app/scopes/scope_title_menu_model.hpp"
#include "app/scopes/vector_graticule.hpp"
#include "color/scopes/scope_axis.hpp"

namespace qel::platform {
class Rgba8Image;
}

namespace qel::app {

// Which of the host's actions the tile offers; the actions themselves stay
// with the widget.
struct PlayerScopeTileOffers {
  bool floats = false;
  bool docks = false;
  bool popsOut = false;
  std::vector<std::string> actionNames;  // the host's extra accessibility actions
};

struct PlayerScopeTileModel {
  static constexpr const char* stillMessage = "Scopes available on live video";
  static constexpr const char* noTraceMessage = "No trace for this stream";
  static constexpr const char* waitingValue = "Waiting for measurements";
  static constexpr const char* accessibilityHint = "Adjust to change the scope";

  int slot = 0;
  color::VideoScopeKind kind = color::VideoScopeKind::waveform;
  std::string title;

  std::vector<int> shownSlots;
  std::set<color::VideoScopeKind> others;
  int bitDepth = 8;
  std::optional<color::ScopeAxis> axis;
  color::ScopeAxis neutralAxis;
  LumaWeights lumaWeights;
  std::optional<CIEGraticule::Signalled> signalled;
  std::vector<color::VideoScopeGamut> guides;
  std::shared_ptr<const platform::Rgba8Image> traceImage;
  std::optional<color::VideoScopeHistogram> histogram;

  std::optional<std::string> unitsTag;     // "nits" or "code"
  std::optional<std::string> placeholder;  // over the plot, in place of a live trace
  std::string accessibilityValue;
  // "Float", the host's action names, "Dock": those offered, in this order.
  std::vector<std::string> accessibilityActions;
  bool clearBacking = false;  // the picture shows through (a tile with a dock action)
  double traceOpacity = 1;    // 0 while a still shows
  ScopeTitleMenuModel menu;

  // "player.scopes.field.<slot>".
  std::string identifier() const;

  // The graticules, with the neutral axis where the stream gives none.
  LevelGraticule levelGraticule() const;
  HistogramGraticule histogramGraticule() const;
  VectorGraticule vectorGraticule() const;
  CIEGraticule cieGraticule(ScopeSize plot) const;

  // Where the graticule and the trace image sit in a plot of `plot`: the
  // vectorscope's square and the diamond's upright half-width rectangle are
  // centred and hold both; the level scopes' trace leaves the label margin
  // and the CIE trace fills the diagram's plot. The histogram's trace is
  // drawn from its bins over the whole plot, so it has no image rectangle.
  static ScopeRect graticuleRect(color::VideoScopeKind kind, ScopeSize plot);
  static std::optional<ScopeRect> traceRect(color::VideoScopeKind kind, ScopeSize plot);

  // `store` identifies the store the menu's choices act on; `visibleSlots`
  // none means every slot in use.
  static PlayerScopeTileModel make(const PlayerScopeStore::Snapshot& store, const PlayerScopeFeed::Snapshot& feed,
                                   const void* storeIdentity, int slot, color::VideoScopeKind kind,
                                   const std::optional<std::vector<int>>& visibleSlots,
                                   const PlayerScopeTileOffers& offers);
};

}  // namespace qel::app
