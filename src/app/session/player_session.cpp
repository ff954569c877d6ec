/*
 * Holds the session's links and its weak handle to itself, and hands out the shared state only
 * after the main-loop check.
 */
#include "app/session/player_session.hpp"

#include <utility>

#include "app/base/main_loop_check.hpp"
#include "app/base/player_runtime.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

// `host_` is bound from `links_`, not the moved-from parameter, so `links_` must stay declared
// first.
PlayerSession::PlayerSession(Links links) : links_(std::move(links)), host_(links_.host) {}

void PlayerSession::connect(std::weak_ptr<PlayerSession> self) { self_ = std::move(self); }

void PlayerSession::assertOnMainLoop() const { app::assertOnMainLoop(*links_.runtime.mainLoop, "PlayerSession"); }

PlayerSessionState& PlayerSession::state() {
  assertOnMainLoop();
  return state_;
}

const PlayerSessionState& PlayerSession::state() const {
  assertOnMainLoop();
  return state_;
}

}  // namespace qel::app
