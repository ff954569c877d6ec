// The peer-to-peer path discovery against real daemons in network namespaces
// the test makes: coturn on the "internet", routers with NAT, and (where
// this release allows) miniupnpd on router B. Real time throughout: the
// daemons keep their own clocks.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/netns/netns_bed.hpp"
#include "transport/p2p/stun_client.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using test_support::NetnsBed;

// One bed for the suite: building it and starting the daemons is the slow
// part.
class P2PNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const auto reason = NetnsBed::unavailable()) {
      skipReason_ = *reason;
      return;
    }
    bed_ = new NetnsBed();
    bed_->startCoturn();
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
  }

  // Runs the loop until the task ends, waiting for real answers.
  template <class T>
  static const platform::Outcome<T>& finish(platform::ManualExecutor& loop, const platform::Task<T>& task) {
    const auto bound = std::chrono::steady_clock::now() + 15s;
    while (!task.isDone()) {
      loop.runUntilIdle();
      if (task.isDone()) break;
      if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("no answer in the namespaces");
      std::this_thread::sleep_for(1ms);
    }
    return task.result();
  }

  static inline NetnsBed* bed_ = nullptr;
  static inline std::string skipReason_;
};

TEST_F(P2PNetnsTest, TheStunClientInLanBLearnsRouterBsWanAddress) {
  const NetnsBed::Entered inside("b");
  // Made inside: the I/O queue's thread, and so the flows' sockets, live in LAN B.
  platform::SerialQueue io("qel.test.netns-io");
  platform::ManualExecutor owner;
  auto task = platform::spawn(owner, STUNClient::discoverReflexiveAddressMulti({owner, io}, 0,
                                                                              {{NetnsBed::kCoturnPrimary, 3478}}, 30.0));
  const STUNResult& result = *finish(owner, task);
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(result->ip, NetnsBed::kRouterBWan);
  EXPECT_NE(result->port, 0);
}

}  // namespace
}  // namespace qel::transport
