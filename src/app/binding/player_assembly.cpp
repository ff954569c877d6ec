/*
 * Puts the player together in member order: the view model comes first because the publisher and
 * the intents are built from it. Only then does the constructor body fill the form and start a
 * join.
 */
#include "app/binding/player_assembly.hpp"

#include <utility>

#include "app/automation/player_automation.hpp"
#include "app/base/player_runtime.hpp"
#include "app/binding/player_edit_record.hpp"
#include "app/binding/player_ui_state_publisher.hpp"
#include "app/player_view_model.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::app {

namespace {

// Automation comes before the publisher: its start is not a window change.
std::shared_ptr<PlayerViewModel> makeModel(PlayerRuntime runtime, const PlayerAssemblyOptions& options) {
  auto model = PlayerViewModel::create(std::move(runtime), options.apiBaseURL, options.defaults);
  if (options.localAutomation) model->automation().startLocalAutomationIfEnabled();
  return model;
}

}  // namespace

PlayerAssembly::PlayerAssembly(PlayerRuntime runtime, PlayerAssemblyOptions options, PlayerUiStateSink sink)
    : model_(makeModel(std::move(runtime), options)),
      edits_(std::make_shared<PlayerEditRecord>()),
      publisher_(PlayerUiStatePublisher::create(model_, edits_, std::move(sink))),
      intents_(model_, edits_, publisher_) {
  auto& state = model_->published();
  // An option left out keeps the field as the view model made it; an empty string that is given is
  // still set.
  if (options.roomKey) state.roomKey.set(*options.roomKey);
  if (options.streamCode) state.streamCode.set(*options.streamCode);
  if (options.password) state.roomPassword.set(*options.password);
  // Last, so the join starts with the fields above already set.
  if (options.connect) model_->connect();
}

PlayerAssembly::~PlayerAssembly() = default;

// Afterwards the intents' weak references no longer keep anything reachable, so later requests end
// without effect.
void PlayerAssembly::release() {
  publisher_.reset();
  model_.reset();
}

}  // namespace qel::app
