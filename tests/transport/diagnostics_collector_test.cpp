// The diagnostics collector: its starting values, and parts shared by every
// holder.
#include <gtest/gtest.h>

#include "transport/diagnostics_collector.hpp"

namespace qel::transport {
namespace {

TEST(DiagnosticsCollectorTest, StartsEmptyAndSharesItsParts) {
  DiagnosticsCollector collector;
  const auto& diagnostics = collector.diagnostics();
  EXPECT_FALSE(diagnostics.session->connectionTime());
  EXPECT_EQ(diagnostics.transport->rttMs, 0);
  EXPECT_EQ(diagnostics.transport->packetLossPercent, 0);
  EXPECT_EQ(diagnostics.throughput->bytesTransferred, 0u);

  const auto throughput = diagnostics.throughput;
  collector.addBytesTransferred(5000);
  throughput->raiseTo(3000);  // never lower
  EXPECT_EQ(diagnostics.throughput->bytesTransferred, 5000u);
  throughput->raiseTo(6000);
  EXPECT_EQ(diagnostics.throughput->bytesTransferred, 6000u);
}

}  // namespace
}  // namespace qel::transport
