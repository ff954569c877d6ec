/*
 * Tests the registry that records which owner holds which DeckLink output card, and the function
 * that builds its string keys. A key goes into claim() together with an owner's Uuid, and other
 * owners are then refused that card until the holder calls release(). The last test races two
 * threads for one card to show that a claim is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "capture/decklink/decklink_output_ownership.hpp"

namespace qel::capture {
namespace {

using platform::Uuid;

// Calls with the same n must give equal owners, because the race test rebuilds the Uuid for
// release() instead of keeping it.
Uuid owner(std::uint8_t n) {
  Uuid uuid;
  uuid.bytes[15] = n;
  return uuid;
}

TEST(DeckLinkOutputOwnershipTest, OnlyTheHolderKeepsOrFreesACard) {
  DeckLinkOutputOwnership registry;
  const Uuid a = owner(1);
  const Uuid b = owner(2);
  registry.release("decklink:42", a);  // never claimed: nothing happens
  EXPECT_TRUE(registry.claim("decklink:42", a));
  EXPECT_FALSE(registry.claim("decklink:42", b));
  // A release by b, which does not hold the card, must leave a's claim standing; the next two
  // claims prove it.
  registry.release("decklink:42", b);
  EXPECT_TRUE(registry.claim("decklink:42", a));  // twice from one owner is harmless
  EXPECT_FALSE(registry.claim("decklink:42", b));
  EXPECT_TRUE(registry.claim("decklink:43", b));  // another card is free
  registry.release("decklink:42", a);
  EXPECT_TRUE(registry.claim("decklink:42", b));
  EXPECT_FALSE(registry.claim("decklink:43", a));
  EXPECT_EQ(&DeckLinkOutputOwnership::shared(), &DeckLinkOutputOwnership::shared());
}

TEST(DeckLinkOutputOwnershipTest, DeviceKeysNameTheCard) {
  EXPECT_EQ(deckLinkOutputDeviceKey(1234567, 9, "DeckLink Duo 2", "DeckLink Duo (1)"), "decklink:1234567");
  EXPECT_EQ(deckLinkOutputDeviceKey(-5, 0, "M", "D"), "decklink:-5");
  // A first argument of zero cannot identify a card, so the key falls back to the second argument
  // and both names.
  EXPECT_EQ(deckLinkOutputDeviceKey(0, 65536, "DeckLink Mini Monitor", "DeckLink Mini Monitor"),
            "decklink-legacy:65536:DeckLink Mini Monitor:DeckLink Mini Monitor");

  // Two sub-devices of one card share the card's part of the key (the output
  // device adds the sub-device index), so the same card part is refused.
  const auto first = deckLinkOutputDeviceKey(77, 1, "DeckLink Duo 2", "DeckLink Duo (1)");
  const auto second = deckLinkOutputDeviceKey(77, 2, "DeckLink Duo 2", "DeckLink Duo (2)");
  EXPECT_EQ(first, second);
  DeckLinkOutputOwnership registry;
  EXPECT_TRUE(registry.claim(first, owner(1)));
  EXPECT_FALSE(registry.claim(second, owner(2)));
}

TEST(DeckLinkOutputOwnershipTest, ConcurrentClaimsHaveExactlyOneWinnerPerRound) {
  constexpr int kRounds = 10'000;
  DeckLinkOutputOwnership registry;
  std::atomic<int> wins[2] = {0, 0};
  std::atomic<int> roundsWithOneWinner = 0;
  std::atomic<bool> won[2] = {false, false};
  // Each round: both claim, then the winner releases before the next round.
  std::barrier sync(2, [&]() noexcept {
    // Runs on one thread while both claimers are blocked in the barrier, so nothing races with
    // these reads or with the release. A round with two winners or with none is not counted.
    if (won[0].load() != won[1].load()) roundsWithOneWinner.fetch_add(1);
    for (int i = 0; i < 2; ++i) {
      // Without this release the holder would win every later round by claiming again, and the
      // card would no longer be contested.
      if (won[i].exchange(false)) registry.release("decklink:7", owner(static_cast<std::uint8_t>(i + 1)));
    }
  });
  auto claimer = [&](int index) {
    for (int round = 0; round < kRounds; ++round) {
      const bool claimed = registry.claim("decklink:7", owner(static_cast<std::uint8_t>(index + 1)));
      won[index].store(claimed);
      if (claimed) wins[index].fetch_add(1);
      sync.arrive_and_wait();
    }
  };
  std::thread other(claimer, 1);
  claimer(0);
  other.join();
  // The total below is not enough alone: a round with two winners and one with none would cancel
  // out.
  EXPECT_EQ(roundsWithOneWinner.load(), kRounds);
  EXPECT_EQ(wins[0].load() + wins[1].load(), kRounds);
}

}  // namespace
}  // namespace qel::capture
