/*
 * Reads and writes the persisted view choices straight through the key-value store, with no cached
 * copy, so each getter reports what the store holds at that moment. The boolean accessors differ
 * only in key and default and share flag and setFlag; the meter choice has its own pair because it
 * is kept as text. Without a store, reads give the defaults and writes do nothing.
 */
#include "app/window/player_content_state.hpp"

#include "platform/storage/key_value_store.hpp"

namespace qel::app {

PlayerContentState::PlayerContentState(std::shared_ptr<platform::KeyValueStore> defaults)
    : defaults_(std::move(defaults)) {}

// The fallback covers both a missing store and a key with no value. A stored false is a value and
// wins: blackmagicOutputExpanded then returns false although its fallback is true.
bool PlayerContentState::flag(std::string_view key, bool fallback) const {
  if (!defaults_) return fallback;
  return defaults_->getBoolean(key).value_or(fallback);
}

// The result of the write is dropped, so a caller learns nothing of its outcome.
void PlayerContentState::setFlag(std::string_view key, bool value) {
  if (defaults_) (void)defaults_->setBoolean(key, value);
}

ui::AudioMeterContent PlayerContentState::meterContent() const {
  const auto text = defaults_ ? defaults_->getText(kAudioMeterContentKey) : std::nullopt;
  // An unknown raw text reads as the default, as a missing one does.
  return text ? ui::audioMeterContentFromWire(*text).value_or(ui::AudioMeterContent::levels)
              : ui::AudioMeterContent::levels;
}
// Stores the wire text that meterContent parses back, so toWire and audioMeterContentFromWire have
// to agree: a text the parser rejects reads as levels.
void PlayerContentState::setMeterContent(ui::AudioMeterContent content) {
  if (defaults_) (void)defaults_->setText(kAudioMeterContentKey, ui::toWire(content));
}

bool PlayerContentState::getBetaUpdates() const { return flag(kGetBetaUpdatesKey, false); }
void PlayerContentState::setGetBetaUpdates(bool value) { setFlag(kGetBetaUpdatesKey, value); }
// Both output panels default to open and both advanced sections to closed. The default is supplied
// at each read and not written back, so changing it here also changes the panel for users who
// never toggled it.
bool PlayerContentState::blackmagicOutputExpanded() const { return flag(kBlackmagicExpandedKey, true); }
void PlayerContentState::setBlackmagicOutputExpanded(bool value) { setFlag(kBlackmagicExpandedKey, value); }
bool PlayerContentState::blackmagicAdvancedExpanded() const { return flag(kBlackmagicAdvancedExpandedKey, false); }
void PlayerContentState::setBlackmagicAdvancedExpanded(bool value) { setFlag(kBlackmagicAdvancedExpandedKey, value); }
bool PlayerContentState::ndiOutputExpanded() const { return flag(kNdiExpandedKey, true); }
void PlayerContentState::setNdiOutputExpanded(bool value) { setFlag(kNdiExpandedKey, value); }
bool PlayerContentState::ndiAdvancedExpanded() const { return flag(kNdiAdvancedExpandedKey, false); }
void PlayerContentState::setNdiAdvancedExpanded(bool value) { setFlag(kNdiAdvancedExpandedKey, value); }

}  // namespace qel::app
