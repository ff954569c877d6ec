#include "app/outputs/player_outputs.hpp"

#include <utility>

#include "app/outputs/deck_link_output_discovery_observer.hpp"

#include "app/base/app_lock_ranks.hpp"
#include "app/base/main_loop_check.hpp"
#include "app/base/player_runtime.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

std::shared_ptr<PlayerOutputs> PlayerOutputs::create(Links links) {
  return std::shared_ptr<PlayerOutputs>(new PlayerOutputs(std::move(links)));
}

PlayerOutputs::PlayerOutputs(Links links)
    : links_(std::move(links)),
      deckLink_(lock_rank::kDeckLinkOutput, "player DeckLink output"),
      ndi_(lock_rank::kNdiOutput, "player NDI output") {}

void PlayerOutputs::assertOnMainLoop() const { app::assertOnMainLoop(*links_.runtime.mainLoop, "PlayerOutputs"); }

}  // namespace qel::app
