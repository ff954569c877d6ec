// The path monitor on virtual time, fed by a fake path source.
#include "transport/p2p/network_path_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "support/log_capture.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using platform::NetworkInterfaceType;
using platform::NetworkPath;
using platform::NetworkPathStatus;

// The sources the monitor has made; the test reports paths through the
// current one, as the system would, on the loop.
class FakeSources {
 public:
  // Enters itself in the owner's list on creation by the factory and blanks its slot on
  // destruction, so a test can see through the list whether the monitor has let it go.
  class Source final : public platform::NetworkPathSource {
   public:
    explicit Source(FakeSources& owner) : owner_(owner) {}
    // The slot is nulled and not erased, so made.size() still counts the sources made so far and
    // made.back() shows whether the newest is alive.
    ~Source() override { std::ranges::replace(owner_.made, this, nullptr); }
    void start(platform::RunLoop& loop, UpdateHandler handler) override {
      loop_ = &loop;
      handler_ = std::move(handler);
    }
    void cancel() override {
      ++owner_.cancellations;
      handler_ = nullptr;
    }
    void report(const NetworkPath& path) {
      // The task copies the handler and path at the time of the report. A cancel that comes after
      // the post clears handler_ but not this copy, so such a report is still delivered; one made
      // after the cancel carries an empty handler and does nothing.
      loop_->post([handler = handler_, path] {
        if (handler) handler(path);
      });
    }

   private:
    FakeSources& owner_;
    platform::RunLoop* loop_ = nullptr;
    UpdateHandler handler_;
  };

  platform::NetworkPathSourceFactory factory() {
    return [this] {
      auto source = std::make_unique<Source>(*this);
      made.push_back(source.get());
      return source;
    };
  }
  // Needs a live newest source: before the first start there is no element, and after a stop the
  // last slot is null until a restart fills a new one.
  Source& current() { return *made.back(); }

  std::vector<Source*> made;  // owned by the monitor; null once gone
  int cancellations = 0;
};

NetworkPath path(NetworkPathStatus status, std::vector<platform::NetworkInterface> interfaces) {
  return {status, std::move(interfaces)};
}

const NetworkPath kWired = path(NetworkPathStatus::satisfied,
                                {{"eth0", NetworkInterfaceType::wiredEthernet}, {"wlan0", NetworkInterfaceType::wifi}});
const NetworkPath kWiredOtherOrder =
    path(NetworkPathStatus::satisfied,
         {{"wlan0", NetworkInterfaceType::wifi}, {"eth0", NetworkInterfaceType::wiredEthernet}});
const NetworkPath kWifiOnly = path(NetworkPathStatus::satisfied, {{"wlan0", NetworkInterfaceType::wifi}});
const NetworkPath kNothing = path(NetworkPathStatus::unsatisfied, {});

class NetworkPathMonitorTest : public ::testing::Test {
 protected:
  NetworkPathMonitorTest() {
    monitor.setPathChangedCallback([this](const std::string& signature) { reported.push_back(signature); });
    monitor.start();
    // Draining the loop gives the monitor its source before a test body calls report, which
    // dereferences the last entry of made.
    loop.runUntilIdle();
  }

  void report(const NetworkPath& path) {
    sources.current().report(path);
    loop.runUntilIdle();
  }

  // The sources outlive the loop, which may still hold the monitor's last stop.
  FakeSources sources;
  std::vector<std::string> reported;
  platform::ManualExecutor loop;
  // Declared last, so destroyed first, while the loop, the list the callback writes to and the
  // sources still exist. The interval is in seconds: 0.5 is the 500 ms the tests step across.
  NetworkPathMonitor monitor{0.5, loop, sources.factory()};
};

TEST_F(NetworkPathMonitorTest, SignatureListsSortedInterfacesAfterTheStatus) {
  // The path lists wlan0 first, yet eth0 leads the signature, so the order in which the system
  // names interfaces cannot look like a change. With no interfaces the bar stays and nothing
  // follows it.
  EXPECT_EQ(NetworkPathMonitor::signature(kWiredOtherOrder), "satisfied|eth0/wiredEthernet,wlan0/wifi");
  EXPECT_EQ(NetworkPathMonitor::signature(kNothing), "unsatisfied|");
}

TEST_F(NetworkPathMonitorTest, TheFirstPathIsABaselineAndTheSamePathInAnotherOrderIsNoChange) {
  report(kWired);
  loop.advance(10s);
  report(kWiredOtherOrder);
  loop.advance(10s);
  EXPECT_TRUE(reported.empty());
  // Beyond the silence, no timer may be left: neither the baseline nor the reordered path
  // scheduled a notice.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(NetworkPathMonitorTest, AChangeIsReportedOnceItHasStoodForTheDebounceInterval) {
  report(kWired);
  report(kWifiOnly);
  // 499 ms is one short of the interval; the next millisecond makes 500 and the notice fires.
  loop.advance(499ms);
  EXPECT_TRUE(reported.empty());
  loop.advance(1ms);
  EXPECT_EQ(reported, (std::vector<std::string>{"satisfied|wlan0/wifi"}));
}

TEST_F(NetworkPathMonitorTest, AQuickReturnToTheOldPathIsStillReported) {
  report(kWired);
  report(kWifiOnly);
  loop.advance(200ms);
  // The wifi notice was due at 500 ms. This report, at 200 ms, moves the due time to 700, so the
  // 499 ms below end at 699 with nothing sent. The path equals the baseline but is still reported,
  // because it is compared with the last path seen and not the last one reported.
  report(kWired);  // cancels the first notice and schedules its own
  loop.advance(499ms);
  EXPECT_TRUE(reported.empty());
  loop.advance(1ms);
  EXPECT_EQ(reported, (std::vector<std::string>{"satisfied|eth0/wiredEthernet,wlan0/wifi"}));
}

TEST_F(NetworkPathMonitorTest, AnUnsatisfiedPathHoldsBackUntilAUsablePathHasStood) {
  const test_support::LogCapture capture(transportLogger(TransportLoggerOwner::networkPathMonitor));
  report(kWired);
  report(kWifiOnly);
  loop.advance(100ms);
  // Arrives 100 ms into the wait for wifi and drops that notice; five seconds later there is still
  // no callback, just the log line.
  report(kNothing);
  loop.advance(5s);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Network path unsatisfied (unsatisfied|); holding reconnect until a usable path appears"}));
  // Same path as the baseline, but the one before it was the unsatisfied path, as the left side of
  // the log message shows, so it counts as a change.
  report(kWired);
  loop.advance(500ms);
  EXPECT_EQ(reported, (std::vector<std::string>{"satisfied|eth0/wiredEthernet,wlan0/wifi"}));
  EXPECT_EQ(capture.messages().back(), "Network path changed: unsatisfied| -> satisfied|eth0/wiredEthernet,wlan0/wifi");
}

TEST_F(NetworkPathMonitorTest, StopCancelsAPendingNoticeAndARestartTakesANewBaseline) {
  report(kWired);
  report(kWifiOnly);
  monitor.stop();
  // The stop takes effect on the loop, so the source is known to be cancelled and destroyed once
  // the loop is drained.
  loop.runUntilIdle();
  EXPECT_EQ(sources.cancellations, 1);
  EXPECT_EQ(sources.made.back(), nullptr);
  loop.advance(5s);
  EXPECT_TRUE(reported.empty());

  monitor.start();
  loop.runUntilIdle();
  // An assertion and not an expectation, since report would dereference a null slot had no second
  // source been made.
  ASSERT_EQ(sources.made.size(), 2u);
  report(kWired);  // baseline again, though it differs from the last path seen
  loop.advance(5s);
  EXPECT_TRUE(reported.empty());
}

TEST_F(NetworkPathMonitorTest, StartingTwiceKeepsTheRunningWatch) {
  monitor.start();
  loop.runUntilIdle();
  EXPECT_EQ(sources.made.size(), 1u);
}

TEST_F(NetworkPathMonitorTest, TheCallbackSetWhileANoticeIsPendingIsTheOneCalled) {
  report(kWired);
  report(kWifiOnly);
  std::vector<std::string> second;
  // Replaces the callback after the notice was scheduled; the notice must look the callback up
  // when it fires and not keep the one in place when it was set.
  monitor.setPathChangedCallback([&](const std::string& signature) { second.push_back(signature); });
  loop.advance(500ms);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(second.size(), 1u);
  // The list second is local to this body and gone before the fixture's monitor, so the callback
  // that refers to it is dropped here.
  monitor.setPathChangedCallback(nullptr);
}

TEST(NetworkPathMonitor, APendingNoticeDiesWithTheMonitor) {
  FakeSources sources;
  platform::ManualExecutor loop;
  int calls = 0;
  {
    NetworkPathMonitor monitor(0.5, loop, sources.factory());
    monitor.setPathChangedCallback([&](const std::string&) { ++calls; });
    monitor.start();
    loop.runUntilIdle();
    sources.current().report(kWired);
    sources.current().report(kWifiOnly);
    // Delivers both reports, leaving a notice pending when the scope ends and the monitor is
    // destroyed. The loop and the counter live outside the scope, so a notice that outlived the
    // monitor would show in calls.
    loop.runUntilIdle();
  }
  loop.advance(5s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qel::transport
