// The program's assembly of the view model, its publisher and the intents:
// the form it fills is already in the first snapshot, and after the release
// the view model has gone and the intents it handed out do nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/binding/player_assembly.hpp"
#include "app/window/player_ui_state.hpp"
#include "app_test_support.hpp"

namespace qel::app::test {
namespace {

TEST(PlayerAssemblyTest, TheFirstSnapshotCarriesTheFormAndTheReleaseLetsTheModelGo) {
  ViewModelRig rig;
  PlayerAssemblyOptions options;
  options.apiBaseURL = "https://service.test";
  options.defaults = rig.injectedDefaults;
  options.roomKey = "room-1";
  options.streamCode = "stream-1";
  std::vector<std::shared_ptr<const PlayerUiState>> snapshots;
  PlayerAssembly assembly(rig.runtime(), options,
                          [&](std::shared_ptr<const PlayerUiState> state) { snapshots.push_back(std::move(state)); });
  rig.loop->runUntilIdle();
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0]->number, 1U);
  EXPECT_EQ(snapshots[0]->roomKey.text, "room-1");
  EXPECT_EQ(snapshots[0]->streamCode.text, "stream-1");
  EXPECT_EQ(snapshots[0]->renderer, nullptr) << "the recording renderer draws on no screen";

  const std::weak_ptr<PlayerViewModel> model = assembly.model();
  assembly.release();
  EXPECT_TRUE(model.expired());
  assembly.intents().toggle(&PlayerPublishedState::showChat);
  rig.loop->runUntilIdle();
  EXPECT_EQ(snapshots.size(), 1U);
}

}  // namespace
}  // namespace qel::app::test
