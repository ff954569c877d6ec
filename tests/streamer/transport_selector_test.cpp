// The transport selector moving its active tier along the profile's
// priority list as tiers come and go.
#include "services/streamer/transport_selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

namespace qel::services {
namespace transport_selector_test {

using core::TransportTier;
// A selector is built by make, then told tier by tier what is available, and the tests read the
// outcome from three places: its state, the switches its callback recorded, and the captured log.
// The selector acts within each mark call, so the order of the marks decides the result and no
// loop has to run. A switch is recorded only when the active tier really changes.
constexpr auto p2p = TransportTier::p2pQuic;
constexpr auto relay = TransportTier::relayQuic;

class TransportSelectorTest : public ::testing::Test {
 protected:
  // Replaces any earlier selector, so a reference from a previous call dangles, while the recorded
  // switches and log messages carry on.
  TransportSelector& make(bool p2pEnabled, std::vector<TransportTier> priority = {p2p, relay}) {
    selector.emplace(core::SessionType::colour, core::TransportProfile::make(p2pEnabled, true, std::move(priority)));
    // Attached after construction, so the starting tier is never recorded as a switch.
    selector->onTierChange = [this](TransportTier tier) { switches.push_back(tier); };
    return *selector;
  }

  test_support::LogCapture log{platform::logger("qel.services.transport-selector")};
  std::optional<TransportSelector> selector;
  std::vector<TransportTier> switches;
};

TEST_F(TransportSelectorTest, StartsOnTheFirstTierWithNothingAvailable) {
  EXPECT_EQ(make(true).state(), (TransportSelector::TransportState{p2p, false, false}));
  // With no list to take a first entry from, the relay is the starting tier.
  EXPECT_EQ(make(true, {}).state().activeTier, relay);
}

TEST_F(TransportSelectorTest, MovesDownToAnAvailableTierAndBackUpWhenTheBetterOneReturns) {
  auto& tiers = make(true);
  tiers.markAvailable(relay);
  EXPECT_EQ(tiers.state().activeTier, relay);
  tiers.markAvailable(p2p);
  EXPECT_EQ(tiers.state().activeTier, p2p);
  // Already on the best tier: nothing more.
  tiers.markAvailable(relay);
  EXPECT_EQ(switches, (std::vector{relay, p2p}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Transport tier switch: p2p-quic -> relay-quic",
                                                      "Transport tier switch: relay-quic -> p2p-quic"}));
}

TEST_F(TransportSelectorTest, DirectPathsDisabledByTheProfileAreNeverChosen) {
  auto& tiers = make(false);
  tiers.markAvailable(relay);
  tiers.markAvailable(p2p);
  EXPECT_EQ(tiers.state().activeTier, relay);
  // The single switch leads away from p2p: the first list entry is the starting tier even when the
  // profile disables direct paths.
  EXPECT_EQ(switches, (std::vector{relay}));
  // Losing the relay falls back to nothing better: it is the last tier.
  tiers.markUnavailable(relay);
  EXPECT_EQ(tiers.state().activeTier, relay);
  EXPECT_EQ(log.messages().back(), "Already on last tier (relay-quic), no further fallback");
}

TEST_F(TransportSelectorTest, LosingTheActiveTierFallsBackToTheLastTierEvenWhenItIsDown) {
  auto& tiers = make(true);
  tiers.markAvailable(p2p);
  tiers.markUnavailable(p2p);
  // The two flags are p2p, then relay. The relay becomes active although its own flag is still
  // false.
  EXPECT_EQ(tiers.state(), (TransportSelector::TransportState{relay, false, false}));
  EXPECT_EQ(switches, (std::vector{relay}));
  EXPECT_FALSE(tiers.state().isActiveTierAvailable());
}

TEST_F(TransportSelectorTest, LosingATierThatIsNotActiveOnlyClearsItsFlag) {
  auto& tiers = make(true);
  tiers.markAvailable(p2p);
  tiers.markAvailable(relay);
  tiers.markUnavailable(relay);
  EXPECT_EQ(tiers.state(), (TransportSelector::TransportState{p2p, true, false}));
  EXPECT_TRUE(switches.empty());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(TransportSelectorTest, ActiveTierAvailabilityIgnoresTheProfileFlag) {
  auto& tiers = make(false, {p2p, relay});
  tiers.markAvailable(p2p);
  // Nothing switched here: p2p was already the starting tier, and its flag alone makes it count as
  // available.
  EXPECT_EQ(tiers.state().activeTier, p2p);
  EXPECT_TRUE(tiers.state().isActiveTierAvailable());
}

TEST_F(TransportSelectorTest, AnEmptyPriorityListKeepsTheRelayAndWarnsOnLoss) {
  auto& tiers = make(true, {});
  tiers.markAvailable(p2p);
  // The relay is active but has no position in the empty list, so there is no next tier to look
  // up.
  tiers.markUnavailable(relay);
  EXPECT_EQ(tiers.state().activeTier, relay);
  EXPECT_TRUE(switches.empty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Current tier relay-quic not in priority list"}));
}

}  // namespace transport_selector_test
}  // namespace qel::services
