// The scopes' layout: whether they are shown, the kind at each tile
// position, how many tiles are visible, the options handed to the scope
// engine, which tiles float over the picture and where, and which window
// owns the popped-out scopes. The one source every scope view reads.
//
// Every value is read once, at creation, from the keys beginning
// "player.scopes." of the defaults store, normalised (a hand-edited or
// foreign store falls back key by key; nothing throws), and written back
// whenever it changes: the eight layout keys by save(), the floating flags
// and placements by saveFloating(). A stored Bool of another type (an
// integer 1, the text "YES") reads as false: only this store writes them.
//
// Published fields change only through their setters (and `popOutOwner`
// through the pop-out operations). A setter stores through Published::set,
// sends `changed()`, then runs the field's hook (a save, or for `enabled`
// false the end of a pop-out and a save), also for an equal value; values
// set during construction run no hook. The interface thread never touches
// the store: it copies `snapshot()` when it hears `changed()` and posts its
// intents to the main loop.
//
// Threads: main loop only (checked in debug builds on every mutating call).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "app/scopes/floating_scope_placement.hpp"
#include "app/scopes/player_scope_feed.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "color/scopes/video_scope_settings.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::app {

class PlayerScopeStore {
 public:
  static constexpr int kFloatPositions = 4;
  using Slots = std::array<color::VideoScopeKind, 6>;
  using FloatFlags = std::array<bool, kFloatPositions>;
  using FloatFrames = std::array<std::optional<FloatingScopePlacement>, kFloatPositions>;
  using Guides = std::set<color::VideoScopeGamut>;

  // Plain copies of every published field and the derived values.
  struct Snapshot {
    bool enabled = false;
    Slots slots{};
    int desktopCount = 2;
    int padCount = 1;
    color::VideoScopeScale scale = color::VideoScopeScale::percent;
    color::VideoScopeDetail detail = color::VideoScopeDetail::normal;
    color::VideoScopeTrace trace = color::VideoScopeTrace::normal;
    Guides guides;
    FloatFlags floating{};
    FloatFrames floatFrames{};
    std::optional<platform::Uuid> popOutOwner;
    bool popOutVisible = false;
    std::vector<color::VideoScopeKind> activeSlotKinds;
    color::VideoScopeSettings currentSettings;
    std::vector<int> dockedSlotIndices;
    std::vector<int> floatingSlotIndices;
    bool shouldRestorePopOut = false;
  };

  PlayerScopeStore(std::shared_ptr<platform::KeyValueStore> defaults, platform::RunLoop& mainLoop);
  PlayerScopeStore(const PlayerScopeStore&) = delete;
  PlayerScopeStore& operator=(const PlayerScopeStore&) = delete;

  // Published fields, in the order they are loaded.
  const platform::Published<bool>& enabled() const { return enabled_; }
  const platform::Published<Slots>& slots() const { return slots_; }
  const platform::Published<int>& desktopCount() const { return desktopCount_; }
  const platform::Published<int>& padCount() const { return padCount_; }
  const platform::Published<color::VideoScopeScale>& scale() const { return scale_; }
  const platform::Published<color::VideoScopeDetail>& detail() const { return detail_; }
  const platform::Published<color::VideoScopeTrace>& trace() const { return trace_; }
  const platform::Published<Guides>& guides() const { return guides_; }
  const platform::Published<FloatFlags>& floating() const { return floating_; }
  const platform::Published<FloatFrames>& floatFrames() const { return floatFrames_; }
  const platform::Published<std::optional<platform::Uuid>>& popOutOwner() const { return popOutOwner_; }
  bool popOutVisible() const { return popOutVisible_; }
  PlayerScopeFeed& feed() { return feed_; }
  const PlayerScopeFeed& feed() const { return feed_; }

  void setEnabled(bool enabled);
  // A list that is not the six kinds once each is completed as at loading.
  void setSlots(const Slots& slots);
  void setDesktopCount(int count);
  void setPadCount(int count);
  void setScale(color::VideoScopeScale scale);
  void setDetail(color::VideoScopeDetail detail);
  void setTrace(color::VideoScopeTrace trace);
  void setGuides(Guides guides);
  void setFloating(const FloatFlags& floating);
  void setFloatFrames(const FloatFrames& floatFrames);

  // Installed by the view model: hand settings to the renderer, reset its
  // light maxima.
  std::function<void(const color::VideoScopeSettings&)> apply;
  std::function<void()> resetLight;
  // Calls `apply` with `currentSettings()` when it is installed.
  void reapplySettings();

  // The eight layout keys, the feed's frame cleared when disabled, then apply.
  void save();
  // Per position: the floating flag, then the placement or its removal.
  void saveFloating();

  static Slots normalizedSlots(std::span<const color::VideoScopeKind> kinds);
  static Guides parseGuides(std::string_view text);
  static std::optional<FloatingScopePlacement> loadFloatPlacement(int slot, const platform::KeyValueStore& defaults);

  // Derived values, computed on each read.
  std::vector<color::VideoScopeKind> activeSlotKinds() const;
  std::set<color::VideoScopeKind> visibleKinds() const;
  color::VideoScopeSettings currentSettings() const;
  std::vector<int> dockedSlotIndices() const;
  std::vector<int> floatingSlotIndices() const;

  // Editing. Positions outside their list, counts outside 1 to 4 and a step
  // of 0 are ignored.
  void setKind(color::VideoScopeKind kind, int slot);
  // Listed positions outside `slots` are ignored.
  void cycleKind(int slot, int step, std::optional<std::vector<int>> visibleSlots = std::nullopt);
  void setCount(int count);
  void removeSlot(int slot);
  void toggleGuide(color::VideoScopeGamut gamut);
  void setFloating(bool floating, int slot, std::optional<FloatingScopePlacement> placement = std::nullopt);
  void setFloatPlacement(const FloatingScopePlacement& placement, int slot);

  // Pop-out ownership: docked, popped out hidden, popped out visible.
  bool shouldRestorePopOut() const;
  void beginPopOut(const platform::Uuid& owner);
  void setPopOutVisible(bool visible);
  void endPopOut(bool rememberPoppedOut);

  Snapshot snapshot() const;
  // Sent after every change of a published field.
  platform::Subject<void>& changed() { return changed_; }

 private:
  void assertOnMainLoop() const;
  void assignSlots(const Slots& slots);
  void assignFloating(const FloatFlags& floating);
  void assignFloatFrames(const FloatFrames& floatFrames);

  std::shared_ptr<platform::KeyValueStore> defaults_;
  platform::RunLoop& mainLoop_;
  platform::Published<bool> enabled_{false};
  platform::Published<Slots> slots_{Slots{}};
  platform::Published<int> desktopCount_{2};
  platform::Published<int> padCount_{1};
  platform::Published<color::VideoScopeScale> scale_{color::VideoScopeScale::percent};
  platform::Published<color::VideoScopeDetail> detail_{color::VideoScopeDetail::normal};
  platform::Published<color::VideoScopeTrace> trace_{color::VideoScopeTrace::normal};
  platform::Published<Guides> guides_{Guides{}};
  platform::Published<FloatFlags> floating_{FloatFlags{}};
  platform::Published<FloatFrames> floatFrames_{FloatFrames{}};
  platform::Published<std::optional<platform::Uuid>> popOutOwner_{std::nullopt};
  bool popOutVisible_ = false;
  PlayerScopeFeed feed_;
  platform::Subject<void> changed_;
};

class PlayerRenderer;

// Wires the store to the renderer, once, from the view model's
// constructor: `apply` and `resetLight` reach the renderer while it exists;
// with a renderer, its scope frames are posted to `mainLoop` and set in the
// feed while the store exists and some kind is visible, and the renderer
// starts with currentSettings(). Both sides are held weakly; no legacy
// waveform handler is installed.
void wireScopes(const std::shared_ptr<PlayerScopeStore>& store, const std::shared_ptr<PlayerRenderer>& renderer,
                platform::RunLoop& mainLoop);

}  // namespace qel::app
