// The network path monitor on the system's rtnetlink source, in a network
// namespace of its own: two veth pairs whose links and addresses the test
// changes, and a hybrid transport living in that namespace that handles each
// debounced report once. Real time: the kernel's notifications are real.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/serial_queue.hpp"
#include "support/log_capture.hpp"
#include "support/netns/netns_bed.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/p2p/network_path_monitor.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsBed;
using Clock = std::chrono::steady_clock;

// One namespace: v0 (10.20.0.2) keeps the path usable, w0 is the interface
// the tests bring up and down and address. The system source does not watch
// routes, so the path is made unusable by taking its last address away.
class PathNamespace {
 public:
  PathNamespace() {
    sh("ip netns add " + name());
    in("ip link set lo up");
    in("ip link add v0 type veth peer name v1");
    in("ip link add w0 type veth peer name w1");
    // No IPv6 link-local addresses: an interface is available exactly while
    // the test gives it an address.
    for (const char* link : {"v0", "v1", "w0", "w1"}) in(std::string("ip link set ") + link + " addrgenmode none");
    in("ip link set v1 up");
    in("ip link set v0 up");
    in("ip addr add 10.20.0.2/24 dev v0");
    in("ip route add default via 10.20.0.1 dev v0");
  }
  ~PathNamespace() { std::system(("ip netns del " + name() + " 2>/dev/null").c_str()); }
  PathNamespace(const PathNamespace&) = delete;
  PathNamespace& operator=(const PathNamespace&) = delete;

  static std::string name() { return NetnsBed::ns("path"); }
  void in(const std::string& command) const { sh("ip -n " + name() + " " + command.substr(3)); }

 private:
  static void sh(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
};

class PathMonitorNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = NetnsBed::unavailable()) GTEST_SKIP() << *reason;
    space_.emplace();
  }

  // Waits until `done` holds; false after `bound`.
  static bool waitFor(const std::function<bool()>& done, Clock::duration bound = 3s) {
    const auto until = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::optional<PathNamespace> space_;
};

TEST_F(PathMonitorNetnsTest, LinksAndAddressesGiveOneDebouncedReportEach) {
  const qel::test_support::LogCapture capture(transportLogger(TransportLoggerOwner::networkPathMonitor));
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> reports;
  auto count = [&] {
    const std::lock_guard lock(mutex);
    return reports.size();
  };
  std::optional<NetworkPathMonitor> monitor;
  {
    // The monitor's queue thread, and so its netlink socket, live in the
    // namespace.
    const NetnsBed::Entered entered("path");
    monitor.emplace(0.5);
  }
  monitor->setPathChangedCallback([&](const std::string& signature) {
    const std::lock_guard lock(mutex);
    reports.emplace_back(signature, Clock::now());
  });
  monitor->start();
  std::this_thread::sleep_for(200ms);  // the baseline

  struct Step {
    const char* name;
    std::vector<const char*> commands;
  };
  const std::vector<Step> steps{
      {"veth up with an address (three changes within the interval)",
       {"ip link set w1 up", "ip link set w0 up", "ip addr add 10.21.0.2/24 dev w0"}},
      {"address removed", {"ip addr del 10.21.0.2/24 dev w0"}},
      {"address added", {"ip addr add 10.21.0.2/24 dev w0"}},
      {"veth down", {"ip link set w0 down"}},
  };
  for (const auto& step : steps) {
    const auto before = count();
    const auto changed = Clock::now();
    for (const auto* command : step.commands) space_->in(command);
    ASSERT_TRUE(waitFor([&] { return count() > before; })) << step.name;
    const std::lock_guard lock(mutex);
    EXPECT_GE(reports.back().second - changed, 450ms) << step.name;
    EXPECT_EQ(reports.size(), before + 1) << step.name;
  }

  // No usable path: the monitor holds back; the path's return is reported
  // once, half a second later.
  const auto before = count();
  space_->in("ip route del default");
  space_->in("ip addr del 10.20.0.2/24 dev v0");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(count(), before);
  const auto restored = Clock::now();
  space_->in("ip addr add 10.20.0.2/24 dev v0");
  space_->in("ip route add default via 10.20.0.1 dev v0");
  ASSERT_TRUE(waitFor([&] { return count() > before; }));
  std::this_thread::sleep_for(300ms);  // nothing changes any more: nothing follows
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(reports.size(), before + 1);
    EXPECT_GE(reports.back().second - restored, 450ms);
    EXPECT_TRUE(reports.back().first.starts_with("satisfied|")) << reports.back().first;
  }
  monitor.reset();  // the capture is read once nothing logs any more
  EXPECT_EQ(std::ranges::count_if(capture.messages(),
                                  [](const std::string& line) { return line.starts_with("Network path unsatisfied"); }),
            1);
}

TEST_F(PathMonitorNetnsTest, AHybridTransportInTheNamespaceHandlesEachReportOnce) {
  platform::SerialQueue main("qel.test.hybrid-main");
  std::shared_ptr<HybridP2PTransport> transport;
  {
    const NetnsBed::Entered entered("path");
    transport =
        HybridP2PTransport::make(std::shared_ptr<platform::room::Room>(), HybridTransportConfig{}, {.mainLoop = &main});
  }
  // On the relay with a bound peer, every handled change starts a new
  // direct attempt.
  main.sync([&] {
    transport->setMode(HybridTransportMode::quicRelay);
    transport->targetIdentity = "viewer";
  });
  auto attempts = [&] { return main.sync([&] { return transport->directAttemptGeneration; }); };
  std::this_thread::sleep_for(200ms);  // the baseline

  space_->in("ip link set w1 up");
  space_->in("ip link set w0 up");
  space_->in("ip addr add 10.21.0.2/24 dev w0");
  ASSERT_TRUE(waitFor([&] { return attempts() == 1; }));
  space_->in("ip link set w0 down");
  ASSERT_TRUE(waitFor([&] { return attempts() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts(), 2);
  main.sync([&] { transport.reset(); });
}

}  // namespace
}  // namespace qel::transport
