#include "platform/runtime/published.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/subject.hpp"

namespace qel::platform {
namespace {

TEST(Published, NewObserverFirstReceivesTheCurrentValue) {
  Published<int> value(5);
  std::vector<int> seen;
  auto subscription = value.subscribe([&](const int& v) { seen.push_back(v); });
  value.set(6);
  value.set(6);  // equal values are published too
  EXPECT_EQ(seen, (std::vector<int>{5, 6, 6}));
  EXPECT_EQ(value.value(), 6);
}

TEST(Published, WillChangeComesBeforeTheStoreAndObserversAfterIt) {
  Published<std::string> value("old");
  std::vector<std::string> log;
  auto will = value.subscribeWillChange([&] { log.push_back("will:" + value.value()); });
  auto did = value.subscribe([&](const std::string& v) { log.push_back("did:" + v + "/" + value.value()); });
  value.set("new");
  EXPECT_EQ(log, (std::vector<std::string>{"did:old/old", "will:old", "did:new/new"}));
}

TEST(Published, DroppedSubscriptionStopsDeliveries) {
  Published<int> value(0);
  int calls = 0;
  {
    auto subscription = value.subscribe([&](const int&) { ++calls; });
    value.set(1);
  }
  value.set(2);
  EXPECT_EQ(calls, 2);

  auto subscription = value.subscribe([&](const int&) { ++calls; });
  subscription.cancel();
  value.set(3);
  EXPECT_EQ(calls, 3);
}

TEST(Published, MovingASubscriptionKeepsItAndAssigningOverCancelsTheOld) {
  Published<int> value(0);
  std::vector<std::string> seen;
  Subscription kept;
  {
    auto first = value.subscribe([&](const int& v) { seen.push_back("a" + std::to_string(v)); });
    kept = std::move(first);
  }
  value.set(1);
  kept = value.subscribe([&](const int& v) { seen.push_back("b" + std::to_string(v)); });
  value.set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a0", "a1", "b1", "b2"}));
}

TEST(Published, SubscriptionMayOutliveThePublisher) {
  Subscription subscription;
  {
    Published<int> value(1);
    subscription = value.subscribe([](const int&) {});
  }
  subscription.cancel();  // no crash, no effect
  SUCCEED();
}

TEST(Published, SetFromAnObserverIsDeliveredToEveryoneInOrder) {
  Published<int> value(0);
  std::vector<std::string> seen;
  auto first = value.subscribe([&](const int& v) {
    seen.push_back("first:" + std::to_string(v));
    if (v == 1) value.set(2);
  });
  auto second = value.subscribe([&](const int& v) { seen.push_back("second:" + std::to_string(v)); });
  seen.clear();
  value.set(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"first:1", "second:1", "first:2", "second:2"}));
  EXPECT_EQ(value.value(), 2);
}

TEST(Published, ObserverRemovedDuringADeliveryIsNotCalledAgain) {
  Published<int> value(0);
  std::vector<std::string> seen;
  Subscription second;
  auto first = value.subscribe([&](const int& v) {
    seen.push_back("first");
    if (v == 1) second.cancel();
  });
  second = value.subscribe([&](const int&) { seen.push_back("second"); });
  seen.clear();
  value.set(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"first"}));
}

TEST(Published, ObserverMayDropItsOwnSubscriptionWhileBeingCalled) {
  Published<int> value(0);
  int calls = 0;
  auto holder = std::make_unique<Subscription>();
  *holder = value.subscribe([&](const int& v) {
    ++calls;
    if (v == 1) holder.reset();
  });
  value.set(1);
  value.set(2);
  EXPECT_EQ(calls, 2);
}

TEST(Subject, DeliversOnlyEventsSentAfterSubscribing) {
  Subject<std::string> events;
  events.send("before");
  std::vector<std::string> seen;
  auto subscription = events.subscribe([&](const std::string& e) { seen.push_back(e); });
  events.send("after");
  subscription.cancel();
  events.send("gone");
  EXPECT_EQ(seen, (std::vector<std::string>{"after"}));
}

TEST(Subject, VoidEventsAndReentrantSendsKeepTheirOrder) {
  Subject<void> ticks;
  std::vector<int> seen;
  int count = 0;
  auto a = ticks.subscribe([&] {
    seen.push_back(++count);
    if (count == 1) ticks.send();
  });
  auto b = ticks.subscribe([&] { seen.push_back(-count); });
  ticks.send();
  EXPECT_EQ(seen, (std::vector<int>{1, -1, 2, -2}));
}

}  // namespace
}  // namespace qel::platform
