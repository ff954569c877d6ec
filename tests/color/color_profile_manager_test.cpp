/*
 * Exercises the manager that holds the active colour configuration, derives a colour space and HDR
 * and gamut flags from it, and notifies observers when it is updated. The first tests set a
 * profile and read the derived values back. The later ones follow an update into the callbacks:
 * their order, cancellation, nested updates and subscriptions made in mid-notification. The last
 * two cover a subscription that outlives its manager and concurrent use from four threads.
 */
#include "color/color_profile_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::color {
namespace {

const ColorConfiguration kBT2020HLG(ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020nc,
                                    core::SignalRange::video);

TEST(ColorProfileManager, StartsWithTheDefaultConfiguration) {
  const ColorProfileManager manager;
  EXPECT_EQ(manager.activeProfile(), ColorConfiguration());
  EXPECT_FALSE(manager.isHDR());
  EXPECT_FALSE(manager.isWideGamut());
  EXPECT_EQ(manager.colorSpace().name, platform::kCGColorSpaceITUR_709);  // gamma 2.4 is not sRGB
}

TEST(ColorProfileManager, NamesTheColourSpaceOfPrimariesAndTransfer) {
  using P = ColorPrimaries;
  using T = TransferFunction;
  struct Case {
    P primaries;
    T transfer;
    std::string_view name;
  };
  // The transfer matters differently for each set of primaries. Rec. 709 singles out sRGB and
  // gives the ITU-R 709 space even for PQ, Rec. 2020 and Display P3 have separate PQ and HLG
  // spaces, and DCI-P3 has one name for both transfers tried.
  const Case cases[] = {
      {P::rec709, T::srgb, platform::kCGColorSpaceSRGB},
      {P::rec709, T::gamma26, platform::kCGColorSpaceITUR_709},
      {P::rec709, T::pq, platform::kCGColorSpaceITUR_709},
      {P::rec2020, T::pq, platform::kCGColorSpaceITUR_2100_PQ},
      {P::rec2020, T::hlg, platform::kCGColorSpaceITUR_2100_HLG},
      {P::rec2020, T::gamma24, platform::kCGColorSpaceITUR_2020},
      {P::displayP3, T::pq, platform::kCGColorSpaceDisplayP3_PQ},
      {P::displayP3, T::hlg, platform::kCGColorSpaceDisplayP3_HLG},
      {P::displayP3, T::srgb, platform::kCGColorSpaceDisplayP3},
      {P::dciP3, T::pq, platform::kCGColorSpaceDCIP3},
      {P::dciP3, T::gamma26, platform::kCGColorSpaceDCIP3},
  };
  // One manager serves all rows, so a colour space kept from an earlier update would show up as a
  // wrong name in the next row.
  ColorProfileManager manager;
  for (const auto& [primaries, transfer, name] : cases) {
    manager.update(ColorConfiguration(primaries, transfer, MatrixCoefficients::bt709, core::SignalRange::video));
    EXPECT_EQ(manager.colorSpace().name, name) << name;
  }
}

TEST(ColorProfileManager, ReportsHDRAndWideGamutOfTheActiveConfiguration) {
  ColorProfileManager manager;
  manager.setActiveProfile(kBT2020HLG);
  EXPECT_EQ(manager.activeProfile(), kBT2020HLG);
  EXPECT_TRUE(manager.isHDR());
  EXPECT_TRUE(manager.isWideGamut());
  EXPECT_EQ(manager.colorSpace().name, platform::kCGColorSpaceITUR_2100_HLG);

  manager.update(core::ColorPreset::sdrDisplayP3);
  EXPECT_EQ(manager.activeProfile(), ColorConfiguration(core::ColorPreset::sdrDisplayP3));
  EXPECT_FALSE(manager.isHDR());
  EXPECT_TRUE(manager.isWideGamut());
}

TEST(ColorProfileManager, MetadataUpdatesClearTheSignalContract) {
  const ColorConfiguration withContract(
      core::VideoColorContract{core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq,
                               core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
  // Makes sure there is a contract to lose; without it the nullopt check below would pass even if
  // the update cleared nothing.
  ASSERT_TRUE(withContract.signalColor.has_value());
  ColorProfileManager manager(withContract);
  // The same colours come back as metadata, so transfer and primaries stay PQ and Rec. 2020 while
  // the signal contract is dropped.
  manager.update(ColorMetadata::fromConfiguration(withContract));
  const auto active = manager.activeProfile();
  EXPECT_EQ(active.signalColor, std::nullopt);
  EXPECT_EQ(active.transfer, TransferFunction::pq);
  EXPECT_EQ(active.primaries, ColorPrimaries::rec2020);
}

TEST(ColorProfileManager, NotifiesObserversInOrderUntilTheirSubscriptionEnds) {
  ColorProfileManager manager;
  std::vector<std::string> calls;
  auto a = manager.addObserver([&](const ColorConfiguration& c) { calls.push_back(c.isHDR() ? "A hdr" : "A sdr"); });
  auto b = manager.addObserver([&](const ColorConfiguration& c) { calls.push_back(c.isHDR() ? "B hdr" : "B sdr"); });
  manager.update(kBT2020HLG);
  EXPECT_EQ(calls, (std::vector<std::string>{"A hdr", "B hdr"}));

  calls.clear();
  a.cancel();
  a.cancel();  // harmless twice
  manager.update(ColorConfiguration());
  EXPECT_EQ(calls, (std::vector<std::string>{"B sdr"}));

  calls.clear();
  // Here b has not been cancelled, so the silence that follows comes from the manager dropping its
  // observers.
  manager.removeAllObservers();
  manager.update(kBT2020HLG);
  EXPECT_TRUE(calls.empty());
}

TEST(ColorProfileManager, ObserversMaySetAndSubscribeFromInsideACallback) {
  ColorProfileManager manager;
  std::vector<TransferFunction> seen;
  // Declared outside the callback so that the subscription made inside it is still held when the
  // nested update runs, and optional so that it is made just once.
  std::optional<platform::Subscription> late;
  int lateCalls = 0;
  auto redirect = manager.addObserver([&](const ColorConfiguration& c) {
    seen.push_back(c.transfer);
    // This condition ends the recursion: the nested pass carries PQ, which neither subscribes nor
    // updates again.
    if (c.transfer == TransferFunction::hlg) {
      if (!late) late = manager.addObserver([&](const ColorConfiguration&) { ++lateCalls; });
      manager.update(ColorConfiguration(core::ColorPreset::hdrPQ));  // a second pass, no deadlock
    }
  });
  manager.update(kBT2020HLG);
  EXPECT_EQ(seen, (std::vector<TransferFunction>{TransferFunction::hlg, TransferFunction::pq}));
  // The outer HLG notification finishes after the nested update, and must not put its own
  // configuration back.
  EXPECT_EQ(manager.activeProfile().transfer, TransferFunction::pq);
  // Subscribed during the HLG notification: heard the PQ one, not the HLG one.
  EXPECT_EQ(lateCalls, 1);
}

TEST(ColorProfileManager, ACancelDuringANotificationTakesEffectAtOnce) {
  ColorProfileManager manager;
  platform::Subscription second;
  int secondCalls = 0;
  // The lambda captures second by reference before it is assigned. Subscribing in this order makes
  // the cancelling observer run first, so the other one is cancelled while its turn in the same
  // pass is still to come.
  auto first = manager.addObserver([&](const ColorConfiguration&) { second.cancel(); });
  second = manager.addObserver([&](const ColorConfiguration&) { ++secondCalls; });
  manager.update(kBT2020HLG);
  EXPECT_EQ(secondCalls, 0);
}

TEST(ColorProfileManager, SubscriptionsMayOutliveTheManager) {
  // Declared outside the inner block, so the manager is destroyed first and the cancel afterwards
  // has to cope with its absence.
  platform::Subscription subscription;
  {
    ColorProfileManager manager;
    subscription = manager.addObserver([](const ColorConfiguration&) {});
  }
  subscription.cancel();
}

TEST(ColorProfileManager, IsSafeFromManyThreads) {
  ColorProfileManager manager;
  // Atomic because the callback can run on several updating threads at once.
  std::atomic<int> notifications{0};
  auto counting = manager.addObserver([&](const ColorConfiguration& c) {
    notifications.fetch_add(1);
    (void)manager.isHDR();  // reading back from a callback must not deadlock
    (void)c;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        manager.update(i % 2 == 0 ? kBT2020HLG : ColorConfiguration());
        auto transient = manager.addObserver([](const ColorConfiguration&) {});
        (void)manager.colorSpace();
        // Thread 0 has updated 101 times by now, at i from 0 to 100. The removal hits the counting
        // observer and whatever transient ones the threads hold at that moment, so those
        // subscriptions later end with their entry already gone.
        if (t == 0 && i == 100) manager.removeAllObservers();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(notifications.load(), 1);
  // Four threads with 200 updates each give at most 800 notifications. The exact number depends on
  // when the removal lands among the other threads' updates, so only bounds can be checked.
  EXPECT_LE(notifications.load(), 800);
}

}  // namespace
}  // namespace qel::color
