// The NDI discovery bridge against the stand-in runtime, loaded once into the
// shared manager; the runtime's finder wait is real (up to 1 s).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi/qel_ndi_discovery.hpp"
#include "capture/ndi_log.hpp"
#include "log_capture.hpp"
#include "ndi_receive_test_support.hpp"
#include "ndi_test_runtime.hpp"

namespace qel::capture {
namespace {

using testing_ndi_input::pumpUntil;
using testing_ndi_input::secondsSince;

class ListRecorder final : public QELNDIDiscoveryDelegate {
 public:
  void ndiDiscoveryDidUpdateSources(const std::vector<QELNDISource>& sources) override { lists.push_back(sources); }
  std::vector<std::vector<QELNDISource>> lists;
};

class NdiDiscoveryTest : public testing::Test {
 protected:
  const test::FakeNdiClient& fake = testing_ndi::freshFakeRuntime();
  platform::ManualExecutor mainLoop;
  std::shared_ptr<ListRecorder> recorder = std::make_shared<ListRecorder>();
};

TEST_F(NdiDiscoveryTest, TwoStartsMakeOneFinderWithLocalSourcesAndStopDestroysIt) {
  const test_support::LogCapture logs(ndiInputLogger());
  auto discovery = QELNDIDiscovery::create(mainLoop);
  discovery->start();
  discovery->start();
  EXPECT_TRUE(discovery->isRunning());
  discovery->stop();
  EXPECT_FALSE(discovery->isRunning());

  const auto seen = fake.snapshot();
  ASSERT_EQ(seen.finders.size(), 1u);
  EXPECT_TRUE(seen.finders[0].showLocalSources);
  EXPECT_FALSE(seen.finders[0].hasGroups);
  EXPECT_FALSE(seen.finders[0].hasExtraIps);
  EXPECT_TRUE(seen.finders[0].destroyed);
  // The poll thread may have finished its first poll before the stop, and
  // then says what it found.
  auto messages = logs.messages();
  std::erase(messages, std::string("[NDI Discovery] Found 0 source(s)"));
  EXPECT_EQ(messages, (std::vector<std::string>{"[NDI Discovery] Started", "[NDI Discovery] Stopped"}));

  // Start works again after a stop.
  discovery->start();
  EXPECT_TRUE(discovery->isRunning());
  discovery.reset();
  EXPECT_TRUE(fake.snapshot().finders.at(1).destroyed);
}

TEST_F(NdiDiscoveryTest, StopWithoutStartLogsNothing) {
  const test_support::LogCapture logs(ndiInputLogger());
  QELNDIDiscovery::create(mainLoop)->stop();
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(NdiDiscoveryTest, ListsChangesOnTheMainLoopWithUnknownNamesAndAnEmptiedList) {
  const test_support::LogCapture logs(ndiInputLogger());
  auto discovery = QELNDIDiscovery::create(mainLoop);
  discovery->setDelegate(recorder);
  fake.setSources({{nullptr, "10.0.0.2:5961"}, {"HOST (Cam)", nullptr}});
  discovery->start();
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return !recorder->lists.empty(); }));
  const std::vector<QELNDISource> expected = {{"Unknown", "10.0.0.2:5961"}, {"HOST (Cam)", std::nullopt}};
  EXPECT_EQ(recorder->lists.back(), expected);
  EXPECT_EQ(discovery->currentSources(), expected);

  fake.setSources({});
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return recorder->lists.back().empty(); }));
  discovery->stop();
  mainLoop.runUntilIdle();
  EXPECT_EQ(recorder->lists.size(), 2u);
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[NDI Discovery] Found 2 source(s)"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[NDI Discovery] Found 0 source(s)"), messages.end());
}

TEST_F(NdiDiscoveryTest, WithoutARuntimeStartOnlyLogsAndTheListIsEmpty) {
  const test_support::LogCapture logs(ndiInputLogger());
  auto discovery = QELNDIDiscovery::create(mainLoop, [] { return nullptr; });
  discovery->setDelegate(recorder);
  discovery->start();
  EXPECT_FALSE(discovery->isRunning());
  EXPECT_TRUE(discovery->currentSources().empty());
  discovery->stop();
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[NDI Discovery] NDI runtime not loaded"}));
  EXPECT_TRUE(fake.snapshot().finders.empty());
}

// The poll thread sits in the runtime's wait with the finder; the finder
// must outlive that wait (the stand-in reads it when the wait ends).
TEST_F(NdiDiscoveryTest, StopWhileThePollThreadWaitsDestroysTheFinderOnlyAfterTheWait) {
  auto discovery = QELNDIDiscovery::create(mainLoop);
  discovery->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the 1 s wait
  const auto start = std::chrono::steady_clock::now();
  discovery->stop();
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_TRUE(fake.snapshot().finders.at(0).destroyed);
}

// A wait that overruns the 2 s stop allows: stop returns, and the thread
// destroys the finder when it finally leaves the runtime.
TEST_F(NdiDiscoveryTest, AStopThatGivesUpWaitingLeavesTheFinderToThePollThread) {
  fake.setCaptureDelayMs(4000);  // every finder wait now takes more than 4 s
  auto discovery = QELNDIDiscovery::create(mainLoop);
  discovery->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  discovery->stop();
  const double stopSeconds = secondsSince(start);
  EXPECT_GE(stopSeconds, 1.9);
  EXPECT_LT(stopSeconds, 3.5);
  EXPECT_FALSE(fake.snapshot().finders.at(0).destroyed);
  discovery.reset();
  EXPECT_TRUE(pumpUntil(mainLoop, [&] { return fake.snapshot().finders.at(0).destroyed; }));
}

}  // namespace
}  // namespace qel::capture
