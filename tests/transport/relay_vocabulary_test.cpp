/*
 * Pins the exact text that two enumerations are written as and read back from.
 */
#include <gtest/gtest.h>

#include "transport/receivers/relay/programme_reconnect_reason.hpp"
#include "transport/quic_relay_state.hpp"

namespace qel::transport {
namespace {

// Reading compares case exactly: "quic timeout" gives nullopt because the written text is "QUIC
// timeout", so changing one capital letter stops older text from being read.
TEST(RelayVocabulary, ReconnectReasonsAndPublisherStatesReadOnlyTheirOwnTexts) {
  EXPECT_EQ(platform::toWire(ProgrammeReconnectReason::quicTimeout), "QUIC timeout");
  EXPECT_EQ(platform::toWire(ProgrammeReconnectReason::tokenRefresh), "token refresh");
  EXPECT_EQ(platform::fromWire<ProgrammeReconnectReason>("picture stall"), ProgrammeReconnectReason::pictureStall);
  EXPECT_EQ(platform::fromWire<ProgrammeReconnectReason>("quic timeout"), std::nullopt);
  EXPECT_EQ(platform::toWire(QUICRelayState::reconnecting), "reconnecting");
  EXPECT_EQ(platform::fromWire<QUICRelayState>("failed"), QUICRelayState::failed);
  EXPECT_EQ(platform::fromWire<QUICRelayState>("Connected"), std::nullopt);
}

}  // namespace
}  // namespace qel::transport
