// The session's hops hold the view model that owns it, through the handle
// it was given: a report that reaches the main loop after the view model
// was let go finds neither, and touches nothing.
#include <memory>

#include <gtest/gtest.h>

#include "app/support/player_model_parts.hpp"
#include "app/app_test_support.hpp"

namespace qel::app {
namespace {

TEST(PlayerSessionTest, ReportsArrivingAfterTheViewModelWasReleasedDoNothing) {
  test::ViewModelRig rig;
  auto model = rig.make();
  const std::weak_ptr<test::PlayerModelParts> weakModel = model;
  auto& session = model->session();
  const auto attempt = platform::Uuid::generate();
  session.setActiveConnectionAttempt(attempt);
  // Each posts its hop to the main loop, which has not run yet.
  session.recordTransportFailure("late failure", attempt);
  session.handleColourModeChange(transport::HybridTransportMode::quicRelay, {}, 0, attempt);
  session.handleColourTerminalFailure("late failure", 0, attempt);
  session.handleCallConnectionLost(nullptr, attempt);
  model.reset();
  EXPECT_TRUE(weakModel.expired());
  rig.loop->runUntilIdle();
}

}  // namespace
}  // namespace qel::app
