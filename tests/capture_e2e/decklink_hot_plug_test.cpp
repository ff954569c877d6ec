// Cards plugged and unplugged on the simulator's own thread reach the
// discovery's delegate on a real main loop, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "capture/decklink/qel_decklink_discovery.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/main_executor.hpp"

namespace qel::capture {
namespace {

namespace dl = platform::decklink;

// A recording delegate and a loop on a second thread let the test check what discovery reports, in
// which order and on which thread. The delegate turns each call into "+name" or "-name" under a
// mutex, and the test thread waits on a condition variable until enough have come. Discovery is
// created, read and dropped through onLoop, while cards are plugged and unplugged from the test
// thread.
class OrderedDelegate final : public QELDeckLinkDiscoveryDelegate {
 public:
  explicit OrderedDelegate(platform::RunLoop& loop) : loop_(loop) {}
  void deviceArrived(const QELDeckLinkDevice& device) override { note("+" + device.displayName()); }
  void deviceRemoved(const QELDeckLinkDevice& device) override { note("-" + device.displayName()); }

  // Counts everything recorded so far, so events that came before the call satisfy it at once;
  // false after one second without enough.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(1), [&] { return events_.size() >= count; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool allOnLoop() {
    std::lock_guard lock(mutex_);
    return allOnLoop_;
  }

 private:
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    // Sticky: a single call from another thread leaves it false for good.
    allOnLoop_ = allOnLoop_ && loop_.isCurrent();
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  platform::RunLoop& loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool allOnLoop_ = true;
};

dl::SimulatedDeviceDescription card(std::string name, std::int64_t persistentID) {
  dl::SimulatedDeviceDescription description;
  description.displayName = std::move(name);
  description.persistentID = persistentID;
  return description;
}

// Runs `work` on the loop and waits for its answer.
template <class F>
auto onLoop(platform::RunLoop& loop, F work) {
  // The posted lambda holds references to this stack frame, which stays alive because get() blocks
  // until the work has answered. Calling this from the loop's own thread would therefore deadlock.
  // The work must return a value, hence the `return 0` in callers.
  std::promise<decltype(work())> answer;
  loop.post([&] { answer.set_value(work()); });
  return answer.get_future().get();
}

TEST(DeckLinkHotPlugTest, ArrivalsAndRemovalsReachTheDelegateOnTheMainLoopInOrder) {
  auto sim = std::make_shared<dl::SimulatedDeckLink>();
  // Added before discovery starts: expected in the device list below, but not among the events.
  sim->addDevice(card("Present", 1));
  sim->startRealTime();
  platform::MainExecutor loop;
  std::thread mainThread([&] { loop.run(); });

  auto delegate = std::make_shared<OrderedDelegate>(loop);
  auto discovery = onLoop(loop, [&] {
    auto made = QELDeckLinkDiscovery::create(&loop, sim);
    made->setDelegate(delegate);
    made->start();
    return made;
  });
  const auto first = sim->plug(card("First", 2));
  sim->plug(card("Second", 3));
  sim->unplug(first);
  ASSERT_TRUE(delegate->waitFor(3));
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"+First", "+Second", "-First"}));
  EXPECT_TRUE(delegate->allOnLoop());
  std::vector<std::string> listed;
  onLoop(loop, [&] {
    for (const auto& device : discovery->getDevices()) listed.push_back(device.displayName());
    return 0;
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"Present", "Second"}));

  // Must come before loop.stop(), as onLoop needs a running loop to get its answer.
  onLoop(loop, [&] {
    discovery.reset();
    return 0;
  });
  loop.stop();
  mainThread.join();
  sim->stopRealTime();
}

}  // namespace
}  // namespace qel::capture
