/*
 * Builds a real queue for each listed role and asks code running on it for its thread name, so the
 * specs are checked against what the system applied. A second test ties one logger's label to its
 * queue's label and checks that repeated requests for a logger agree.
 */
#include "transport/transport_queues.hpp"

#include <pthread.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

// A new role must be added here by hand to be covered by the test below.
constexpr TransportQueueRole allRoles[] = {
    TransportQueueRole::streamReceiverParse, TransportQueueRole::senderVideo, TransportQueueRole::iceAgent,
    TransportQueueRole::pathMonitor,         TransportQueueRole::quicDirect,  TransportQueueRole::quicRelayReceiver,
    TransportQueueRole::quicRelay,
};

TEST(TransportQueues, EachRoleRunsOnAThreadNamedWithinLinuxsLimit) {
  std::set<std::string> labels;
  for (TransportQueueRole role : allRoles) {
    const TransportQueueSpec spec = transportQueueSpec(role);
    // insert reports false for a label already in the set, so two roles sharing a label fail here.
    EXPECT_TRUE(labels.insert(std::string(spec.label)).second) << spec.label;
    auto queue = makeTransportQueue(role);
    EXPECT_EQ(queue->label(), spec.label);
    // The name the thread really got: a name over 15 bytes would have been cut.
    const std::string threadName = queue->sync([] {
      // Fifteen characters and the terminating null.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name);
    });
    EXPECT_EQ(threadName, spec.threadName);
  }
  EXPECT_EQ(transportQueueSpec(TransportQueueRole::quicRelayReceiver).label, "com.qel.quic-relay-receiver");
}

TEST(TransportLoggers, PathMonitorSharesItsQueuesLabel) {
  EXPECT_EQ(transportLoggerLabel(TransportLoggerOwner::networkPathMonitor),
            transportQueueSpec(TransportQueueRole::pathMonitor).label);
  const auto log = transportLogger(TransportLoggerOwner::iceAgent);
  EXPECT_EQ(log->name(), "ICEAgent");
  EXPECT_EQ(log, transportLogger(TransportLoggerOwner::iceAgent));
}

}  // namespace
}  // namespace qel::transport
