// The call's way back to the view model: the published state, the
// session's room, which join and pipeline are current, and the call's audio
// gate. A reference is enough: the view model lets the call go before it
// lets this go, and every wait and hop of the call holds the view model
// while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/call/player_call_host.hpp"
#include "app/player_view_model_internal.hpp"

namespace qel::app {

class PlayerViewModel::CallHost final : public PlayerCallHost {
 public:
  explicit CallHost(PlayerViewModel& model) : model_(model) {}

  PlayerPublishedState& published() override;
  std::shared_ptr<platform::room::Room> sessionRoom() const override;
  bool isActiveConnectionAttempt(const std::optional<platform::Uuid>& attempt) const override;
  std::uint64_t pipelineGeneration() override;
  void setCallAudioJoined(bool joined) override;

 private:
  PlayerViewModel& model_;
};

}  // namespace qel::app
