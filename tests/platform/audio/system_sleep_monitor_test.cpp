#include <gtest/gtest.h>

#include "platform/audio/system_sleep_monitor.hpp"

namespace qel::platform::audio {
namespace {

TEST(SystemSleepMonitorFake, ObserversSeeSleepAndWakeUntilRemoved) {
  FakeSystemSleepMonitor monitor;
  std::vector<std::string> seen;
  auto registration = monitor.observe({[&] { seen.push_back("sleep"); }, [&] { seen.push_back("wake"); }});
  EXPECT_EQ(monitor.observerCount(), 1u);
  monitor.simulateSleep();
  monitor.simulateWake();
  registration.reset();
  EXPECT_EQ(monitor.observerCount(), 0u);
  monitor.simulateSleep();
  EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake"}));
}

TEST(SystemSleepMonitorLogind, ConstructsAndStopsWithOrWithoutASystemBus) {
  // Where no system bus runs (CI) it only says so; where one does, it
  // subscribes. Either way it shuts down cleanly.
  LogindSleepMonitor monitor;
  auto registration = monitor.observe({[] {}, [] {}});
  SUCCEED() << (monitor.connected() ? "subscribed to logind" : "no system bus");
}

}  // namespace
}  // namespace qel::platform::audio
