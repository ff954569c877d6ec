/*
 * Passes calls on to the view model inside the assembly, so that tests including only the
 * harness's header need not include the view model's. The accessors ask the assembly for its model
 * on each call and keep no reference of their own, so they must be called before release().
 */
#include "app/support/player_model_harness.hpp"

#include <string_view>
#include <utility>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/player_settings.hpp"
#include "app/player_view_model.hpp"

namespace qel::app::test {

namespace {

// Sets two options and leaves the others at their defaults, so the harness adds no settings of its
// own.
PlayerAssemblyOptions optionsFor(std::string apiBaseURL, std::shared_ptr<platform::KeyValueStore> defaults) {
  PlayerAssemblyOptions options;
  options.apiBaseURL = std::move(apiBaseURL);
  options.defaults = std::move(defaults);
  return options;
}

}  // namespace

PlayerModelHarness::PlayerModelHarness(PlayerRuntime runtime, std::string apiBaseURL,
                                       std::shared_ptr<platform::KeyValueStore> defaults, PlayerUiStateSink sink)
    : assembly_(std::move(runtime), optionsFor(std::move(apiBaseURL), std::move(defaults)), std::move(sink)) {}

PlayerModelHarness::~PlayerModelHarness() = default;

PlayerPublishedState& PlayerModelHarness::published() const { return assembly_.model()->published(); }

PlayerScopeStore& PlayerModelHarness::scopes() const { return assembly_.model()->scopes(); }

conference::ChatService& PlayerModelHarness::chatService() const { return assembly_.model()->chatService(); }

conference::DrawingSyncService& PlayerModelHarness::drawingSyncService() const {
  return assembly_.model()->drawingSyncService();
}

conference::SessionReviewController& PlayerModelHarness::sessionReview() const {
  return assembly_.model()->sessionReview();
}

// Hands out the guard and not the bare state, so a test still reaches the audio state through it.
Guarded<PlayerAudioState>& PlayerModelHarness::audioState() const {
  return assembly_.model()->audioRoad().state();
}

// Static, so a test can fill the defaults store under this key before it makes a harness.
std::string_view PlayerModelHarness::ndiOutputDataLevelsKey() { return kNdiOutputDataLevelsKey; }

}  // namespace qel::app::test
