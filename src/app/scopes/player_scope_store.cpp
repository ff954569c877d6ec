/*
 * Holds the viewer's scope settings in observable fields, loads them once at construction and
 * writes them back on every accepted change. A setter checks the main loop, ignores or normalizes
 * what does not fit, sets the field and sends changed_. It then ends in save(), which rewrites the
 * general settings and runs the apply hook, or in saveFloating(), which writes only the per-slot
 * window state. Stored text is read leniently: unknown names are skipped or replaced by a default.
 */
#include "app/scopes/player_scope_store.hpp"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/data/wire_enum.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

using color::VideoScopeGamut;
using color::VideoScopeKind;

// These names are the stored format. Renaming one makes the value a viewer saved under it
// unreachable, and the default returns.
constexpr std::string_view kEnabledKey = "player.scopes.enabled";
constexpr std::string_view kSlotsKey = "player.scopes.slots";
constexpr std::string_view kCountKey = "player.scopes.count";
constexpr std::string_view kPadCountKey = "player.scopes.padCount";
constexpr std::string_view kScaleKey = "player.scopes.scale";
constexpr std::string_view kDetailKey = "player.scopes.detail";
constexpr std::string_view kTraceKey = "player.scopes.trace";
constexpr std::string_view kGuidesKey = "player.scopes.guides";
constexpr std::string_view kPoppedOutKey = "player.scopes.poppedOut";

// The order a stored list is completed in; not the kinds' declaration order.
constexpr std::array kDefaultSlotOrder{VideoScopeKind::waveform,  VideoScopeKind::vectorscope, VideoScopeKind::parade,
                                       VideoScopeKind::histogram, VideoScopeKind::cie,         VideoScopeKind::diamond};

// Floating state is kept under one key per position: slot 0 uses "player.scopes.floating.0".
std::string scopeFloatingKey(int slot) { return fmt::format("player.scopes.floating.{}", slot); }
std::string scopeFloatFrameKey(int slot) { return fmt::format("player.scopes.floatFrame.{}", slot); }

// The non-empty pieces of a ","-joined list.
template <class F>
void forEachScopeListPiece(std::string_view text, F&& visit) {
  // "a,,b," visits a and b: the empty piece is skipped, and after the last comma nothing remains,
  // which ends the loop. The pieces point into the caller's text, so a visitor must not keep them.
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = text.substr(0, comma);
    if (!piece.empty()) visit(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

template <class Range>
std::string joinedScopeNames(const Range& values) {
  std::string text;
  for (const auto value : values) {
    // The comma goes before every name but the first, so an empty range gives an empty text and
    // forEachScopeListPiece reads the list back unchanged.
    if (!text.empty()) text += ',';
    text += platform::toWire(value);
  }
  return text;
}

PlayerScopeStore::Slots loadScopeSlots(const platform::KeyValueStore& defaults) {
  std::vector<VideoScopeKind> kinds;
  forEachScopeListPiece(defaults.getText(kSlotsKey).value_or(""), [&](std::string_view piece) {
    // An unknown name is dropped without shifting the others out of order; normalizedSlots then
    // fills the gap at the end.
    if (const auto kind = platform::fromWire<VideoScopeKind>(piece)) kinds.push_back(*kind);
  });
  return PlayerScopeStore::normalizedSlots(kinds);
}

int loadScopeCount(const platform::KeyValueStore& defaults) {
  const auto count = defaults.getInteger(kCountKey).value_or(0);
  // The range is tested on the stored integer before it is narrowed to int. A missing count reads
  // as 0 and so becomes 2, as does a stored 5.
  return count >= 1 && count <= 4 ? static_cast<int>(count) : 2;
}

}  // namespace

PlayerScopeStore::PlayerScopeStore(std::shared_ptr<platform::KeyValueStore> defaults, platform::RunLoop& mainLoop)
    : defaults_(std::move(defaults)), mainLoop_(mainLoop) {
  // Published's constructor notifies nobody, and no hook runs here: loading
  // writes nothing but the removal below.
  auto& store = *defaults_;
  const bool enabled = store.getBoolean(kEnabledKey).value_or(false);
  // A pop-out is never restored for scopes that are off.
  if (!enabled) (void)store.remove(kPoppedOutKey);
  enabled_.set(enabled);
  slots_.set(loadScopeSlots(store));
  desktopCount_.set(loadScopeCount(store));
  // An absent value does not equal 2, so it gives 1, as does every other number.
  padCount_.set(store.getInteger(kPadCountKey) == 2 ? 2 : 1);
  scale_.set(platform::fromWire<color::VideoScopeScale>(store.getText(kScaleKey).value_or(""))
                 .value_or(color::VideoScopeScale::percent));
  // Only the exact text "high" selects high; absent or unknown text means normal.
  detail_.set(store.getText(kDetailKey) == "high" ? color::VideoScopeDetail::high : color::VideoScopeDetail::normal);
  trace_.set(platform::fromWire<color::VideoScopeTrace>(store.getText(kTraceKey).value_or(""))
                 .value_or(color::VideoScopeTrace::normal));
  const auto guides = store.getText(kGuidesKey);
  // A missing key and an empty list differ: the first gives the default pair, the second is a
  // viewer who turned every guide off and stays empty.
  guides_.set(guides ? parseGuides(*guides) : Guides{VideoScopeGamut::rec709, VideoScopeGamut::rec2020});
  FloatFlags floating{};
  FloatFrames frames{};
  // Flags and placements are gathered for all positions first, so each field is set once, as a
  // whole.
  for (int slot = 0; slot < kFloatPositions; ++slot) {
    floating[slot] = store.getBoolean(scopeFloatingKey(slot)).value_or(false);
    frames[slot] = loadFloatPlacement(slot, store);
  }
  floating_.set(floating);
  floatFrames_.set(frames);
}

void PlayerScopeStore::assertOnMainLoop() const { assert(mainLoop_.isCurrent()); }

void PlayerScopeStore::setEnabled(bool enabled) {
  assertOnMainLoop();
  enabled_.set(enabled);
  changed_.send();
  // The pop-out ends after enabled_ is already false and before save(), which then also clears the
  // frame from the feed.
  if (!enabled) endPopOut(false);
  save();
}

void PlayerScopeStore::setSlots(const Slots& slots) {
  assertOnMainLoop();
  // The list is made complete and free of repeats here, because assignSlots stores its argument as
  // it stands.
  assignSlots(normalizedSlots(slots));
}

void PlayerScopeStore::setDesktopCount(int count) {
  assertOnMainLoop();
  // An invalid count is ignored: no field changes, nothing is sent or written. The bounds have to
  // match loadScopeCount, or a count accepted here would come back as 2 at the next start.
  if (count < 1 || count > 4) return;
  desktopCount_.set(count);
  changed_.send();
  save();
}

void PlayerScopeStore::setPadCount(int count) {
  assertOnMainLoop();
  // The constructor reads back only 1 and 2, so nothing else may be stored.
  if (count != 1 && count != 2) return;
  padCount_.set(count);
  changed_.send();
  save();
}

void PlayerScopeStore::setScale(color::VideoScopeScale scale) {
  assertOnMainLoop();
  scale_.set(scale);
  changed_.send();
  save();
}

void PlayerScopeStore::setDetail(color::VideoScopeDetail detail) {
  assertOnMainLoop();
  detail_.set(detail);
  changed_.send();
  save();
}

void PlayerScopeStore::setTrace(color::VideoScopeTrace trace) {
  assertOnMainLoop();
  trace_.set(trace);
  changed_.send();
  save();
}

void PlayerScopeStore::setGuides(Guides guides) {
  assertOnMainLoop();
  guides_.set(std::move(guides));
  changed_.send();
  save();
}

void PlayerScopeStore::setFloating(const FloatFlags& floating) {
  assertOnMainLoop();
  assignFloating(floating);
}

void PlayerScopeStore::setFloatFrames(const FloatFrames& floatFrames) {
  assertOnMainLoop();
  assignFloatFrames(floatFrames);
}

void PlayerScopeStore::assignSlots(const Slots& slots) {
  // The field is set before changed_ is sent, so a listener that takes a snapshot finds the new
  // value.
  slots_.set(slots);
  changed_.send();
  save();
}

void PlayerScopeStore::assignFloating(const FloatFlags& floating) {
  floating_.set(floating);
  changed_.send();
  // Window positions go through saveFloating() and not save(), so moving a floating scope does not
  // run the apply hook.
  saveFloating();
}

void PlayerScopeStore::assignFloatFrames(const FloatFrames& floatFrames) {
  floatFrames_.set(floatFrames);
  changed_.send();
  saveFloating();
}

void PlayerScopeStore::reapplySettings() {
  // The hook may be unset; the settings are then only stored.
  if (apply) apply(currentSettings());
}

// Writes every general setting whichever one changed, so a setter needs no key of its own. Failed
// writes are ignored, and the fields keep the new values for this run.
void PlayerScopeStore::save() {
  assertOnMainLoop();
  auto& store = *defaults_;
  (void)store.setBoolean(kEnabledKey, enabled_.value());
  (void)store.setText(kSlotsKey, joinedScopeNames(slots_.value()));
  (void)store.setInteger(kCountKey, desktopCount_.value());
  (void)store.setInteger(kPadCountKey, padCount_.value());
  (void)store.setText(kScaleKey, platform::toWire(scale_.value()));
  (void)store.setText(kDetailKey, platform::toWire(detail_.value()));
  (void)store.setText(kTraceKey, platform::toWire(trace_.value()));
  // A std::set iterates in declaration order: rec709, p3, rec2020.
  (void)store.setText(kGuidesKey, joinedScopeNames(guides_.value()));
  // No stale picture stays behind scopes that are off.
  if (!enabled_.value()) feed_.setFrame(std::nullopt);
  // Last, so the hook runs after the writes and after the feed was cleared for scopes that are
  // off.
  reapplySettings();
}

void PlayerScopeStore::saveFloating() {
  assertOnMainLoop();
  auto& store = *defaults_;
  for (int slot = 0; slot < kFloatPositions; ++slot) {
    (void)store.setBoolean(scopeFloatingKey(slot), floating_.value()[slot]);
    // A position without a placement has its key removed; otherwise the old one would return at
    // the next start.
    if (const auto& placement = floatFrames_.value()[slot])
      (void)store.setText(scopeFloatFrameKey(slot), placementText(*placement));
    else
      (void)store.remove(scopeFloatFrameKey(slot));
  }
}

PlayerScopeStore::Slots PlayerScopeStore::normalizedSlots(std::span<const VideoScopeKind> kinds) {
  Slots slots{};
  std::size_t filled = 0;
  const auto take = [&](VideoScopeKind kind) {
    // The search covers only the filled part. The rest of slots is value-initialized and would
    // make the kind with value 0 look already taken.
    if (std::find(slots.begin(), slots.begin() + filled, kind) == slots.begin() + filled) slots[filled++] = kind;
  };
  // The given kinds come first and keep their order; repeats are skipped and those beyond the last
  // slot are dropped.
  for (const auto kind : kinds)
    if (filled < slots.size()) take(kind);
  // The default order fills what is left. From cie, cie, parade the result begins cie, parade,
  // waveform, vectorscope, as far as there are slots.
  for (const auto kind : kDefaultSlotOrder)
    if (filled < slots.size()) take(kind);
  return slots;
}

PlayerScopeStore::Guides PlayerScopeStore::parseGuides(std::string_view text) {
  Guides guides;
  forEachScopeListPiece(text, [&](std::string_view piece) {
    // Unknown names are skipped, and the set absorbs repeats, so order and duplicates in the
    // stored text do not matter.
    if (const auto gamut = platform::fromWire<VideoScopeGamut>(piece)) guides.insert(*gamut);
  });
  return guides;
}

std::optional<FloatingScopePlacement> PlayerScopeStore::loadFloatPlacement(int slot,
                                                                           const platform::KeyValueStore& defaults) {
  return parsePlacementText(defaults.getText(scopeFloatFrameKey(slot)).value_or(""));
}

PlayerScopeStore::Snapshot PlayerScopeStore::snapshot() const {
  // Copies the stored values together with those derived from them, so a reader gets one
  // consistent set and need not repeat the rules for active, docked and floating slots.
  return Snapshot{
      .enabled = enabled_.value(),
      .slots = slots_.value(),
      .desktopCount = desktopCount_.value(),
      .padCount = padCount_.value(),
      .scale = scale_.value(),
      .detail = detail_.value(),
      .trace = trace_.value(),
      .guides = guides_.value(),
      .floating = floating_.value(),
      .floatFrames = floatFrames_.value(),
      .popOutOwner = popOutOwner_.value(),
      .popOutVisible = popOutVisible_,
      .activeSlotKinds = activeSlotKinds(),
      .currentSettings = currentSettings(),
      .dockedSlotIndices = dockedSlotIndices(),
      .floatingSlotIndices = floatingSlotIndices(),
      .shouldRestorePopOut = shouldRestorePopOut(),
  };
}

}  // namespace qel::app
