// The send loop's reports reach the session's counters.
#include "services/streamer/session_send_diagnostics.hpp"

#include <gtest/gtest.h>

namespace qel::services {
namespace {

TEST(SessionSendDiagnostics, EachSendIsCountedInTheSessionDiagnostics) {
  auto diagnostics = std::make_shared<core::SessionDiagnostics>();
  SessionSendDiagnostics adapter(diagnostics);
  // The calls go through the transport interface, which is how the send loop sees the adapter.
  transport::SendDiagnostics& sendDiagnostics = adapter;
  sendDiagnostics.recordSend(120, 4000);
  sendDiagnostics.recordSend(30, 500);
  // Two sends add up: 4000 and 500 bytes make 4500, and 120 and 30 microseconds make 150. The
  // interval counter rises along with the session's total.
  EXPECT_EQ(diagnostics->videoFramesSent.load(), 2u);
  EXPECT_EQ(diagnostics->videoBytesSent.load(), 4500u);
  EXPECT_EQ(diagnostics->sendUsTotal.load(), 150u);
  EXPECT_EQ(diagnostics->intervalFramesSent.load(), 2u);
}

}  // namespace
}  // namespace qel::services
