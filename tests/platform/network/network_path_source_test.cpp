// The system's path source on this machine: it must report the current path
// when started and never after cancel().
#include "platform/network/network_path_source.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/runtime/serial_queue.hpp"

namespace qel::platform {
namespace {

using namespace std::chrono_literals;

TEST(SystemNetworkPathSource, ReportsTheCurrentPathWhenStarted) {
  SerialQueue queue("qel.test.path-source", "path-source");
  std::promise<NetworkPath> first;
  auto reported = first.get_future();
  auto source = makeSystemNetworkPathSource();
  queue.sync([&] {
    source->start(queue, [&first, done = false](const NetworkPath& path) mutable {
      if (!done) first.set_value(path);
      done = true;
    });
  });
  ASSERT_EQ(reported.wait_for(20s), std::future_status::ready);
  const auto path = reported.get();
  EXPECT_EQ(path, currentSystemNetworkPath());
  // Loopback is up wherever these tests run, and never makes a path usable.
  bool sawLoopback = false;
  for (const auto& interface : path.availableInterfaces) {
    if (interface.type == NetworkInterfaceType::loopback) sawLoopback = true;
  }
  EXPECT_TRUE(sawLoopback);
  queue.sync([&] { source->cancel(); });
  queue.sync([&] { source.reset(); });
}

TEST(NetworkPath, TextsOfStatusesAndTypes) {
  EXPECT_EQ(textOf(NetworkPathStatus::requiresConnection), "requiresConnection");
  EXPECT_EQ(textOf(NetworkInterfaceType::wiredEthernet), "wiredEthernet");
  EXPECT_EQ(textOf(NetworkInterfaceType::loopback), "loopback");
}

}  // namespace
}  // namespace qel::platform
